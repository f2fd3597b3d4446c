"""PyKCS11 reads attributes of the objects objects.sh imported, changes labels,
ids and a certificate's value with C_SetAttributeValue, reads them back, and
checks the changes the module must refuse.

usage: attributes.py MODULE USER_PIN NEW_CERT_DER EC_PUBLIC_KEY_DER
EC_PUBLIC_KEY_DER is openssl's SubjectPublicKeyInfo of the P-256 key. The token holds (label, CKA_ID): certificate objcert 01, RSA-2048 key pair
objrsa 02, P-256 key pair objec 03.
"""
import struct
import sys

from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
import krcheck
from krcheck import Checks, load, the_slot

module, pin, new_cert_path, ec_spki_path = sys.argv[1:5]
CKR_ACTION_PROHIBITED = 0x1B  # PKCS#11 2.40; older PyKCS11 releases lack the name
c = Checks()
lib = load(module)
slot = the_slot(lib)
session = lib.openSession(slot, CKF_RW_SESSION)
session.login(pin)


def find(cls, label):
    found = session.findObjects([(CKA_CLASS, cls), (CKA_LABEL, label)])
    if len(found) != 1:
        print(f"FAIL: {len(found)} objects of class {cls:#x} labelled {label}")
        sys.exit(1)
    return found[0]


def raw_get(obj, attr):
    return krcheck.raw_get(session, obj, attr)


def get(obj, attr):
    return bytes(session.getAttributeValue(obj, [attr], allAsBinary=True)[0])


cert = find(CKO_CERTIFICATE, "objcert")
rsa_priv, rsa_pub = find(CKO_PRIVATE_KEY, "objrsa"), find(CKO_PUBLIC_KEY, "objrsa")
ec_priv, ec_pub = find(CKO_PRIVATE_KEY, "objec"), find(CKO_PUBLIC_KEY, "objec")

print("-- reading")
c.eq("RSA public key: CKA_MODULUS_BITS", session.getAttributeValue(rsa_pub, [CKA_MODULUS_BITS])[0], 2048)
c.eq("RSA private key: CKA_MODULUS readable, equal to the public key's",
     get(rsa_priv, CKA_MODULUS), get(rsa_pub, CKA_MODULUS))
for attr in (CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT):
    c.eq(f"RSA private key: {CKA[attr]} is sensitive", raw_get(rsa_priv, attr)[0], CKR_ATTRIBUTE_SENSITIVE)
c.eq("EC private key: CKA_VALUE is sensitive", raw_get(ec_priv, CKA_VALUE)[0], CKR_ATTRIBUTE_SENSITIVE)
p256 = bytes.fromhex("06082a8648ce3d030107")
c.eq("EC keys: CKA_EC_PARAMS is the P-256 OID", (get(ec_pub, CKA_EC_PARAMS), get(ec_priv, CKA_EC_PARAMS)), (p256, p256))
# The SubjectPublicKeyInfo of a P-256 key ends with the 65-byte uncompressed point.
point = open(ec_spki_path, "rb").read()[-65:]
c.eq("EC public key: CKA_EC_POINT is openssl's point as a DER OCTET STRING",
     get(ec_pub, CKA_EC_POINT).hex(), (b"\x04\x41" + point).hex())
c.eq("RSA private key: CKA_KEY_TYPE", session.getAttributeValue(rsa_priv, [CKA_KEY_TYPE])[0], CKK_RSA)

# PKCS#11 v2.40 attributes of every key (CKA_KEY_GEN_MECHANISM) and every
# private key (CKA_NEVER_EXTRACTABLE): none of these keys was generated here.
unavailable = struct.pack("<Q", 0xFFFFFFFFFFFFFFFF)
for obj, what in ((rsa_priv, "RSA private key"), (rsa_pub, "RSA public key"),
                  (ec_priv, "EC private key"), (ec_pub, "EC public key")):
    c.eq(f"{what}: CKA_KEY_GEN_MECHANISM is CK_UNAVAILABLE_INFORMATION",
         raw_get(obj, CKA_KEY_GEN_MECHANISM), (CKR_OK, unavailable))
for obj, what in ((rsa_priv, "RSA private key"), (ec_priv, "EC private key")):
    c.eq(f"{what}: CKA_NEVER_EXTRACTABLE is false", raw_get(obj, CKA_NEVER_EXTRACTABLE), (CKR_OK, b"\x00"))


def mechanisms(obj):
    raw = get(obj, CKA_ALLOWED_MECHANISMS)
    return [CKM[m] for m in struct.unpack(f"<{len(raw) // 8}Q", raw)]


