#!/usr/bin/env bash
# PyKCS11 (and plain ctypes) as applications of the module: sessions and
# login states, object visibility, session and hardware-feature objects,
# multi-part operations checked by openssl, length queries, and the codes of
# refused calls.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin pykcs11
kr_token_ready pykcs11

kr_make_key rsa rsa:2048
kr_make_key ec ec:P-256
kr_import_key rsa 01
kr_import_key ec 02
setup openssl req -new -x509 -key ec.pem -subj /CN=session -days 1 -outform DER -out cert.der
head -c 20000 /dev/urandom >message

check_shown "PyKCS11: sessions, objects, operations in parts, refusals" \
    pyk session.py "$so_pin" "$user_pin" "$work/message" "$work"
check "openssl verifies the RSA signature made in parts" \
    openssl dgst -sha256 -verify rsa.pub.pem -signature rsa-parts.sig message
check "openssl verifies the ECDSA-SHA384 signature made in parts" \
    openssl dgst -sha384 -verify ec.pub.pem -signature ec-parts.der message

check_shown "PyKCS11: session objects end with the session that made them" \
    pyk session_objects.py "$user_pin" "$work/cert.der"
check_shown "PyKCS11: a destroy whose reply is spoiled leaves no entry that destroys a newcomer" \
    "$emu" --state "$state" --fault bad-sequence:cmd=18:times=1 -- \
    "$py" "$pydir/stale_entry.py" "$module" "$work/cert.der"

check_shown "ctypes: length queries, empty messages, NULL arguments" \
    pyk lowlevel.py "$user_pin" "$work"
check "openssl decrypts the token's OAEP encryption of the empty message" \
    sh -c 'openssl pkeyutl -decrypt -inkey rsa.pem -pkeyopt rsa_padding_mode:oaep \
        -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 -in oaep-empty.bin -out oaep-empty.out &&
        [ ! -s oaep-empty.out ]'
check "openssl verifies the token's SHA256-RSA-PKCS signature of the empty message" \
    sh -c ': >empty && openssl dgst -sha256 -verify rsa.pub.pem -signature empty.sig empty'

kr_end
