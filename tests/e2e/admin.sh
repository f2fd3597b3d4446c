#!/usr/bin/env bash
# Token administration through pkcs11-tool: token and PIN initialisation,
# login, PIN changes, the PIN retry counter down to a lock and back, random
# bytes, re-initialisation, and the token's state kept from run to run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin admin

# flags_are WHAT EXPECTED: pkcs11-tool -T prints exactly these token flags.
flags_are() {
    if ! _run p11 -T; then fail "$1: pkcs11-tool -T failed"; _show; return; fi
    local got
    got=$(sed -n 's/^ *token flags *: //p' "$work/out")
    [ "$got" = "$2" ] && ok "$1: token flags '$got'" || fail "$1: token flags '$got', expected '$2'"
}
base="login required, rng, token initialized"

echo "== initialisation"
check_fails "an SO PIN of 3 characters" 'CKR_PIN_LEN_RANGE' p11 --init-token --label admin --so-pin 123
check_out "--init-token --label admin" 'Token successfully initialized' \
    p11 --init-token --label admin --so-pin "$so_pin"
flags_are "after --init-token" "$base"
check_fails "user login before the user PIN is set" 'CKR_USER_PIN_NOT_INITIALIZED' \
    p11_user --list-objects
check_fails "--init-pin with a wrong SO PIN" 'CKR_PIN_INCORRECT' \
    p11 --init-pin --login --login-type so --so-pin 00000000 --pin "$user_pin"
check_fails "--init-pin with a user PIN of 3 characters" 'CKR_PIN_LEN_RANGE' \
    p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin 123
check_out "--init-pin as SO" 'User PIN successfully initialized' \
    p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
flags_are "after --init-pin" "$base, PIN initialized"
check "--login --pin ... --list-objects" p11_user --list-objects
check_fails "a wrong user PIN" 'C_Login failed: rv = CKR_PIN_INCORRECT' \
    p11 --login --pin 999999 --list-objects

echo "== the state file carries the token from run to run"
check_out "a new run with the same --state finds the label" 'token label +: admin$' p11 -L
check_out "a run without --state gets a factory-fresh token" 'token state: +uninitialized' \
    "$emu" -- pkcs11-tool --module "$module" -L

echo "== PIN changes"
new_pin=24681357
check_out "--change-pin of the user PIN" 'PIN successfully changed' \
    p11 --login --pin "$user_pin" --change-pin --new-pin "$new_pin"
check_fails "the old user PIN no longer logs in" 'CKR_PIN_INCORRECT' p11 --login --pin "$user_pin" --list-objects
check "the new user PIN logs in" p11 --login --pin "$new_pin" --list-objects
check_fails "--change-pin to a PIN of 3 characters" 'CKR_PIN_LEN_RANGE' \
    p11 --login --pin "$new_pin" --change-pin --new-pin 123
check_out "--change-pin back without a login (C_SetPIN in a public session)" 'PIN successfully changed' \
    p11 --change-pin --pin "$new_pin" --new-pin "$user_pin"
check "the user PIN logs in again" p11_user --list-objects
new_so=13572468
check_out "--change-pin of the SO PIN" 'PIN successfully changed' \
    p11 --login --login-type so --so-pin "$so_pin" --change-pin --new-pin "$new_so"
check_fails "the old SO PIN is refused" 'CKR_PIN_INCORRECT' \
    p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
check "the new SO PIN works" p11 --init-pin --login --login-type so --so-pin "$new_so" --pin "$user_pin"
so_pin=$new_so

echo "== retry counter: 10 tries, a lock, and the SO's reset of the user PIN"
check_fails "wrong user PIN, try 1" 'CKR_PIN_INCORRECT' p11 --login --pin 000000 --list-objects
flags_are "one wrong PIN" "$base, user PIN count low, PIN initialized"
check "the right PIN" p11_user --list-objects
flags_are "the right PIN restores every try" "$base, PIN initialized"
for try in 1 2 3 4 5 6 7 8 9; do
    _run p11 --login --pin 000000 --list-objects || true
    grep -q CKR_PIN_INCORRECT "$work/out" || { fail "wrong user PIN, try $try: no CKR_PIN_INCORRECT"; _show; }
done
ok "wrong user PIN, tries 1 to 9: CKR_PIN_INCORRECT"
flags_are "one try left" "$base, user PIN count low, final user PIN try, PIN initialized"
check_fails "try 10, the one that locks, still answers CKR_PIN_INCORRECT" 'CKR_PIN_INCORRECT' \
    p11 --login --pin 000000 --list-objects
flags_are "after 10 wrong PINs" "$base, PIN initialized, user PIN locked"
check_fails "a locked PIN: even the right one is refused" 'CKR_PIN_LOCKED' p11_user --list-objects
check "the SO sets a new user PIN" p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
flags_are "after the SO's --init-pin" "$base, PIN initialized"
check "the user logs in again" p11_user --list-objects

echo "== random bytes"
check "--generate-random 100000 (logged in)" p11_user --generate-random 100000 -o random1
size=$(stat -c %s random1)
[ "$size" -eq 100000 ] && ok "exactly 100000 bytes" || fail "$size bytes, expected 100000"
check "--generate-random 100000 without a login" p11 --generate-random 100000 -o random2
size=$(stat -c %s random2)
[ "$size" -eq 100000 ] && ok "exactly 100000 bytes without a login" || fail "$size bytes without a login"
! cmp -s random1 random2 && ok "two draws differ" || fail "two draws gave the same bytes"
# Random bytes use all 256 values and do not compress.
values=$(od -An -v -tu1 random1 | tr -s ' ' '\n' | sed '/^$/d' | sort -u | wc -l)
packed=$(gzip -9c random1 | wc -c)
[ "$values" -eq 256 ] && [ "$packed" -gt 99000 ] && ok "the bytes look random ($values values, gzip: $packed bytes)" ||
    fail "the bytes do not look random ($values values, gzip: $packed bytes)"
check "--generate-random 1" p11 --generate-random 1 -o random3
[ "$(stat -c %s random3)" -eq 1 ] && ok "exactly 1 byte" || fail "$(stat -c %s random3) bytes, expected 1"
for draw in 7:a 7:b 8:c; do
    setup "$emu" --state "$state" --deterministic-random "${draw%:*}" -- \
        pkcs11-tool --module "$module" --generate-random 20000 -o "seeded-${draw#*:}"
done
check_same "--deterministic-random 7 twice: the same 20000 bytes" seeded-a seeded-b
! cmp -s seeded-a seeded-c && ok "seed 8 gives other bytes than seed 7" || fail "seeds 7 and 8 gave the same bytes"

echo "== re-initialisation"
kr_make_key certkey ec:P-256
setup openssl req -new -x509 -key certkey.pem -subj /CN=admin -days 1 -outform DER -out cert.der
setup p11_user --write-object cert.der --type cert --id 01 --label admincert
check_out "an object on the token" 'label: +admincert' p11_user --list-objects
check_fails "--init-token with a wrong SO PIN" 'CKR_PIN_INCORRECT' \
    p11 --init-token --label other --so-pin 00000000
check_out "--init-token with the SO PIN" 'Token successfully initialized' \
    p11 --init-token --label relabelled --so-pin "$so_pin"
check_out "the new label is there" 'token label +: relabelled$' p11 -L
flags_are "re-initialised: the user PIN is gone" "$base"
check "the SO sets the user PIN again" p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
check "list the objects" p11_user --list-objects
grep -q 'admincert' "$work/out" && fail "the certificate survived re-initialisation" ||
    ok "re-initialisation removed the objects"

kr_end
