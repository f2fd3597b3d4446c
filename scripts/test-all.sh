#!/usr/bin/env bash
# Every test: set-up, the release build with unit, integration and end-to-end
# tests, then unit and integration tests again under ASan+UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh
jobs=$(nproc)

bash scripts/build.sh "$top/build"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

bash scripts/build.sh "$top/build-asan" -DKR_SANITIZE=ON -DKR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$jobs" -L 'unit|integration' --timeout 900)
