#!/usr/bin/env bash
# Fuzz smoke: builds the clang fuzz tree build-fuzz/ (libFuzzer with ASan and
# UBSan) and runs every harness for a bounded time, several at once. Each
# harness first replays its seed corpus (fuzz/corpus/<harness>/) and its
# regression inputs (fuzz/regressions/<harness>/). Fails on any crash,
# sanitizer report, broken invariant, timeout or memory blow-up; the input
# that caused it is left in build-fuzz/fuzz/artifacts/.
#
#   scripts/fuzz-smoke.sh [HARNESS...]     default: every fuzz/*.cpp
#   FUZZ_SECONDS=20 FUZZ_JOBS=4            time per harness, harnesses at once
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh

build=$top/build-fuzz
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

CC=clang CXX=clang++ bash scripts/build.sh "$build" -DKR_BUILD_FUZZ=ON -DKR_BUILD_TESTS=OFF -DKR_BUILD_BENCH=OFF

if (($#)); then
    harnesses=("$@")
else
    harnesses=()
    for src in fuzz/*.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
fi

work=$build/fuzz/smoke
artifacts=$build/fuzz/artifacts
rm -rf "$work"
mkdir -p "$work" "$artifacts"

# run_one NAME: one harness, its output in $work/NAME.log, its verdict in $work/NAME.rc.
run_one() {
    local name=$1 seeds=()
    for dir in corpus regressions; do
        [ -d "fuzz/$dir/$name" ] && seeds+=("fuzz/$dir/$name")
    done
    mkdir -p "$work/$name.corpus"
    local rc=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$work/$name.corpus" "${seeds[@]}" >"$work/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$name.rc"
}
export -f run_one
export build work artifacts seconds

echo "fuzz smoke: ${#harnesses[@]} harnesses, ${seconds}s each, $jobs at a time"
printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

passed=0
failed=0
printf '%-28s %12s %8s %8s  %s\n' harness runs cov corpus result
for name in "${harnesses[@]}"; do
    log=$work/$name.log
    rc=$(cat "$work/$name.rc" 2>/dev/null || echo 99)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    corp=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    if [ "$rc" -eq 0 ]; then
        result=ok
        passed=$((passed + 1))
    else
        result="FAILED (exit $rc)"
        failed=$((failed + 1))
    fi
    printf '%-28s %12s %8s %8s  %s\n' "$name" "${runs:--}" "${cov:--}" "${corp:--}" "$result"
done
for name in "${harnesses[@]}"; do
    if [ "$(cat "$work/$name.rc" 2>/dev/null || echo 99)" -ne 0 ]; then
        echo
        echo "=== $name: last lines of $work/$name.log"
        grep -vE '^#[0-9]+ +(NEW|REDUCE|pulse|RELOAD)' "$work/$name.log" | tail -40
    fi
done
echo
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
