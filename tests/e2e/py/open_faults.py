"""Opening the token while the runner makes it misbehave, seen from PyKCS11.

usage: open_faults.py MODULE STEP...
Each STEP runs one call on the token's slot and names what it must answer:
  info=RV      C_GetTokenInfo answers RV
  open=RV      C_OpenSession answers RV (a session that opens is closed again)
  present=yes|no
               CKF_TOKEN_PRESENT in C_GetSlotInfo
  rescan       C_GetSlotList rebuilds the slot list (no session open) and the
               script goes on with the slot it then lists
RV is ok, a CKR_ name, or a number (0x80000001 and 0x80000002 are the
module's vendor-defined answers for access denied and busy).
"""
import sys

import PyKCS11
from PyKCS11 import CKF_TOKEN_PRESENT, CKR_OK
from krcheck import Checks, load, rv_name, the_slot

module, steps = sys.argv[1], sys.argv[2:]
c = Checks()
lib = load(module)
slot = the_slot(lib)


def want_rv(text):
    if text == "ok":
        return CKR_OK
    return PyKCS11.CKR[text] if text.startswith("CKR_") else int(text, 0)


def open_and_close():
    lib.openSession(slot).closeSession()


for step in steps:
    key, _, value = step.partition("=")
    if key == "info":
        c.rv(f"C_GetTokenInfo answers {rv_name(want_rv(value))}", want_rv(value), lib.getTokenInfo, slot)
    elif key == "open":
        c.rv(f"C_OpenSession answers {rv_name(want_rv(value))}", want_rv(value), open_and_close)
    elif key == "present":
        present = bool(lib.getSlotInfo(slot).flags & CKF_TOKEN_PRESENT)
        c.eq(f"slot flags: token present = {value}", present, value == "yes")
    elif key == "rescan":
        slot = the_slot(lib)
        c.ok(f"C_GetSlotList rebuilt the slot list: slot {slot}")
    else:
        sys.exit(f"unknown step {step}")
c.done()
