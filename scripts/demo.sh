#!/usr/bin/env bash
# The module's main job: a real PKCS#11 client session against the emulated token.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh
bash scripts/build.sh "$top/build"
module="$top/build/lib/libkrpkcs11.so"

echo "== library information and slots"
pkcs11-tool --module "$module" --show-info
pkcs11-tool --module "$module" --list-slots
