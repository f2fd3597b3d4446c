#!/usr/bin/env bash
# krtoken-emu end to end: a plain libusb client finds the emulated device,
# moves data through it, and the runner passes exit statuses, signals and
# the token's state file through. Prints the round-trip time of one 64-byte
# bulk OUT + IN; never judges it.
set -uo pipefail

source "$(dirname "$0")/support/runner_common.sh"

# --- transfers: packet boundaries, zero-length packets, halts, timeouts ---
while read -r packet steps; do
    expect 0 "loopback, $packet-byte packets: $steps" \
        "$emu" --loopback --packet-size "$packet" -- "$client" --id $loopback_id $steps
done <<EOF2
64 echo=0 echo=1 echo=63 echo=64 echo=65 echo=128 echo=20000 echo-exact=64 echo-exact=128 in-first=100 in-first=64 timeout echo=64 halt echo=64
512 echo=0 echo=511 echo=512 echo=513 echo=1024 echo=20000 echo-exact=512 in-first=512
EOF2
expect 0 "token (ids $token_id): GET_STATUS, link reset request, CLEAR_HALT" \
    "$emu" -- "$client" --id "$token_id" status link-reset status
expect 0 "token at 512-byte packets" "$emu" --packet-size 512 -- "$client" --id "$token_id" link-reset status
expect 1 "no device without the runner" "$client" --id "$token_id" status 2>/dev/null

# --- exit status and signals ---
expect 7 "exit status passed through" "$emu" --loopback -- sh -c 'exit 7'
expect 143 "death by SIGTERM as 128+15" "$emu" --loopback -- sh -c 'kill -TERM $$'
expect 127 "command not found" "$emu" --loopback -- "$work/no-such-command" 2>/dev/null
expect 125 "unknown option" "$emu" --no-such-option -- true 2>/dev/null

# SIGTERM sent to the runner reaches the command, which decides the status.
"$emu" --loopback -- sh -c "trap 'exit 42' TERM; touch '$work/started'; while :; do sleep 0.05; done" &
runner=$!
for _ in $(seq 1000); do [ -e "$work/started" ] && break; sleep 0.01; done
kill -TERM $runner
wait $runner
status=$?
[ $status -eq 42 ] && echo "ok: SIGTERM forwarded" || fail "SIGTERM forwarded: exit status $status, expected 42"

# --- the token's state file ---
state=$work/token.state
expect 0 "run with a state file that does not exist yet" "$emu" --state "$state" -- true
[ -s "$state" ] && echo "ok: state file written" || fail "state file not written"
# What one command does to the token, the next one finds: a label set
# through the module (when it is built) is there in the next run.
module=$build/lib/libkrpkcs11.so
if [ -e "$module" ] && command -v pkcs11-tool >/dev/null; then
    expect 0 "token initialised through the module" "$emu" --state "$state" -- \
        pkcs11-tool --module "$module" --init-token --label runner-state --so-pin 12345678 >/dev/null 2>&1
    "$emu" --state "$state" -- pkcs11-tool --module "$module" -L 2>/dev/null | grep -q "label *: runner-state" &&
        echo "ok: the next run finds the label" || fail "label lost between runs"
else
    echo "skip: state across runs (no $module or pkcs11-tool)"
fi
echo "not a token" >"$work/bad.state"
expect 125 "a file that holds no token state is refused" "$emu" --state "$work/bad.state" -- true 2>/dev/null
grep -q "not a token" "$work/bad.state" && echo "ok: refused state file left alone" || fail "refused state file overwritten"

# --- speed: printed, not judged ---
"$emu" --loopback -- "$client" --id $loopback_id bench=1000 || fail "benchmark run"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
