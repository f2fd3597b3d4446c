#!/usr/bin/env bash
# The module's main job: a real PKCS#11 client session against the emulated
# token. pkcs11-tool drives build/lib/libkrpkcs11.so under krtoken-emu, which
# plugs in the software token; one state file carries the token from command
# to command. openssl makes the keys and checks the token's signatures.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh
bash scripts/build.sh "$top/build"
module="$top/build/lib/libkrpkcs11.so"
emu="$top/build/bin/krtoken-emu"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
state=$work/token.state
so_pin=87654321
user_pin=123456

section() { printf '\n== %s\n' "$*"; }
# token CMD...: prints the command (the module as $MODULE) and runs it with the
# emulated token plugged in; a failing command ends the demo.
token() {
    local shown=("${@/#$module/\$MODULE}")
    printf '$ %s\n' "${shown[*]}"
    "$emu" --state "$state" -- "$@" </dev/null 2>&1
}
p11() { token pkcs11-tool --module "$module" "$@"; }
# verify WHAT COMMAND...: an openssl check whose verdict is printed.
verify() {
    local what=$1; shift
    printf '$ %s\n' "$*"
    "$@" || { echo "FAILED: $what"; exit 1; }
}

echo "Module:  $module"
echo "Token:   emulated by $emu, state in $state"

section "library information"
p11 --show-info
section "slots"
p11 --list-slots
section "token information (a factory-fresh token)"
p11 --list-token-slots
section "mechanisms"
p11 --list-mechanisms

section "initialise the token, set the user PIN"
p11 --init-token --label demo --so-pin "$so_pin"
p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
p11 --list-token-slots

section "log in and draw random bytes from the token"
p11 --login --pin "$user_pin" --generate-random 32 --output-file random.bin
echo "32 random bytes: $(od -An -tx1 -v random.bin | tr -d ' \n')"

section "keys and a certificate made with openssl"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null
openssl pkey -in rsa.pem -pubout -out rsa.pub.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
openssl pkey -in ec.pem -pubout -out ec.pub.pem
openssl req -new -x509 -key rsa.pem -subj "/CN=KIRVA DADA demo" -days 365 -outform DER -out cert.der
echo "RSA-2048 key pair, P-256 key pair, self-signed certificate for CN=KIRVA DADA demo"

section "write them to the token"
login=(--login --pin "$user_pin")
p11 "${login[@]}" --write-object cert.der --type cert --id 01 --label demo-rsa
p11 "${login[@]}" --write-object rsa.pem --type privkey --id 01 --label demo-rsa --usage-sign --usage-decrypt
p11 "${login[@]}" --write-object rsa.pub.pem --type pubkey --id 01 --label demo-rsa --usage-sign --usage-decrypt
p11 "${login[@]}" --write-object ec.pem --type privkey --id 02 --label demo-ec --usage-sign
p11 "${login[@]}" --write-object ec.pub.pem --type pubkey --id 02 --label demo-ec --usage-sign

section "the token's objects"
p11 "${login[@]}" --list-objects

section "sign on the token, verify with openssl"
echo "The KIRVA DADA token signed this message." >message.txt
p11 "${login[@]}" --sign --id 01 --mechanism SHA256-RSA-PKCS --input-file message.txt --output-file rsa.sig
verify "RSA signature" openssl dgst -sha256 -verify rsa.pub.pem -signature rsa.sig message.txt
p11 "${login[@]}" --sign --id 02 --mechanism ECDSA-SHA256 --signature-format openssl \
    --input-file message.txt --output-file ec.sig
verify "ECDSA signature" openssl dgst -sha256 -verify ec.pub.pem -signature ec.sig message.txt

section "done"
echo "Both signatures made on the token verified with openssl."
