#!/usr/bin/env bash
# Helpers shared by the end-to-end scripts, which source this file:
#
#     source "$(dirname "$0")/lib.sh"
#     kr_begin my_theme          # fresh work dir and token state, cd there
#     check "what it proves" p11 --login --pin "$user_pin" --list-objects
#     kr_end                     # summary; exit status 1 after any failure
#
# Run on its own (as CTest does with every script here), it checks that the
# built module, the runner and every client the scripts drive are present,
# and that one client sees the emulated token.

kr_source=${KR_SOURCE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
kr_build=${KR_BUILD:-$kr_source/build}
module=$kr_build/lib/libkrpkcs11.so
emu=$kr_build/bin/krtoken-emu
# Debian's interpreter: the one that carries PyKCS11, whatever is on PATH.
py=/usr/bin/python3
pydir=$kr_source/tests/e2e/py
engine_so=/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so

so_pin=87654321
user_pin=123456

failures=0

kr_prerequisites() {
    local missing=0 f tool
    for f in "$module" "$emu"; do
        [ -e "$f" ] || { echo "FAIL: $f is not built" >&2; missing=1; }
    done
    for tool in pkcs11-tool p11tool openssl "$py"; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; missing=1; }
    done
    "$py" -c 'import PyKCS11' 2>/dev/null || { echo "FAIL: $py has no PyKCS11 (python3-pykcs11)" >&2; missing=1; }
    [ -e "$engine_so" ] || { echo "FAIL: $engine_so missing (libengine-pkcs11-openssl)" >&2; missing=1; }
    return $missing
}

# kr_begin NAME: checks the prerequisites, makes a fresh work directory
# (removed on exit) with its own token state file, and changes into it.
kr_begin() {
    kr_name=$1
    kr_prerequisites || exit 1
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    state=$work/token.state
    cd "$work"
    # The Python helpers import each other; keep the source tree free of caches.
    export PYTHONDONTWRITEBYTECODE=1
}

kr_end() {
    if ((failures)); then
        echo "$kr_name: $failures check(s) FAILED"
        exit 1
    fi
    echo "$kr_name: all checks passed"
}

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# on_token COMMAND...: COMMAND runs with this script's emulated token plugged in.
# Standard input is closed: a client that would prompt fails instead of hanging.
on_token() { "$emu" --state "$state" -- "$@" </dev/null; }
# p11 ARG...: pkcs11-tool on the module, under the emulated token.
p11() { on_token pkcs11-tool --module "$module" "$@"; }
# p11_user ARG...: the same, logged in as the normal user.
p11_user() { p11 --login --pin "$user_pin" "$@"; }
# pyk SCRIPT ARG...: a Python helper of py/ under the emulated token.
pyk() { local script=$1; shift; on_token "$py" "$pydir/$script" "$module" "$@"; }

# Each check runs COMMAND with its output in $work/out (shown when the check
# fails; callers may read it after a check that passed).
_run() { "$@" >"$work/out" 2>&1; }
_show() { sed 's/^/    | /' "$work/out" | head -n 40; }

# check WHAT COMMAND...: COMMAND must succeed.
check() {
    local what=$1; shift
    if _run "$@"; then ok "$what"; else fail "$what (exit status $?)"; _show; fi
}

# check_shown WHAT COMMAND...: like check; COMMAND's own lines are shown either
# way (the Python helpers print one line per check of their own).
check_shown() {
    local what=$1; shift
    if _run "$@"; then ok "$what"; sed 's/^/    /' "$work/out"
    else fail "$what (exit status $?)"; sed 's/^/    | /' "$work/out"; fi
}

# check_out WHAT REGEX COMMAND...: COMMAND must succeed and print a line matching REGEX.
check_out() {
    local what=$1 re=$2; shift 2
    local status=0
    _run "$@" || status=$?
    if [ $status -ne 0 ]; then fail "$what (exit status $status)"; _show
    elif ! grep -Eq -- "$re" "$work/out"; then fail "$what: no line matches /$re/"; _show
    else ok "$what"; fi
}

# check_fails WHAT REGEX COMMAND...: COMMAND must fail and print a line matching REGEX.
check_fails() {
    local what=$1 re=$2; shift 2
    if _run "$@"; then fail "$what: succeeded, a failure was expected"; _show
    elif ! grep -Eq -- "$re" "$work/out"; then fail "$what: no line matches /$re/"; _show
    else ok "$what"; fi
}

# check_same WHAT FILE1 FILE2: the two files hold the same bytes.
check_same() {
    local what=$1
    if cmp -s "$2" "$3"; then ok "$what"; else fail "$what: $2 and $3 differ"
        cmp "$2" "$3" 2>&1 | sed 's/^/    | /' || true; fi
}

# setup COMMAND...: a step the checks build on; its failure ends the script.
setup() {
    if ! _run "$@"; then
        echo "FAIL: set-up step failed: $*"; _show
        exit 1
    fi
}

# kr_token_ready LABEL: initialise the token and set the user PIN.
kr_token_ready() {
    setup p11 --init-token --label "$1" --so-pin "$so_pin"
    setup p11 --init-pin --login --login-type so --so-pin "$so_pin" --pin "$user_pin"
}

# kr_make_key NAME KIND: an openssl key pair NAME.pem / NAME.pub.pem in the
# work dir; KIND is rsa:BITS or ec:CURVE (P-192, P-224, P-256, P-384, P-521).
kr_make_key() {
    local name=$1 kind=$2
    case $kind in
        rsa:*) setup openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:${kind#rsa:}" -out "$name.pem" ;;
        ec:*) setup openssl genpkey -algorithm EC -pkeyopt "ec_paramgen_curve:${kind#ec:}" -out "$name.pem" ;;
        *) echo "kr_make_key: unknown kind $kind" >&2; exit 1 ;;
    esac
    setup openssl pkey -in "$name.pem" -pubout -out "$name.pub.pem"
}

# kr_import_key NAME ID: writes NAME.pem and NAME.pub.pem to the token as a
# private and a public key with CKA_ID ID and label NAME, usable to sign and
# verify, and (RSA) to decrypt and encrypt.
kr_import_key() {
    local name=$1 id=$2 usage=(--usage-sign)
    # (grep reads all of openssl's output: -q could end the pipe under pipefail.)
    if openssl pkey -in "$name.pem" -noout -text | grep '^modulus:' >/dev/null; then usage+=(--usage-decrypt); fi
    setup p11_user --write-object "$name.pem" --type privkey --id "$id" --label "$name" "${usage[@]}"
    setup p11_user --write-object "$name.pub.pem" --type pubkey --id "$id" --label "$name" "${usage[@]}"
}

# Run directly: the prerequisites and a first look at the emulated token.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    kr_begin lib
    ok "module, runner, pkcs11-tool, p11tool, openssl, PyKCS11 and the engine are present"
    check_out "pkcs11-tool under krtoken-emu lists the token's slot" 'KIRVA DADA' p11 --list-slots
    kr_end
fi
