# Shared set-up of the runner checks (sourced): where the runner and its test
# client are, a work folder, the expect/fail helpers and the token's USB ids.
build=${KR_BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}
source_dir=${KR_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
emu=$build/bin/krtoken-emu
client=$build/bin/krtoken-emu-testclient
loopback_id=f055:4c42
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS DESCRIPTION COMMAND...: COMMAND must exit with STATUS.
expect() {
    local want=$1 what=$2
    shift 2
    "$@"
    local got=$?
    if [ "$got" -eq "$want" ]; then echo "ok: $what"; else fail "$what: exit status $got, expected $want"; fi
}

for f in "$emu" "$client"; do
    [ -x "$f" ] || { echo "FAIL: $f not built"; exit 1; }
done

# The ids the module looks for, from the header it shares with the emulator.
ids_header=$source_dir/src/common/token_usb_ids.h
vid=$(sed -n 's/.*token_vendor_id = 0x\([0-9A-Fa-f]*\).*/\1/p' "$ids_header")
pid=$(sed -n 's/.*token_product_id = 0x\([0-9A-Fa-f]*\).*/\1/p' "$ids_header")
token_id=$vid:$pid
