#!/usr/bin/env bash
# Every test: set-up, the release build with unit, integration and end-to-end
# tests, unit and integration tests again under ASan+UBSan, then a bounded
# smoke run of every fuzz harness. Ends with one summary line.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# ctest_run NAME DIR ARGS...: runs ctest, keeps its output for the summary.
ctest_run() {
    local name=$1 dir=$2
    shift 2
    (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900 "$@") 2>&1 | tee "$logs/$name.log"
    return "${PIPESTATUS[0]}"
}

echo "== release build: unit, integration and end-to-end tests"
bash scripts/build.sh "$top/build"
ctest_run release build

echo "== ASan+UBSan build: unit and integration tests"
bash scripts/build.sh "$top/build-asan" -DKR_SANITIZE=ON -DKR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_run asan build-asan -L 'unit|integration'

echo "== fuzz smoke"
bash scripts/fuzz-smoke.sh 2>&1 | tee "$logs/fuzz.log"

passed=0
failed=0
for name in release asan; do
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$logs/$name.log" | tail -1)
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
done
line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$logs/fuzz.log" | tail -1)
passed=$((passed + $(sed -E 's/fuzz: ([0-9]+) passed.*/\1/' <<<"$line")))
failed=$((failed + $(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")))
echo
echo "all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
