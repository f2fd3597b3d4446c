"""Public-key operations without a login, as applications expect of public
objects, and private-key operations that still need one.

usage: public_ops.py MODULE USER_PIN OUTDIR
The token holds an RSA-2048 key pair with CKA_ID 01 and a P-256 key pair with
CKA_ID 02, imported earlier. OUTDIR holds message, rsa.sig (openssl's
SHA256-RSA-PKCS signature) and ec.sig (openssl's ECDSA-SHA256 signature, raw
r||s). Ciphertexts go to OUTDIR (pkcs1.bin, oaep.bin) for openssl to decrypt.
"""
import sys

from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
from krcheck import Checks, load, the_slot

module, user_pin, outdir = sys.argv[1:4]
c = Checks()
lib = load(module)
slot = the_slot(lib)
message = open(f"{outdir}/message", "rb").read()


def read(name):
    return bytes(open(f"{outdir}/{name}", "rb").read())


def key(session, cls, key_id):
    found = session.findObjects([(CKA_CLASS, cls), (CKA_ID, key_id)])
    return found[0] if found else None


print("-- not logged in")
s = lib.openSession(slot, CKF_SERIAL_SESSION)
c.eq("the session is public", CKS[s.getSessionInfo().state], "CKS_RO_PUBLIC_SESSION")
rsa_pub = key(s, CKO_PUBLIC_KEY, (1,))
ec_pub = key(s, CKO_PUBLIC_KEY, (2,))
c.true("both public keys are found", rsa_pub is not None and ec_pub is not None)
c.eq("no private key is found", s.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY)]), [])

c.rv("C_Verify SHA256-RSA-PKCS of openssl's signature", True,
     s.verify, rsa_pub, message, read("rsa.sig"), Mechanism(CKM_SHA256_RSA_PKCS))
tampered = bytearray(message)
tampered[0] ^= 1
c.rv("C_Verify of a changed message", False,
     s.verify, rsa_pub, bytes(tampered), read("rsa.sig"), Mechanism(CKM_SHA256_RSA_PKCS))
c.rv("C_Verify ECDSA-SHA256 of openssl's signature", True,
     s.verify, ec_pub, message, read("ec.sig"), Mechanism(CKM_ECDSA_SHA256))

secret = b"sixteen secrets!"
pkcs1 = c.rv("C_Encrypt RSA-PKCS", CKR_OK, s.encrypt, rsa_pub, secret, Mechanism(CKM_RSA_PKCS))
if pkcs1 is not None:
    open(f"{outdir}/pkcs1.bin", "wb").write(bytes(pkcs1))
oaep = RSAOAEPMechanism(CKM_SHA256, CKG_MGF1_SHA256)
oaep_ct = c.rv("C_Encrypt RSA-PKCS-OAEP (SHA-256)", CKR_OK, s.encrypt, rsa_pub, secret, oaep)
if oaep_ct is not None:
    open(f"{outdir}/oaep.bin", "wb").write(bytes(oaep_ct))

print("-- the private keys still need the user")
s.login(user_pin)
rsa_priv = key(s, CKO_PRIVATE_KEY, (1,))
c.true("logged in, the private key is found", rsa_priv is not None)
s.logout()
c.rv("C_SignInit with that key after the logout", CKR_KEY_HANDLE_INVALID,
     s.sign, rsa_priv, message, Mechanism(CKM_SHA256_RSA_PKCS))
c.rv("C_DecryptInit with that key after the logout", CKR_KEY_HANDLE_INVALID,
     s.decrypt, rsa_priv, bytes(pkcs1 or b"\0" * 256), Mechanism(CKM_RSA_PKCS))
s.login(user_pin)
plain = c.rv("logged in again, C_Decrypt undoes the encryption", CKR_OK,
             s.decrypt, rsa_priv, bytes(pkcs1 or b"\0" * 256), Mechanism(CKM_RSA_PKCS))
c.eq("  the plaintext comes back", bytes(plain or b""), secret)
s.logout()
s.closeSession()
c.done()
