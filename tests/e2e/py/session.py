"""PyKCS11 as an application: sessions and login states, object visibility,
session objects, the hardware-feature object, multi-part operations and the
codes the module gives to calls it must refuse.

usage: session.py MODULE SO_PIN USER_PIN MESSAGE OUTDIR
The token holds an RSA-2048 key pair labelled "rsa" and a P-256 key pair
labelled "ec" (sign, verify; RSA also decrypt, encrypt) and the certificate
OUTDIR/cert.der is written as a session object. Signatures made in parts over
MESSAGE go to OUTDIR (rsa-parts.sig; ec-parts.der, DER-encoded) for openssl.
"""
import hashlib
import struct
import sys

import PyKCS11
from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
from PyKCS11.LowLevel import ckbytelist
from krcheck import Checks, load, the_slot

module, so_pin, user_pin, message_path, outdir = sys.argv[1:6]
message = open(message_path, "rb").read()
CKR_ACTION_PROHIBITED = 0x1B  # PKCS#11 2.40; older PyKCS11 releases lack the name
HW_FEATURE_HANDLE = 0x80000000
c = Checks()
lib = load(module)
slot = the_slot(lib)


def state(session):
    return CKS[session.getSessionInfo().state]


def handles(objects):
    return sorted(o.value() for o in objects)


print("-- sessions and login")
ro = lib.openSession(slot)
c.eq("a read-only session starts public", state(ro), "CKS_RO_PUBLIC_SESSION")
c.eq("without a login no private key is found", handles(ro.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY)])), [])
c.eq("the public keys are", len(ro.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY)])), 2)
c.rv("C_Logout with nobody logged in", CKR_USER_NOT_LOGGED_IN, ro.logout)
c.rv("C_Login with a wrong PIN", CKR_PIN_INCORRECT, ro.login, "000000")
c.rv("C_Login as user", CKR_OK, ro.login, user_pin)
c.eq("  the read-only session now runs user functions", state(ro), "CKS_RO_USER_FUNCTIONS")
rw = lib.openSession(slot, CKF_RW_SESSION)
c.eq("  a session opened later shares the login", state(rw), "CKS_RW_USER_FUNCTIONS")
c.rv("C_Login as user again", CKR_USER_ALREADY_LOGGED_IN, rw.login, user_pin)
c.rv("C_Login as SO while the user is logged in", CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
     rw.login, so_pin, CKU_SO)
c.rv("C_InitPIN with the user logged in", CKR_USER_NOT_LOGGED_IN, rw.initPin, "55555555")
c.rv("C_InitToken while sessions are open", CKR_SESSION_EXISTS, lib.initToken, slot, so_pin, "never")
c.eq("with the login the private keys are found", len(ro.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY)])), 2)

rsa_priv = rw.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_LABEL, "rsa")])[0]
rsa_pub = rw.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_LABEL, "rsa")])[0]
ec_priv = rw.findObjects([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_LABEL, "ec")])[0]
ec_pub = rw.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_LABEL, "ec")])[0]

print("-- session objects and the hardware-feature object")
cert = open(f"{outdir}/cert.der", "rb").read()
template = [(CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509), (CKA_TOKEN, False),
            (CKA_LABEL, "session-cert"), (CKA_VALUE, cert)]
obj = c.rv("C_CreateObject of a session certificate (CKA_TOKEN false)", CKR_OK, rw.createObject, template)
found = handles(ro.findObjects([(CKA_LABEL, "session-cert")]))
c.eq("  another session of the application sees it", found, handles([obj]) if obj else [])
c.eq("  it is not a token object", rw.getAttributeValue(obj, [CKA_TOKEN])[0] if obj else None, False)
incomplete = [
    ("a certificate without CKA_CERTIFICATE_TYPE", CKR_TEMPLATE_INCONSISTENT,
     [(CKA_CLASS, CKO_CERTIFICATE), (CKA_VALUE, cert)]),
    ("an X.509 certificate without a value", CKR_TEMPLATE_INCOMPLETE,
     [(CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509)]),
    ("a data object", CKR_TEMPLATE_INCONSISTENT, [(CKA_CLASS, CKO_DATA), (CKA_VALUE, b"x")]),
    ("a template without a class", CKR_TEMPLATE_INCOMPLETE, [(CKA_LABEL, "no class")]),
]
for what, want, tmpl in incomplete:
    c.rv(f"C_CreateObject: {what}", want, rw.createObject, tmpl)
c.eq("an empty search never lists the hardware-feature object",
     HW_FEATURE_HANDLE in handles(rw.findObjects([])), False)
