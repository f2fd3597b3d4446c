"""PyKCS11 reads the library, slot, token and mechanism information.

usage: token_info.py MODULE LABEL TOKEN_FLAGS
LABEL is the token label expected ('' for a factory-fresh token), TOKEN_FLAGS
the CK_TOKEN_INFO flags expected (for instance 0x40d).
"""
import sys

from PyKCS11 import CKR_MECHANISM_INVALID, CKR_SLOT_ID_INVALID
from krcheck import Checks, load, the_slot

module, label, token_flags = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
c = Checks()
lib = load(module)

info = lib.getInfo()
c.eq("C_GetInfo: Cryptoki version", info.cryptokiVersion, (2, 40))
c.eq("C_GetInfo: manufacturer, blank-padded to 32", info.manufacturerID, "VELMO CORPORATION".ljust(32))
c.eq("C_GetInfo: library description", info.libraryDescription, "VELMO PKCS#11 library".ljust(32))
c.eq("C_GetInfo: library version", info.libraryVersion, (1, 4))
c.eq("C_GetInfo: flags", info.flags, 0)

slot = the_slot(lib)
# Each listing starts with a size query, which rebuilds the slot list while no
# session is open; a token that stays attached keeps its identifier, so the
# first listing's identifier still names it.
again = lib.getSlotList(tokenPresent=True)
c.eq("C_GetSlotList again: the same token under the same slot id", again, [slot])
c.eq("C_GetSlotList a third time: still the same slot id", lib.getSlotList(), [slot])
s = c.rv("C_GetSlotInfo of the first listing's slot id", 0, lib.getSlotInfo, slot)
c.eq("C_GetSlotInfo: description, blank-padded to 64", s.slotDescription, "KIRVA DADA".ljust(64))
c.eq("C_GetSlotInfo: manufacturer", s.manufacturerID, "VELMO CORPORATION".ljust(32))
c.eq("C_GetSlotInfo: flags CKF_TOKEN_PRESENT | CKF_HW_SLOT", s.flags, 0x5)
c.eq("C_GetSlotInfo: hardware and firmware version 1.0",
     (s.hardwareVersion, s.firmwareVersion), ("1.00", "1.00"))
c.rv("C_GetSlotInfo of a slot id below the first one", CKR_SLOT_ID_INVALID, lib.getSlotInfo, 0)

t = lib.getTokenInfo(slot)
c.eq("C_GetTokenInfo: label", t.label, label.ljust(32))
c.eq("C_GetTokenInfo: manufacturer", t.manufacturerID, "VELMO CORPORATION".ljust(32))
c.eq("C_GetTokenInfo: model", t.model, "KIRVA DADA".ljust(16))
c.eq("C_GetTokenInfo: serial number from the token's serial data", t.serialNumber, "4b52454d00000001")
c.eq("C_GetTokenInfo: flags", hex(t.flags), hex(token_flags))
c.eq("C_GetTokenInfo: PIN length range", (t.ulMinPinLen, t.ulMaxPinLen), (4, 256))
c.eq("C_GetTokenInfo: hardware version 1.2, firmware version 3.4",
     (t.hardwareVersion, t.firmwareVersion), ((1, 2), (3, 4)))
c.eq("C_GetTokenInfo: counts and memory sizes unavailable",
     {t.ulMaxSessionCount, t.ulSessionCount, t.ulMaxRwSessionCount, t.ulRwSessionCount,
      t.ulTotalPublicMemory, t.ulFreePublicMemory, t.ulTotalPrivateMemory, t.ulFreePrivateMemory}, {-1})
c.eq("C_GetTokenInfo: no clock (utcTime blank)", t.utcTime, " " * 16)

# The module's mechanism table: type, key size range, flags, in this order.
rsa = (1024, 4096)
ec = (192, 521)
table = [
    ("CKM_SHA_1", (0, 0), 0x400), ("CKM_SHA256", (0, 0), 0x400),
    ("CKM_SHA384", (0, 0), 0x400), ("CKM_SHA512", (0, 0), 0x400),
    ("CKM_RSA_X_509", rsa, 0x2B01), ("CKM_RSA_PKCS", rsa, 0x2B01),
    ("CKM_SHA1_RSA_PKCS", rsa, 0x2801), ("CKM_SHA256_RSA_PKCS", rsa, 0x2801),
    ("CKM_SHA384_RSA_PKCS", rsa, 0x2801), ("CKM_SHA512_RSA_PKCS", rsa, 0x2801),
    ("CKM_RSA_PKCS_OAEP", rsa, 0x301), ("CKM_RSA_PKCS_PSS", rsa, 0x2801),
    ("CKM_SHA1_RSA_PKCS_PSS", rsa, 0x2801), ("CKM_SHA256_RSA_PKCS_PSS", rsa, 0x2801),
    ("CKM_SHA384_RSA_PKCS_PSS", rsa, 0x2801), ("CKM_SHA512_RSA_PKCS_PSS", rsa, 0x2801),
    ("CKM_ECDSA", ec, 0x2801), ("CKM_ECDSA_SHA1", ec, 0x2801), ("CKM_ECDSA_SHA256", ec, 0x2801),
    ("CKM_ECDSA_SHA384", ec, 0x2801), ("CKM_ECDSA_SHA512", ec, 0x2801),
]
c.eq("C_GetMechanismList: the 21 mechanisms in table order",
     lib.getMechanismList(slot), [name for name, _, _ in table])
bad = [f"{name}: {(i.ulMinKeySize, i.ulMaxKeySize, hex(i.flags))}"
       for name, sizes, flags in table
       for i in [lib.getMechanismInfo(slot, name)]
       if (i.ulMinKeySize, i.ulMaxKeySize, i.flags) != (sizes + (flags,))]
c.true("C_GetMechanismInfo: key sizes and flags of every mechanism", not bad, f"-> {bad}")
for name in ("CKM_ECDSA_SHA224", "CKM_SHA224", "CKM_AES_CBC"):
    c.rv(f"C_GetMechanismInfo({name}) is not offered", CKR_MECHANISM_INVALID,
         lib.getMechanismInfo, slot, name)
c.done()
