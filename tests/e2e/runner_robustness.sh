#!/usr/bin/env bash
# krtoken-emu under the conditions a test suite creates: many clients one
# after another, a client killed with a transfer pending, clients that
# outlive the command, and the token's open and unplug faults.
set -uo pipefail

source "$(dirname "$0")/support/runner_common.sh"

# Scripts run under the runner; they see these through the environment.
export client loopback_id token_id work

# A client killed while its IN transfer is pending must not swallow the
# next client's data; then many short-lived clients in a row.
cat >"$work/dead_client.sh" <<'EOF2'
"$client" --id $loopback_id hang="$work/hanging" &
victim=$!
for _ in $(seq 1000); do [ -e "$work/hanging" ] && break; sleep 0.01; done
kill -KILL $victim
wait $victim 2>/dev/null
"$client" --id $loopback_id echo=64 in-first=10 echo=20000 || exit 1
for _ in $(seq 40); do "$client" --id $loopback_id echo=1 || exit 2; done
EOF2
expect 0 "killed client, then 41 clients in a row" "$emu" --loopback -- bash "$work/dead_client.sh"

# The command ends while a background client is mid-transfer: the runner
# tears down cleanly and still reports the command's status.
expect 3 "client outliving the command" "$emu" --loopback -- \
    sh -c "\"\$client\" --id \$loopback_id bench=100000 >/dev/null 2>&1 & sleep 0.3; exit 3"

# Open faults count opens of the device node: busy ones fail the claim,
# denied ones the open itself; the token's order is busy first.
expect 0 "busy, then access denied, then a good open" "$emu" --fault busy-opens=1 --fault denied-opens=2 -- sh -c '
    "$client" --id $token_id expect-open=LIBUSB_ERROR_BUSY &&
    "$client" --id $token_id expect-open=LIBUSB_ERROR_ACCESS &&
    "$client" --id $token_id expect-open=LIBUSB_ERROR_ACCESS &&
    "$client" --id $token_id status'
expect 0 "--fault-busy-at-open and --fault-access-denied" \
    "$emu" --fault-busy-at-open --fault-access-denied -- sh -c '
    "$client" --id $token_id expect-open=LIBUSB_ERROR_BUSY &&
    "$client" --id $token_id expect-open=LIBUSB_ERROR_ACCESS &&
    "$client" --id $token_id status'

# Unplugged at a chosen transfer: transfers fail with NO_DEVICE, the device
# leaves the bus, and later clients find nothing.
expect 0 "vanish: the client sees the device go" "$emu" --fault-vanish-at 4 -- sh -c '
    "$client" --id $token_id expect-vanish &&
    ! "$client" --id $token_id status 2>/dev/null'

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all passed"
