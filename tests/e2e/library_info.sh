#!/usr/bin/env bash
# A real PKCS#11 client reads the library information through the module.
set -euo pipefail

module="${KR_BUILD:?KR_BUILD must point to the build directory}/lib/libkrpkcs11.so"
[ -f "$module" ] || { echo "missing $module" >&2; exit 1; }
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool (opensc) is not installed" >&2; exit 1; }

fail() { echo "library_info: $*" >&2; exit 1; }

# pkcs11-tool answers non-zero when it finds no slot; its text is what counts.
info=$(pkcs11-tool --module "$module" --show-info 2>&1 || true)
echo "$info"
grep -q 'Cryptoki version 2\.40' <<<"$info" || fail "Cryptoki version 2.40 missing"
grep -q 'Manufacturer *VELMO CORPORATION' <<<"$info" || fail "manufacturer missing"
grep -q 'Library *VELMO PKCS#11 library (ver 1\.4)' <<<"$info" || fail "library description or version missing"

# With no token attached the module lists no slot. An emulated token (umockdev)
# or a real one makes this check meaningless, so it runs only without either.
source_dir="${KR_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}"
vendor_id=$(sed -n 's/.*token_vendor_id = 0x\([0-9A-Fa-f]*\).*/\1/p' \
    "$source_dir/src/common/token_usb_ids.h" | tr 'A-F' 'a-f')
token_attached() {
    [ -n "${UMOCKDEV_DIR:-}" ] && return 0
    [ -n "$vendor_id" ] && grep -qsix "$vendor_id" /sys/bus/usb/devices/*/idVendor
}
if ! token_attached; then
    slots=$(pkcs11-tool --module "$module" --list-slots 2>&1 || true)
    echo "$slots"
    grep -q 'Slot 0' <<<"$slots" && fail "a slot is listed although no token is attached"
    grep -q 'No slots' <<<"$slots" || fail "pkcs11-tool did not report an empty slot list"
fi
echo "library_info: OK"