hw = handles(rw.findObjects([(CKA_CLASS, CKO_HW_FEATURE)]))
c.eq("a search for CKO_HW_FEATURE finds the vendor object", hw, [HW_FEATURE_HANDLE])
if hw:
    feature = rw.findObjects([(CKA_CLASS, CKO_HW_FEATURE)])[0]
    value = bytes(rw.getAttributeValue(feature, [CKA_VALUE], allAsBinary=True)[0])
    c.true("  its CKA_VALUE: 24 bytes ending with the two feature values (1, 3)",
           len(value) == 24 and struct.unpack("<II", value[16:]) == (1, 3), f"-> {value.hex()}")
    c.rv("  C_DestroyObject refuses it", CKR_ACTION_PROHIBITED, rw.destroyObject, feature)

print("-- operations in parts")
for name, algo in (("CKM_SHA_1", "sha1"), ("CKM_SHA256", "sha256"), ("CKM_SHA384", "sha384"),
                   ("CKM_SHA512", "sha512")):
    d = rw.digestSession(Mechanism(PyKCS11.CKM[name]))
    for i in range(0, len(message), 777):
        d.update(message[i:i + 777])
    c.eq(f"{name} in 777-byte parts", bytes(d.final()).hex(), hashlib.new(algo, message).hexdigest())


def sign_in_parts(key, mechanism, part=1000):
    lowlevel, handle = rw.lib, rw.session
    rv = lowlevel.C_SignInit(handle, mechanism.to_native(), key)
    for i in range(0, len(message), part):
        if rv == CKR_OK:
            rv = lowlevel.C_SignUpdate(handle, ckbytelist(message[i:i + part]))
    signature = ckbytelist()
    for _ in range(2):  # the length, then the signature
        if rv == CKR_OK:
            rv = lowlevel.C_SignFinal(handle, signature)
    if rv != CKR_OK:
        raise PyKCS11Error(rv)
    return bytes(signature)


