"""PyKCS11 creates EC private keys from openssl's key: CKA_EXTRACTABLE says
whether the secret value can be read back, and values that only the token
itself could have set are refused in a creation template, while the values
every imported key reads back anyway are accepted.

usage: key_creation.py MODULE USER_PIN EC_PRIVATE_DER
EC_PRIVATE_DER is openssl's SEC1 ECPrivateKey of a P-256 key without its
public point (openssl ec -no_public -outform DER).
"""
import sys

from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
import krcheck
from krcheck import Checks, load, the_slot

module, pin, der_path = sys.argv[1:4]
der = open(der_path, "rb").read()
# 30 31 02 01 01 04 20 <d> a0 0a <P-256 OID>
value, params = der[7:39], der[41:51]
CK_UNAVAILABLE_INFORMATION = 0xFFFFFFFFFFFFFFFF
c = Checks()
lib = load(module)
session = lib.openSession(the_slot(lib), CKF_RW_SESSION)
session.login(pin)


def ec_private(*extra):
    return [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_KEY_TYPE, CKK_EC), (CKA_TOKEN, False),
            (CKA_SIGN, True), (CKA_EC_PARAMS, params), (CKA_VALUE, value), *extra]


def raw_get(obj, attr):
    return krcheck.raw_get(session, obj, attr)


print("-- CKA_EXTRACTABLE tells whether the secret value can be read")
for extractable in (True, False):
    key = c.rv(f"create a key with CKA_EXTRACTABLE {extractable}", CKR_OK, session.createObject,
               ec_private((CKA_EXTRACTABLE, extractable)))
    if key is None:
        continue
    c.eq(f"  it reads CKA_EXTRACTABLE {extractable}", raw_get(key, CKA_EXTRACTABLE),
         (CKR_OK, b"\x01" if extractable else b"\x00"))
    c.eq(f"  and CKA_SENSITIVE {not extractable}", raw_get(key, CKA_SENSITIVE),
         (CKR_OK, b"\x00" if extractable else b"\x01"))
    c.eq("  its CKA_VALUE " + ("is openssl's" if extractable else "stays sensitive"),
         raw_get(key, CKA_VALUE), (CKR_OK, value) if extractable else (CKR_ATTRIBUTE_SENSITIVE, None))
    session.destroyObject(key)

print("-- values only the token could have set")
for attr, refused, accepted in ((CKA_NEVER_EXTRACTABLE, True, False),
                                (CKA_ALWAYS_SENSITIVE, True, False),
                                (CKA_LOCAL, True, False),
                                (CKA_KEY_GEN_MECHANISM, CKM_EC_KEY_PAIR_GEN, CK_UNAVAILABLE_INFORMATION)):
    c.rv(f"{CKA[attr]} {refused} is read-only", CKR_ATTRIBUTE_READ_ONLY, session.createObject,
         ec_private((attr, refused)))
    key = c.rv(f"{CKA[attr]} {accepted} is accepted", CKR_OK, session.createObject,
               ec_private((attr, accepted)))
    if key is not None:
        got = session.getAttributeValue(key, [attr])[0]
        if not isinstance(got, bool):
            got &= CK_UNAVAILABLE_INFORMATION  # PyKCS11 reads CK_ULONG as signed
        c.eq("  and reads back the same", got, accepted)
        session.destroyObject(key)
c.eq("no key was left behind", session.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, False)]), [])
session.closeSession()
c.done()
