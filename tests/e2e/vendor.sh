#!/usr/bin/env bash
# The three vendor functions the module exports by name, outside its function
# list: C_VendorQuery, C_VendorRequest and C_FactoryResetToken, called through
# ctypes; pkcs11-tool then sees what the factory reset left on the token.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin vendor
kr_token_ready vendor

kr_make_key vkey ec:P-256
setup openssl req -new -x509 -key vkey.pem -subj /CN=vendor -days 1 -outform DER -out cert.der
setup p11_user --write-object cert.der --type cert --id 01 --label vendorcert

check_shown "ctypes: C_VendorQuery, C_VendorRequest, C_FactoryResetToken" pyk vendor.py "$so_pin" "$user_pin"

echo "== the token after the resets, in a new run"
check_out "pkcs11-tool -L: the label given after the last reset" 'token label +: after reset$' p11 -L
check_out "  and no user PIN" 'token flags +: login required, rng, token initialized$' p11 -L
check "the new SO PIN sets a user PIN" \
    p11 --init-pin --login --login-type so --so-pin newsopin --pin "$user_pin"
check "--list-objects" p11_user --list-objects
grep -q vendorcert "$work/out" && fail "the certificate survived the factory reset" ||
    ok "the factory reset removed the certificate"

kr_end
