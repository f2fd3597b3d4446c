#!/usr/bin/env bash
# A client forks while one of its threads is busy inside the module: the
# children initialise and finalise without hanging, with the module's own
# locking and with the application's mutexes, and the parent keeps working.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin fork
kr_token_ready fork

for locking in os app; do
    check_shown "fork under a busy thread, $locking locking" \
        timeout 120 "$emu" --state "$state" -- "$py" -W ignore::DeprecationWarning \
        "$pydir/fork_busy.py" "$module" "$locking"
done

kr_end
