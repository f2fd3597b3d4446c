"""Commands on an open token while the runner spoils some of its replies.

usage: link_faults.py MODULE USER_PIN STEP...
Each STEP makes one call and names what it must answer (RV is ok or a CKR_
name):
  session      C_OpenSession (read-write); the session is kept for the steps after it
  login        C_Login as the user on that session
  login=RV     the same, answering RV
  logout=RV    C_Logout on that session
  state=S      C_GetSessionInfo reports the read-write state S: public or user
  private=N    a search by class finds N private keys;
  private=RV   with a CKR_ name: that search's C_FindObjectsInit answers RV
  random=RV    C_GenerateRandom of 1000 bytes (several USB packets) on that session
  bits=H:RV    C_GetAttributeValue of CKA_MODULUS_BITS of object handle H;
  bits=H:N     with a number N: it answers CKR_OK and the value N
  close        C_CloseAllSessions on the slot
  rescan       C_GetSlotList rebuilds the slot list (no session open) and the
               script goes on with the slot it then lists
  handle=LABEL prints the handle of the public key LABEL (needs a session)
  find=LABEL:N C_FindObjectsInit by class (public key) and LABEL answers CKR_OK
               and C_FindObjects then hands out N objects;
  find=LABEL:RV with a CKR_ name: C_FindObjectsInit answers RV and leaves no
               search active
"""
import ctypes as C
import sys

from krcheck import Checks
from p11c import *  # noqa: F401,F403

module, user_pin, steps = sys.argv[1], sys.argv[2].encode(), sys.argv[3:]
CKA_MODULUS_BITS = 0x121
c = Checks()
m = Module(module)
slot = m.initialize_one_slot()
session = None

# Prototypes p11c does not carry.
get_attribute_value = C.CFUNCTYPE(U, U, U, P, U)(m.list.C_GetAttributeValue)
close_all_sessions = C.CFUNCTYPE(U, U)(m.list.C_CloseAllSessions)
get_session_info = C.CFUNCTYPE(U, U, P)(m.list.C_GetSessionInfo)
CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS = 2, 3


class CK_SESSION_INFO(C.Structure):
    _fields_ = [("slotID", U), ("state", U), ("flags", U), ("ulDeviceError", U)]


def want_rv(text):
    return CKR_OK if text == "ok" else globals()[text]


def rv(what, want, got):
    return c.true(what, got == want, f"-> {rv_name(got)}, expected {rv_name(want)}")


def expect_found(what, template, count_wanted):
    """C_FindObjectsInit with the template answers CKR_OK and C_FindObjects
    then hands out count_wanted objects."""
    if rv(f"C_FindObjectsInit for {what}", CKR_OK,
          m.C_FindObjectsInit(session, template, len(template))):
        found, count = (U * 4)(), U(0)
        rv("C_FindObjects", CKR_OK, m.C_FindObjects(session, found, 4, C.byref(count)))
        c.eq(f"  finds {count_wanted} object(s)", count.value, count_wanted)
        rv("C_FindObjectsFinal", CKR_OK, m.C_FindObjectsFinal(session))


def rescan():
    count = U(0)
    assert m.C_GetSlotList(0, None, C.byref(count)) == CKR_OK and count.value == 1, count.value
    slots = (U * 1)()
    assert m.C_GetSlotList(0, slots, C.byref(count)) == CKR_OK
    return slots[0]


for step in steps:
    key, _, value = step.partition("=")
    if key == "session":
        handle = U(0)
        rv("C_OpenSession", CKR_OK,
           m.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, None, None, C.byref(handle)))
        session = handle.value
    elif key == "login":
        rv(f"C_Login as the user answers {value or 'ok'}", want_rv(value or "ok"),
           m.C_Login(session, CKU_USER, user_pin, len(user_pin)))
    elif key == "logout":
        rv(f"C_Logout answers {value}", want_rv(value), m.C_Logout(session))
    elif key == "state":
        info = CK_SESSION_INFO()
        if rv("C_GetSessionInfo", CKR_OK, get_session_info(session, C.byref(info))):
            want = {"public": CKS_RW_PUBLIC_SESSION, "user": CKS_RW_USER_FUNCTIONS}[value]
            c.eq(f"  the session state is {value}", info.state, want)
    elif key == "private":
        cls = U(CKO_PRIVATE_KEY)
        template = (CK_ATTRIBUTE * 1)(CK_ATTRIBUTE(CKA_CLASS, C.cast(C.byref(cls), P), C.sizeof(cls)))
        if value.isdigit():
            expect_found("private keys", template, int(value))
        else:
            rv(f"C_FindObjectsInit for private keys answers {value}", want_rv(value),
               m.C_FindObjectsInit(session, template, 1))
    elif key == "random":
        buf = C.create_string_buffer(1000)
        rv(f"C_GenerateRandom of 1000 bytes answers {value}", want_rv(value),
           m.C_GenerateRandom(session, buf, 1000))
    elif key == "bits":
        handle, _, answer = value.partition(":")
        bits = U(0)
        attribute = CK_ATTRIBUTE(CKA_MODULUS_BITS, C.cast(C.byref(bits), P), C.sizeof(bits))
        got = get_attribute_value(session, int(handle), C.byref(attribute), 1)
        if answer.isdigit():
            if rv(f"CKA_MODULUS_BITS of object {handle} can be read", CKR_OK, got):
                c.eq(f"  and is {answer}", bits.value, int(answer))
        else:
            rv(f"CKA_MODULUS_BITS of object {handle} answers {answer}", want_rv(answer), got)
    elif key == "close":
        rv("C_CloseAllSessions", CKR_OK, close_all_sessions(slot))
        session = None
    elif key == "rescan":
        slot = rescan()
        c.ok(f"C_GetSlotList rebuilt the slot list: slot {slot}")
    elif key == "find":
        label, _, answer = value.partition(":")
        cls, text = U(CKO_PUBLIC_KEY), label.encode()
        template = (CK_ATTRIBUTE * 2)(CK_ATTRIBUTE(CKA_CLASS, C.cast(C.byref(cls), P), C.sizeof(cls)),
                                      CK_ATTRIBUTE(CKA_LABEL, C.cast(C.c_char_p(text), P), len(text)))
        if answer.isdigit():
            expect_found(f"the public key {label}", template, int(answer))
        else:
            rv(f"C_FindObjectsInit for the public key {label} answers {answer}", want_rv(answer),
               m.C_FindObjectsInit(session, template, 2))
            rv("  and leaves no search active", CKR_OPERATION_NOT_INITIALIZED,
               m.C_FindObjectsFinal(session))
    elif key == "handle":
        print(m.find(session, CKO_PUBLIC_KEY, value))
    else:
        sys.exit(f"unknown step {step}")
c.done()
