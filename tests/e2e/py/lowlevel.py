"""Calls PyKCS11 cannot make, through ctypes: length queries and too-small
buffers, empty messages, NULL data pointers and malformed OAEP parameters.

usage: lowlevel.py MODULE USER_PIN OUTDIR
The token holds the RSA-2048 key pair labelled "rsa" (sign, verify, encrypt,
decrypt). Written for openssl: OUTDIR/oaep-empty.bin (OAEP SHA-256 of the
empty message) and OUTDIR/empty.sig (SHA256-RSA-PKCS of the empty message).
"""
import ctypes as C
import hashlib
import sys

from krcheck import Checks
from p11c import *  # noqa: F401,F403

module, user_pin, outdir = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
CKR_OPERATION_NOT_INITIALIZED = 0x91
CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP = 0x1, 0x3, 0x9
CKM_SHA256, CKM_SHA256_RSA_PKCS, CKG_MGF1_SHA256 = 0x250, 0x40, 0x2

c = Checks()
m = Module(module)
slot = m.initialize_one_slot()
s = m.open_session(slot)


def rv(what, want, got):
    return c.true(what, got == want, f"-> {rv_name(got)}, expected {rv_name(want)}")


def mechanism(kind, param=None):
    if param is None:
        return C.byref(CK_MECHANISM(kind, None, 0))
    return C.byref(CK_MECHANISM(kind, C.cast(C.byref(param), P), C.sizeof(param)))


def oaep(source=CKZ_DATA_SPECIFIED):
    return CK_RSA_PKCS_OAEP_PARAMS(CKM_SHA256, CKG_MGF1_SHA256, source, None, 0)


random = C.create_string_buffer(32)
rv("C_GenerateRandom in a public session", CKR_OK, m.C_GenerateRandom(s, random, 32))
rv("C_Login", CKR_OK, m.C_Login(s, CKU_USER, user_pin, len(user_pin)))
priv, pub = m.find(s, CKO_PRIVATE_KEY, "rsa"), m.find(s, CKO_PUBLIC_KEY, "rsa")
n = U(0)
buf = C.create_string_buffer(512)

print("-- C_Sign: length query, short buffer, then the signature")
rv("C_SignInit SHA256-RSA-PKCS", CKR_OK, m.C_SignInit(s, mechanism(CKM_SHA256_RSA_PKCS), priv))
rv("C_Sign with a NULL signature buffer", CKR_OK, m.C_Sign(s, b"abc", 3, None, C.byref(n)))
c.eq("  answers the length 256", n.value, 256)
n.value = 255
rv("C_Sign with 255 bytes of room", CKR_BUFFER_TOO_SMALL, m.C_Sign(s, b"abc", 3, buf, C.byref(n)))
c.eq("  answers the length 256 again", n.value, 256)
rv("C_Sign with 256 bytes of room: the operation was still there", CKR_OK, m.C_Sign(s, b"abc", 3, buf, C.byref(n)))
rv("C_Sign once more: the operation has ended", CKR_OPERATION_NOT_INITIALIZED,
   m.C_Sign(s, b"abc", 3, buf, C.byref(n)))
rv("C_SignInit again", CKR_OK, m.C_SignInit(s, mechanism(CKM_SHA256_RSA_PKCS), priv))
rv("C_Sign of 0 bytes", CKR_DATA_LEN_RANGE, m.C_Sign(s, b"", 0, buf, C.byref(n)))
rv("C_SignInit, then C_SignFinal at once: the empty message", CKR_OK,
   m.C_SignInit(s, mechanism(CKM_SHA256_RSA_PKCS), priv))
n.value = 512
if rv("  C_SignFinal", CKR_OK, m.C_SignFinal(s, buf, C.byref(n))):
    open(f"{outdir}/empty.sig", "wb").write(buf.raw[:n.value])

