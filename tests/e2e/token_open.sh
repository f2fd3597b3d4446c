#!/usr/bin/env bash
# Opening the token: pkcs11-tool and PyKCS11 see one slot "KIRVA DADA", the
# token information built from the token's status record, and the module's
# 21 mechanisms; token opens that the runner makes fail answer the module's
# codes (busy 0x80000002, access denied 0x80000001, device errors).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin token_open

echo "== a factory-fresh token"
check_out "pkcs11-tool -L: one slot, KIRVA DADA" '^Slot 0 \(0x[0-9a-f]+\): KIRVA DADA$' p11 -L
[ "$(grep -c '^Slot ' "$work/out")" -eq 1 ] && ok "exactly one slot" || fail "more than one slot listed"
check_out "pkcs11-tool -T: the token is uninitialised" 'token state: +uninitialized' p11 -T
check_shown "PyKCS11: library, slot, token (flags 0x5) and mechanism information" \
    pyk token_info.py "" 0x5

# The module's 21 mechanisms as pkcs11-tool prints them, in table order.
cat >expected-mechanisms <<'EOF'
  SHA-1, digest
  SHA256, digest
  SHA384, digest
  SHA512, digest
  RSA-X-509, keySize={1024,4096}, hw, encrypt, decrypt, sign, verify
  RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt, sign, verify
  SHA1-RSA-PKCS, keySize={1024,4096}, hw, sign, verify
  SHA256-RSA-PKCS, keySize={1024,4096}, hw, sign, verify
  SHA384-RSA-PKCS, keySize={1024,4096}, hw, sign, verify
  SHA512-RSA-PKCS, keySize={1024,4096}, hw, sign, verify
  RSA-PKCS-OAEP, keySize={1024,4096}, hw, encrypt, decrypt
  RSA-PKCS-PSS, keySize={1024,4096}, hw, sign, verify
  SHA1-RSA-PKCS-PSS, keySize={1024,4096}, hw, sign, verify
  SHA256-RSA-PKCS-PSS, keySize={1024,4096}, hw, sign, verify
  SHA384-RSA-PKCS-PSS, keySize={1024,4096}, hw, sign, verify
  SHA512-RSA-PKCS-PSS, keySize={1024,4096}, hw, sign, verify
  ECDSA, keySize={192,521}, hw, sign, verify
  ECDSA-SHA1, keySize={192,521}, hw, sign, verify
  ECDSA-SHA256, keySize={192,521}, hw, sign, verify
  ECDSA-SHA384, keySize={192,521}, hw, sign, verify
  ECDSA-SHA512, keySize={192,521}, hw, sign, verify
EOF
check "pkcs11-tool -M runs" p11 -M
grep '^  ' "$work/out" >listed-mechanisms || true
check_same "pkcs11-tool -M: the 21 mechanisms, key sizes and flags" expected-mechanisms listed-mechanisms

echo "== an initialised token"
kr_token_ready "open-test"
check "pkcs11-tool -L on the initialised token" p11 -L
cp "$work/out" listing
for line in 'token label +: open-test$' 'token manufacturer +: VELMO CORPORATION$' \
    'token model +: KIRVA DADA$' 'serial num +: 4b52454d00000001$' \
    'token flags +: login required, rng, token initialized, PIN initialized$' \
    'hardware version +: 1\.2$' 'firmware version +: 3\.4$' 'pin min/max +: 4/256$'; do
    grep -Eq "$line" listing && ok "pkcs11-tool -L shows /$line/" || { fail "pkcs11-tool -L lacks /$line/"; sed 's/^/    | /' listing; }
done
check "PyKCS11: the same through C_GetTokenInfo (label, flags 0x40d)" pyk token_info.py open-test 0x40d

echo "== token opens that fail"
# Each row: runner fault options | the calls, in order, and their answers.
# A failed open clears CKF_TOKEN_PRESENT until the slot list is rebuilt;
# the next call that needs the token tries to open it again.
while IFS='|' read -r faults steps; do
    # shellcheck disable=SC2086
    if "$emu" $faults -- "$py" "$pydir/open_faults.py" "$module" $steps >"$work/out" 2>&1; then
        ok "[$faults] $steps"
    else
        fail "[$faults] $steps"; _show
    fi
done <<'EOF'
--fault-busy-at-open|info=0x80000002 present=no info=ok open=ok present=no rescan present=yes
--fault busy-opens=2|open=0x80000002 info=0x80000002 open=ok info=ok
--fault-access-denied|open=0x80000001 present=no open=ok info=ok
--fault denied-opens=2|info=0x80000001 open=0x80000001 info=ok open=ok
--fault refuse-points=9|info=ok present=yes open=ok
--fault refuse-points=10|info=CKR_DEVICE_ERROR present=no info=ok
--fault never-clear|info=CKR_DEVICE_ERROR open=CKR_DEVICE_ERROR present=no
--fault-status 3=1|open=CKR_DEVICE_ERROR present=no info=ok open=ok
--fault bad-magic:cmd=4|info=CKR_DEVICE_ERROR open=ok
--fault-vanish-at 1|info=CKR_DEVICE_ERROR open=CKR_TOKEN_NOT_PRESENT info=CKR_TOKEN_NOT_PRESENT present=no
EOF
# pkcs11-tool keeps listing the slot and reports the failed C_GetTokenInfo.
check_out "pkcs11-tool -L with the device busy reports the failed token open" \
    'C_GetTokenInfo\(\) failed' "$emu" --fault-busy-at-open -- pkcs11-tool --module "$module" -L

kr_end