c.eq("EC private key (sign): CKA_ALLOWED_MECHANISMS", mechanisms(ec_priv),
     ["CKM_ECDSA", "CKM_ECDSA_SHA1", "CKM_ECDSA_SHA256", "CKM_ECDSA_SHA384", "CKM_ECDSA_SHA512"])
c.eq("RSA public key (verify, encrypt): CKA_ALLOWED_MECHANISMS", mechanisms(rsa_pub),
     ["CKM_RSA_X_509", "CKM_RSA_PKCS", "CKM_SHA1_RSA_PKCS", "CKM_SHA256_RSA_PKCS",
      "CKM_SHA384_RSA_PKCS", "CKM_SHA512_RSA_PKCS", "CKM_RSA_PKCS_OAEP", "CKM_RSA_PKCS_PSS",
      "CKM_SHA1_RSA_PKCS_PSS", "CKM_SHA256_RSA_PKCS_PSS", "CKM_SHA384_RSA_PKCS_PSS",
      "CKM_SHA512_RSA_PKCS_PSS"])

print("-- changing labels, ids and a certificate value")
new_cert = open(new_cert_path, "rb").read()
changes = [
    (cert, "certificate", [(CKA_LABEL, "renamed-cert"), (CKA_ID, b"\x0a\x0b")]),
    (rsa_priv, "RSA private key", [(CKA_LABEL, "renamed-rsa"), (CKA_ID, b"\x22\x22\x22")]),
    (ec_pub, "EC public key", [(CKA_ID, b"\x33")]),
    (cert, "certificate", [(CKA_VALUE, new_cert)]),
]
for obj, what, template in changes:
    names = ", ".join(CKA[a] for a, _ in template)
    if c.rv(f"{what}: C_SetAttributeValue {names}", CKR_OK, session.setAttributeValue, obj, template) is None:
        continue
    for attr, value in template:
        want = value.encode() if isinstance(value, str) else value
        c.eq(f"{what}: {CKA[attr]} reads back", get(obj, attr), want)
c.eq("the other key of the pair keeps its label", get(rsa_pub, CKA_LABEL), b"objrsa")
c.eq("a search by the new id finds the certificate",
     [o.value() for o in session.findObjects([(CKA_CLASS, CKO_CERTIFICATE), (CKA_ID, b"\x0a\x0b")])],
     [cert.value()])

print("-- changes that are refused")
refused = [
    (rsa_priv, "CKA_SENSITIVE false (sensitivity only grows)", [(CKA_SENSITIVE, False)]),
    (ec_pub, "CKA_ENCRYPT true (usage only shrinks)", [(CKA_ENCRYPT, True)]),
    (ec_priv, "CKA_DECRYPT true", [(CKA_DECRYPT, True)]),
    (cert, "CKA_TOKEN", [(CKA_TOKEN, True)]),
    (cert, "CKA_MODIFIABLE true", [(CKA_MODIFIABLE, True)]),
    (rsa_pub, "CKA_CLASS", [(CKA_CLASS, CKO_PUBLIC_KEY)]),
    (rsa_pub, "a label with CKA_CLASS: nothing changes", [(CKA_LABEL, "never"), (CKA_CLASS, CKO_PUBLIC_KEY)]),
]
for obj, what, template in refused:
    c.rv(f"C_SetAttributeValue {what}", CKR_ACTION_PROHIBITED, session.setAttributeValue, obj, template)
c.rv("C_SetAttributeValue CKA_KEY_GEN_MECHANISM", CKR_ATTRIBUTE_READ_ONLY,
     session.setAttributeValue, rsa_pub, [(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN)])
c.rv("C_SetAttributeValue CKA_NEVER_EXTRACTABLE", CKR_ATTRIBUTE_READ_ONLY,
     session.setAttributeValue, ec_priv, [(CKA_NEVER_EXTRACTABLE, True)])
c.eq("the refused template left the label alone", get(rsa_pub, CKA_LABEL), b"objrsa")

print("-- usage taken away")
c.rv("RSA private key: CKA_DECRYPT false", CKR_OK, session.setAttributeValue, rsa_priv, [(CKA_DECRYPT, False)])
c.eq("CKA_DECRYPT reads false", session.getAttributeValue(rsa_priv, [CKA_DECRYPT])[0], False)
c.rv("C_DecryptInit with that key", CKR_KEY_FUNCTION_NOT_PERMITTED,
     session.decrypt, rsa_priv, b"\x00" * 256, Mechanism(CKM_RSA_X_509))
c.rv("it cannot be given back", CKR_ACTION_PROHIBITED, session.setAttributeValue, rsa_priv, [(CKA_DECRYPT, True)])
c.rv("C_SignInit with it still works: only decryption went",
     CKR_OK, session.sign, rsa_priv, b"data", Mechanism(CKM_SHA256_RSA_PKCS))
session.logout()
session.closeSession()
c.done()
