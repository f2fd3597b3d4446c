"""The module's three vendor functions through ctypes: C_VendorQuery (size
query, read, short buffer), C_VendorRequest (raw token commands) and
C_FactoryResetToken, including the way back from a locked SO PIN.

usage: vendor.py MODULE SO_PIN USER_PIN
The token is initialised with the label "vendor" and has a user PIN.
"""
import ctypes as C
import struct
import sys

from krcheck import Checks
from p11c import *  # noqa: F401,F403

module, so_pin, user_pin = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
c = Checks()
m = Module(module)
slot = m.initialize_one_slot()


def rv(what, want, got):
    return c.true(what, got == want, f"-> {rv_name(got)}, expected {rv_name(want)}")


def query(selector, capacity=512):
    """C_VendorQuery with a buffer: (rv, reported length, bytes)."""
    buf, size = C.create_string_buffer(capacity), U(capacity)
    result = m.C_VendorQuery(slot, selector, buf, C.byref(size))
    return result, size.value, buf.raw[:min(size.value, capacity)]


print("-- C_VendorQuery")
size = U(0)
rv("selector 16 (status record), size query with a NULL buffer", CKR_OK,
   m.C_VendorQuery(slot, 16, None, C.byref(size)))
c.eq("  the status record is 108 bytes", size.value, 108)
got, n = query(16, 107)[:2]
rv("a 107-byte buffer", CKR_BUFFER_TOO_SMALL, got)
c.eq("  the needed length comes back", n, 108)
got, n, record = query(16)
rv("a 512-byte buffer", CKR_OK, got)
c.eq("  108 bytes written", n, 108)
fields = {
    "mode byte 2 (carries the hardware-feature object)": (record[0], 2),
    "flags: initialised, user PIN set": (record[1], 0x03),
    "label, stored as the application padded it": (record[4:36], b"vendor".ljust(32)),
    "manufacturer": (record[36:68].rstrip(b"\0"), b"VELMO CORPORATION"),
    "model": (record[68:84].rstrip(b"\0"), b"KIRVA DADA"),
    "hardware 1.2, firmware 3.4": (tuple(record[100:104]), (1, 2, 3, 4)),
    "tries left and limits (SO, user)": (tuple(record[104:108]), (10, 10, 10, 10)),
}
for what, (got_value, want) in fields.items():
    c.eq(f"  status record: {what}", got_value, want)
got, n, serial = query(6)
rv("selector 6: serial data", CKR_OK, got)
c.eq("  the token's serial", serial.hex(), "4b52454d00000001")
got, n, link = query(3)
rv("selector 3: link state", CKR_OK, got)
c.eq("  link state 1 (up)", link, struct.pack("<I", 1))
got, n, features = query(17)
rv("selector 17: hardware-feature values", CKR_OK, got)
c.eq("  the two feature values", struct.unpack("<II", features), (1, 3))
rv("an unknown selector: the token refuses the field (CKR_ARGUMENTS_BAD)", CKR_ARGUMENTS_BAD, query(99)[0])
rv("a selector above 32 bits", CKR_ARGUMENTS_BAD, query(0x100000000)[0])
rv("pulDataLen NULL", CKR_ARGUMENTS_BAD, m.C_VendorQuery(slot, 16, None, None))
rv("an unknown slot", CKR_SLOT_ID_INVALID, m.C_VendorQuery(slot + 100, 16, None, C.byref(size)))

# A wrong PIN shows in the record the token keeps.
session = m.open_session(slot)
rv("(a wrong user PIN)", CKR_PIN_INCORRECT, m.C_Login(session, CKU_USER, b"000000", 6))
got, n, record = query(16)
c.eq("  status record after it: user tries left 9, user count-low bit 0x40",
     (record[105], record[1] & 0x40), (9, 0x40))
rv("(the right user PIN restores the tries)", CKR_OK, m.C_Login(session, CKU_USER, user_pin, len(user_pin)))
m.C_Logout(session)

