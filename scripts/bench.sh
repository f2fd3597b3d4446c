#!/usr/bin/env bash
# Builds the release tree build-bench/ and runs every benchmark: the Google
# Benchmark programs on the in-process emulated token (bench/*.cpp), then the
# round trip of token commands through the built module under krtoken-emu.
# Prints figures only; nothing here passes or fails on a speed.
#
#   scripts/bench.sh [GOOGLE-BENCHMARK-ARGS...]   e.g. --benchmark_filter=sign
#   EMU_CALLS=500 scripts/bench.sh                calls per figure under krtoken-emu
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh

build=$top/build-bench
calls=${EMU_CALLS:-500}
# RelWithDebInfo is the project's release configuration (-O2, NDEBUG).
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_BUILD_TESTS=OFF -DKR_BUILD_BENCH=ON

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

for program in "$build"/bin/bench_*; do
    name=$(basename "$program")
    [ "$name" = bench_emu_round_trip ] && continue
    echo "=== $name"
    "$program" "$@" | tee "$logs/$name.log"
    echo
done

emu_log=$logs/zz_krtoken_emu.log
for packet in 64 512; do
    echo "=== krtoken-emu, $packet-byte packets"
    "$build/bin/krtoken-emu" --packet-size "$packet" -- \
        "$build/bin/bench_emu_round_trip" "$build/lib/libkrpkcs11.so" "$calls" |
        sed "s/^krtoken-emu round trip,/== krtoken-emu round trip ($packet-byte packets),/" | tee -a "$emu_log"
    echo
done

echo "================================ summary ================================"
# Each program ends with its own summary block, opened by a line starting "==".
for log in "$logs"/*.log; do
    sed -n '/^== /,$p' "$log"
done