def der_signature(rs):
    def integer(b):
        b = b.lstrip(b"\0") or b"\0"
        b = b"\0" + b if b[0] & 0x80 else b
        return b"\x02" + bytes([len(b)]) + b
    body = integer(rs[:len(rs) // 2]) + integer(rs[len(rs) // 2:])
    return b"\x30" + bytes([len(body)]) + body


parts = c.rv("SHA256-RSA-PKCS: C_SignUpdate in 1000-byte parts, C_SignFinal", CKR_OK,
             sign_in_parts, rsa_priv, Mechanism(CKM_SHA256_RSA_PKCS))
if parts:
    open(f"{outdir}/rsa-parts.sig", "wb").write(parts)
    c.eq("  the same signature as one C_Sign call (PKCS#1 v1.5 is deterministic)",
         parts, bytes(rw.sign(rsa_priv, message, Mechanism(CKM_SHA256_RSA_PKCS))))
    c.eq("  C_Verify accepts it", rw.verify(rsa_pub, message, parts, Mechanism(CKM_SHA256_RSA_PKCS)), True)
rs = c.rv("ECDSA-SHA384: C_SignUpdate in parts, C_SignFinal", CKR_OK,
          sign_in_parts, ec_priv, Mechanism(CKM_ECDSA_SHA384), 333)
if rs:
    c.eq("  r || s of 64 bytes", len(rs), 64)
    open(f"{outdir}/ec-parts.der", "wb").write(der_signature(rs))

print("-- calls the module refuses")
rsa_pkcs = Mechanism(CKM_RSA_PKCS)
c.rv("C_Sign, CKM_RSA_PKCS, 246 bytes with a 2048-bit key", CKR_DATA_LEN_RANGE,
     rw.sign, rsa_priv, b"\x01" * 246, rsa_pkcs)
rv = rw.lib.C_SignInit(rw.session, rsa_pkcs.to_native(), rsa_priv)
c.eq("C_SignUpdate on CKM_RSA_PKCS (single-part)", CKR[rw.lib.C_SignUpdate(rw.session, ckbytelist(b"abc"))]
     if rv == CKR_OK else CKR[rv], "CKR_FUNCTION_FAILED")
c.eq("  the failed update ended the operation",
     CKR[rw.lib.C_SignFinal(rw.session, ckbytelist())], "CKR_OPERATION_NOT_INITIALIZED")
rv = rw.lib.C_SignInit(rw.session, rsa_pkcs.to_native(), rsa_priv)
c.eq("C_SignInit while a sign operation is active",
     CKR[rw.lib.C_SignInit(rw.session, rsa_pkcs.to_native(), rsa_priv)], "CKR_OPERATION_ACTIVE")
c.eq("C_DigestInit while it is active",
     CKR[rw.lib.C_DigestInit(rw.session, Mechanism(CKM_SHA256).to_native())], "CKR_OPERATION_ACTIVE")
rw.lib.C_Sign(rw.session, ckbytelist(b"end it"), ckbytelist())  # the length
rw.lib.C_Sign(rw.session, ckbytelist(b"end it"), ckbytelist([0] * 256))
wrong = [
    ("CKM_SHA256_RSA_PKCS_PSS with hashAlg SHA-1", CKR_MECHANISM_PARAM_INVALID, rsa_priv,
     RSA_PSS_Mechanism(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, 20)),
    ("CKM_RSA_PKCS_OAEP (no sign flag)", CKR_MECHANISM_INVALID, rsa_priv,
     RSAOAEPMechanism(CKM_SHA_1, CKG_MGF1_SHA1)),
    ("CKM_ECDSA with an RSA key", CKR_MECHANISM_INVALID, rsa_priv, Mechanism(CKM_ECDSA)),
    ("CKM_SHA256_RSA_PKCS with an EC key", CKR_MECHANISM_INVALID, ec_priv, Mechanism(CKM_SHA256_RSA_PKCS)),
    ("CKM_ECDSA_SHA224 (not offered)", CKR_MECHANISM_INVALID, ec_priv, Mechanism(CKM_ECDSA_SHA224)),
    ("a public key (no sign usage)", CKR_KEY_FUNCTION_NOT_PERMITTED, rsa_pub, Mechanism(CKM_SHA256_RSA_PKCS)),
]
for what, want, key, mechanism in wrong:
    c.rv(f"C_SignInit: {what}", want, rw.sign, key, b"data", mechanism)
c.rv("C_EncryptInit with an EC key: its missing encrypt usage is found first", CKR_KEY_FUNCTION_NOT_PERMITTED,
     rw.encrypt, ec_pub, b"data", rsa_pkcs)
c.rv("C_DigestInit with CKM_RSA_PKCS", CKR_MECHANISM_INVALID, rw.digest, b"data", rsa_pkcs)
good = bytes(rw.sign(rsa_priv, message, Mechanism(CKM_SHA256_RSA_PKCS)))
bad = bytes([good[0] ^ 1]) + good[1:]
# PyKCS11's verify answers False for CKR_SIGNATURE_INVALID and raises for other codes.
c.rv("C_Verify of a corrupted signature: CKR_SIGNATURE_INVALID", False,
     rw.verify, rsa_pub, message, bad, Mechanism(CKM_SHA256_RSA_PKCS))
c.rv("C_Verify of a signature one byte short", CKR_SIGNATURE_LEN_RANGE,
     rw.verify, rsa_pub, message, good[:-1], Mechanism(CKM_SHA256_RSA_PKCS))
ecsig = bytes(rw.sign(ec_priv, message, Mechanism(CKM_ECDSA_SHA256)))
c.eq("ECDSA-SHA256: C_Verify of the token's own signature",
     rw.verify(ec_pub, message, ecsig, Mechanism(CKM_ECDSA_SHA256)), True)
c.eq("ECDSA-SHA256: ... over other data: CKR_SIGNATURE_INVALID",
     rw.verify(ec_pub, message + b"!", ecsig, Mechanism(CKM_ECDSA_SHA256)), False)
c.rv("C_SeedRandom", CKR_RANDOM_SEED_NOT_SUPPORTED, rw.seedRandom, b"seed")
c.eq("C_GenerateRandom(4096) in a session", len(rw.generateRandom(4096)), 4096)
c.rv("C_GenerateKeyPair", CKR_FUNCTION_NOT_SUPPORTED, rw.generateKeyPair,
     [(CKA_CLASS, CKO_PUBLIC_KEY)], [(CKA_CLASS, CKO_PRIVATE_KEY)])

print("-- logout and the end of the sessions")
c.rv("C_Logout", CKR_OK, rw.logout)
c.eq("  every session is public again", (state(ro), state(rw)), ("CKS_RO_PUBLIC_SESSION", "CKS_RW_PUBLIC_SESSION"))
# The core makes no login check here: the token hides the private key, so
# reading its key information fails.
c.rv("C_SignInit with a private key's handle found before the logout", CKR_KEY_HANDLE_INVALID,
     rw.sign, rsa_priv, b"data", Mechanism(CKM_SHA256_RSA_PKCS))
c.rv("C_Login as SO from the read-only session", CKR_SESSION_READ_ONLY_EXISTS, ro.login, so_pin, CKU_SO)
ro.closeSession()
c.rv("C_Login as SO once only read-write sessions are left", CKR_OK, rw.login, so_pin, CKU_SO)
c.rv("  then opening a read-only session", CKR_SESSION_READ_WRITE_SO_EXISTS, lib.openSession, slot)
rw.logout()
lib.closeAllSessions(slot)
again = lib.openSession(slot)
c.eq("after every session closed, the session certificate is gone",
     handles(again.findObjects([(CKA_LABEL, "session-cert")])), [])
again.closeSession()
c.done()