print("-- C_VendorRequest")
select16 = struct.pack("<I", 16)
requests = [
    ("command 3 (query) with a 4-byte selector", 3, select16, CKR_OK),
    # Only 6 bits of the code fit the frame: a larger code would reach the
    # token as another command (0x45 as a factory reset), so it is refused.
    ("command 0x43, which would go out as a query", 0x43, select16, CKR_ARGUMENTS_BAD),
    ("command 0x45, which would go out as a factory reset", 0x45, b"", CKR_ARGUMENTS_BAD),
    ("command 255", 255, select16, CKR_ARGUMENTS_BAD),
    ("command 256", 256, select16, CKR_ARGUMENTS_BAD),
    ("command 15 (random bytes): count 16, then the byte 1", 15, b"\x10\x00\x01", CKR_OK),
    ("command 15 with a byte other than 1: the token refuses the field", 15, b"\x10\x00\x02", CKR_ARGUMENTS_BAD),
    ("command 3 without its payload: the token refuses the length", 3, b"", CKR_GENERAL_ERROR),
    ("command 63, unknown to the token", 63, b"", CKR_DEVICE_ERROR),
    ("a payload of 65536 bytes", 3, b"\0" * 65536, CKR_ARGUMENTS_BAD),
]
for what, command, payload, want in requests:
    rv(what, want, m.C_VendorRequest(slot, command, payload or None, len(payload)))
rv("pData NULL with a length of 4", CKR_ARGUMENTS_BAD, m.C_VendorRequest(slot, 3, None, 4))
rv("the session still signs in: the link survived the raw requests", CKR_OK,
   m.C_Login(session, CKU_USER, user_pin, len(user_pin)))
m.C_Logout(session)

print("-- C_FactoryResetToken")
rv("with a session open", CKR_SESSION_EXISTS, m.C_FactoryResetToken(slot, so_pin, len(so_pin)))
m.C_CloseSession(session)
rv("pPin NULL with a length of 8", CKR_ARGUMENTS_BAD, m.C_FactoryResetToken(slot, None, 8))
rv("a wrong SO PIN", CKR_PIN_INCORRECT, m.C_FactoryResetToken(slot, b"00000000", 8))
rv("the SO PIN", CKR_OK, m.C_FactoryResetToken(slot, so_pin, len(so_pin)))
got, info = m.token_info(slot)
c.eq("  C_GetTokenInfo: factory state (flags 0x5, blank label)",
     (got, hex(info.flags), info.label), (CKR_OK, "0x5", b" " * 32))
got, n, record = query(16)
c.eq("  status record: no flags, no label, tries restored",
     (record[1], record[4:36], tuple(record[104:108])), (0, b"\0" * 32, (10, 10, 10, 10)))
c.eq("  the serial stays", query(6)[2].hex(), "4b52454d00000001")

print("-- a locked SO PIN: the factory reset is the way back")
label = b"locked".ljust(32)
rv("C_InitToken", CKR_OK, m.C_InitToken(slot, so_pin, len(so_pin), label))
session = m.open_session(slot)
answers = [m.C_Login(session, CKU_SO, b"99999999", 8) for _ in range(10)]
c.eq("ten wrong SO PINs: CKR_PIN_INCORRECT each time", set(answers), {CKR_PIN_INCORRECT})
rv("the right SO PIN is now refused", CKR_PIN_LOCKED, m.C_Login(session, CKU_SO, so_pin, len(so_pin)))
m.C_CloseSession(session)
got, info = m.token_info(slot)
c.true("  C_GetTokenInfo: CKF_SO_PIN_LOCKED", info.flags & 0x400000, f"-> flags {info.flags:#x}")
rv("C_InitToken with the locked SO PIN", CKR_PIN_LOCKED, m.C_InitToken(slot, so_pin, len(so_pin), label))
rv("C_FactoryResetToken with any PIN", CKR_OK, m.C_FactoryResetToken(slot, b"anything", 8))
got, info = m.token_info(slot)
c.eq("  the token is factory-fresh again", hex(info.flags), "0x5")
rv("C_InitToken with a new SO PIN", CKR_OK, m.C_InitToken(slot, b"newsopin", 8, b"after reset".ljust(32)))
rv("C_Finalize", CKR_OK, m.C_Finalize(None))
c.done()
