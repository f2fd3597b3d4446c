#!/usr/bin/env bash
# Public keys serve applications that do not log in (pkcs11-tool --verify,
# PyKCS11), on a token whose keys were imported by earlier runs (the state
# kept through --state); the private keys still need the user. openssl makes
# the signatures and undoes the encryptions.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin public_keys
kr_token_ready public-keys

kr_make_key rsa rsa:2048
kr_make_key ec ec:P-256
kr_import_key rsa 01
kr_import_key ec 02
head -c 3000 /dev/urandom >message
setup openssl dgst -sha256 -sign rsa.pem -out rsa.sig message
setup openssl dgst -sha256 -sign ec.pem -out ec.der message
# PyKCS11 takes ECDSA signatures as r||s: SEQUENCE { INTEGER r, INTEGER s }.
setup "$py" -c '
der = open("ec.der", "rb").read()
at = 2 if der[1] < 0x80 else 3
parts = []
for _ in range(2):
    length = der[at + 1]
    parts.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
    at += 2 + length
open("ec.sig", "wb").write(b"".join(v.to_bytes(32, "big") for v in parts))'

check_out "pkcs11-tool --verify, not logged in, accepts openssl's RSA signature" \
    '^Signature is valid' \
    p11 --verify --id 01 -m SHA256-RSA-PKCS --input-file message --signature-file rsa.sig
check_out "pkcs11-tool --verify, not logged in, refuses a signature of other data" \
    '^Invalid signature' \
    p11 --verify --id 01 -m SHA256-RSA-PKCS --input-file rsa.pem --signature-file rsa.sig
check_out "pkcs11-tool --verify, not logged in, accepts openssl's ECDSA signature" \
    '^Signature is valid' p11 --verify --id 02 -m ECDSA-SHA256 --signature-format openssl \
        --input-file message --signature-file ec.der
check_shown "PyKCS11: verify and encrypt without a login; sign and decrypt need it" \
    pyk public_ops.py "$user_pin" "$work"
check "openssl decrypts the RSA-PKCS encryption made without a login" \
    sh -c 'openssl pkeyutl -decrypt -inkey rsa.pem -in pkcs1.bin -out pkcs1.out &&
        [ "$(cat pkcs1.out)" = "sixteen secrets!" ]'
check "openssl decrypts the OAEP encryption made without a login" \
    sh -c 'openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:oaep \
        -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in oaep.bin -out oaep.out &&
        [ "$(cat oaep.out)" = "sixteen secrets!" ]'

kr_end
