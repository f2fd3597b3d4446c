"""One RSA encryption or decryption on the token through PyKCS11, for the
cases pkcs11-tool 0.23 cannot drive: it encrypts only with secret keys, and
its OAEP parameters carry source 0, which the module refuses.

usage: crypt.py MODULE USER_PIN encrypt|decrypt KEY_LABEL MECHANISM IN OUT
MECHANISM: RSA_PKCS, RSA_X_509, or OAEP:HASH:MGF1HASH[:LABEL_HEX] with HASH
and MGF1HASH among sha1, sha256, sha384, sha512.
Exit status 0 with OUT written, or 1 with the CK_RV printed.
"""
import sys

from PyKCS11 import (CKM_RSA_PKCS, CKM_RSA_PKCS_OAEP, CKM_RSA_X_509, CKO_PRIVATE_KEY,
                     CKO_PUBLIC_KEY, CKA_CLASS, CKA_LABEL, Mechanism, PyKCS11Error,
                     RSAOAEPMechanism)
import PyKCS11
from krcheck import load, rv_name, the_slot

module, pin, op, label, mech, infile, outfile = sys.argv[1:8]

HASHES = {"sha1": (PyKCS11.CKM_SHA_1, PyKCS11.CKG_MGF1_SHA1),
          "sha256": (PyKCS11.CKM_SHA256, PyKCS11.CKG_MGF1_SHA256),
          "sha384": (PyKCS11.CKM_SHA384, PyKCS11.CKG_MGF1_SHA384),
          "sha512": (PyKCS11.CKM_SHA512, PyKCS11.CKG_MGF1_SHA512)}

if mech.startswith("OAEP:"):
    parts = mech.split(":")
    oaep_label = bytes.fromhex(parts[3]) if len(parts) > 3 else None
    mechanism = RSAOAEPMechanism(HASHES[parts[1]][0], HASHES[parts[2]][1], oaep_label)
else:
    mechanism = Mechanism({"RSA_PKCS": CKM_RSA_PKCS, "RSA_X_509": CKM_RSA_X_509}[mech])

lib = load(module)
session = lib.openSession(the_slot(lib))
session.login(pin)
cls = CKO_PUBLIC_KEY if op == "encrypt" else CKO_PRIVATE_KEY
keys = session.findObjects([(CKA_CLASS, cls), (CKA_LABEL, label)])
if len(keys) != 1:
    sys.exit(f"{len(keys)} keys labelled {label}")
data = open(infile, "rb").read()
try:
    fn = session.encrypt if op == "encrypt" else session.decrypt
    result = bytes(fn(keys[0], data, mechanism))
except PyKCS11Error as e:
    print(f"C_{op.capitalize()} failed: {rv_name(e.value)}")
    sys.exit(1)
open(outfile, "wb").write(result)
print(f"{op}: {len(data)} -> {len(result)} bytes")
