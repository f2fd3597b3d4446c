#!/usr/bin/env bash
# The shared module exports the five entry points and nothing else.
set -euo pipefail

module="${KR_BUILD:?KR_BUILD must point to the build directory}/lib/libkrpkcs11.so"
[ -f "$module" ] || { echo "missing $module" >&2; exit 1; }

actual=$(nm -D --defined-only "$module" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort)
expected=$(printf '%s\n' C_FactoryResetToken C_GetFunctionList C_Initialize C_VendorQuery \
    C_VendorRequest | sort)

if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the five entry points:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    exit 1
fi

# Belt and braces: nothing of the cryptographic library leaks out.
if nm -D --defined-only "$module" | grep -q 'CryptoPP'; then
    echo "Crypto++ symbols are exported" >&2
    exit 1
fi
echo "exports: OK"