print("-- C_Digest")
rv("C_DigestInit SHA-256", CKR_OK, m.C_DigestInit(s, mechanism(CKM_SHA256)))
n.value = 31
rv("C_Digest with 31 bytes of room", CKR_BUFFER_TOO_SMALL, m.C_Digest(s, None, 0, buf, C.byref(n)))
n.value = 64
rv("C_Digest of pData NULL, length 0", CKR_OK, m.C_Digest(s, None, 0, buf, C.byref(n)))
c.eq("  the digest of the empty message", buf.raw[:n.value].hex(), hashlib.sha256(b"").hexdigest())
rv("C_DigestInit SHA-256", CKR_OK, m.C_DigestInit(s, mechanism(CKM_SHA256)))
rv("C_Digest of pData NULL, length 5", CKR_ARGUMENTS_BAD, m.C_Digest(s, None, 5, None, C.byref(n)))

print("-- RSA-PKCS: the length a decryption reserves")
rv("C_EncryptInit RSA-PKCS", CKR_OK, m.C_EncryptInit(s, mechanism(CKM_RSA_PKCS), pub))
n.value = 512
rv("C_Encrypt of 'hello'", CKR_OK, m.C_Encrypt(s, b"hello", 5, buf, C.byref(n)))
ciphertext = buf.raw[:n.value]
c.eq("  256 bytes of ciphertext", len(ciphertext), 256)
rv("C_DecryptInit RSA-PKCS", CKR_OK, m.C_DecryptInit(s, mechanism(CKM_RSA_PKCS), priv))
rv("C_Decrypt with a NULL buffer", CKR_OK, m.C_Decrypt(s, ciphertext, 256, None, C.byref(n)))
c.eq("  reserves k - 11 = 245 bytes", n.value, 245)
rv("C_Decrypt with 245 bytes of room", CKR_OK, m.C_Decrypt(s, ciphertext, 256, buf, C.byref(n)))
c.eq("  the message and its length", buf.raw[:n.value], b"hello")
rv("C_EncryptInit RSA-X-509", CKR_OK, m.C_EncryptInit(s, mechanism(CKM_RSA_X_509), pub))
n.value = 512
rv("C_Encrypt of 0 bytes with RSA-X-509", CKR_DATA_LEN_RANGE, m.C_Encrypt(s, None, 0, buf, C.byref(n)))

print("-- OAEP: the empty message and malformed parameters")
params = oaep()
rv("C_EncryptInit OAEP SHA-256", CKR_OK, m.C_EncryptInit(s, mechanism(CKM_RSA_PKCS_OAEP, params), pub))
n.value = 512
if rv("C_Encrypt of the empty message (pData NULL)", CKR_OK, m.C_Encrypt(s, None, 0, buf, C.byref(n))):
    ciphertext = buf.raw[:n.value]
    open(f"{outdir}/oaep-empty.bin", "wb").write(ciphertext)
    rv("C_DecryptInit OAEP SHA-256", CKR_OK, m.C_DecryptInit(s, mechanism(CKM_RSA_PKCS_OAEP, params), priv))
    n.value = 512
    rv("C_Decrypt of it", CKR_OK, m.C_Decrypt(s, ciphertext, len(ciphertext), buf, C.byref(n)))
    c.eq("  gives 0 bytes back", n.value, 0)
bad_source = oaep(source=0)
rv("C_EncryptInit OAEP with source 0", CKR_MECHANISM_PARAM_INVALID,
   m.C_EncryptInit(s, mechanism(CKM_RSA_PKCS_OAEP, bad_source), pub))
short = C.byref(CK_MECHANISM(CKM_RSA_PKCS_OAEP, C.cast(C.byref(params), P), C.sizeof(params) - 1))
rv("C_EncryptInit OAEP with 39 parameter bytes", CKR_MECHANISM_PARAM_INVALID, m.C_EncryptInit(s, short, pub))
rv("C_EncryptInit OAEP without parameters", CKR_MECHANISM_PARAM_INVALID,
   m.C_EncryptInit(s, mechanism(CKM_RSA_PKCS_OAEP), pub))
rv("C_Finalize", CKR_OK, m.C_Finalize(None))
c.done()
