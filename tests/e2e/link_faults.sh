#!/usr/bin/env bash
# The link to an open token under spoiled replies, through the real libusb:
# a reply with a wrong sequence byte fails its one call and the link stays in
# step (every later call answers); a header that cannot be trusted fails the
# call and every later one on that link, until the slot list is rebuilt and
# the token opened afresh; an object record that ends before the items it
# announces is a device error. A search skips an object only when the token
# says it is gone or not visible; any other refusal of a read is the search's
# answer, never "no match". A login or logout whose reply cannot be trusted
# leaves nobody logged in on either side, and the next ones work; when the
# token does not confirm the logout that settles it, the link is given up
# like a broken one and the session can use nothing private.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kr_begin link_faults
kr_token_ready link-faults
kr_make_key rsa rsa:2048
kr_import_key rsa 01
check "the handle of the public key" pyk link_faults.py "$user_pin" session login handle=rsa
pub=$(grep -E '^[0-9]+$' "$work/out")

# Each row: runner fault options | the calls, in order, and their answers.
# Random bytes are command 15; the first reply to one is the session's first.
while IFS='|' read -r faults steps; do
    steps=${steps//PUB/$pub}
    # shellcheck disable=SC2086
    if "$emu" --state "$state" $faults -- "$py" "$pydir/link_faults.py" "$module" "$user_pin" $steps \
        </dev/null >"$work/out" 2>&1; then
        ok "[$faults] $steps"
    else
        fail "[$faults] $steps"; _show
    fi
done <<'EOF2'
--fault bad-sequence:cmd=15|session random=CKR_DEVICE_ERROR random=ok random=ok
--fault bad-sequence:cmd=15:skip=1|session random=ok random=CKR_DEVICE_ERROR random=ok random=ok random=ok
--fault bad-sequence:cmd=15:times=3|session random=CKR_DEVICE_ERROR random=CKR_DEVICE_ERROR random=CKR_DEVICE_ERROR random=ok random=ok
--fault bad-sequence:cmd=20|session login bits=PUB:CKR_DEVICE_ERROR bits=PUB:2048 random=ok
--fault bad-magic:cmd=15:skip=1|session random=ok random=CKR_DEVICE_ERROR random=CKR_DEVICE_ERROR close rescan session random=ok random=ok
--fault short-header:cmd=15:skip=1|session random=ok random=CKR_DEVICE_ERROR random=CKR_DEVICE_ERROR close rescan session random=ok random=ok
--fault short-payload:cmd=15|session random=CKR_DEVICE_ERROR random=CKR_DEVICE_ERROR close rescan session random=ok
--fault short-record|session login bits=PUB:CKR_DEVICE_ERROR bits=PUB:2048
--fault bare-record|session login bits=PUB:CKR_DEVICE_ERROR bits=PUB:2048
|session find=rsa:1
--fault status=11:cmd=20:times=0|session find=rsa:CKR_GENERAL_ERROR
--fault status=4:cmd=20:times=0|session find=rsa:CKR_GENERAL_ERROR
--fault status=21:cmd=20:times=0|session find=rsa:0
--fault status=17:cmd=20:times=0|session find=rsa:0
--fault bad-sequence:cmd=10|session login=CKR_DEVICE_ERROR state=public private=0 login state=user private=1 logout=ok state=public private=0
--fault long-reply:cmd=10|session login=CKR_DEVICE_ERROR state=public private=0 login state=user private=1 logout=ok state=public private=0
--fault bad-sequence:cmd=11|session login private=1 logout=ok state=public private=0 login state=user private=1 logout=ok
--fault long-reply:cmd=11|session login private=1 logout=ok state=public private=0 login state=user private=1 logout=ok
--fault bad-sequence:cmd=11:times=2|session login logout=CKR_DEVICE_ERROR state=public private=CKR_DEVICE_ERROR login=CKR_DEVICE_ERROR close rescan session login private=1 logout=ok
--fault status=1:cmd=11:skip=1:times=1 --fault bad-sequence:cmd=11:times=1|session login private=1 logout=CKR_DEVICE_ERROR state=public private=CKR_DEVICE_ERROR login=CKR_DEVICE_ERROR close rescan session state=public private=0 login state=user private=1 logout=ok state=public
--fault bad-sequence:cmd=10:times=1 --fault status=1:cmd=11:times=1|session login=CKR_DEVICE_ERROR state=public private=CKR_DEVICE_ERROR login=CKR_DEVICE_ERROR close rescan session state=public private=0 login state=user private=1 logout=ok state=public
--fault status=15:cmd=10|session login=CKR_PIN_INCORRECT state=public private=0 login state=user private=1
--fault status=1:cmd=11|session login logout=CKR_DEVICE_ERROR state=user private=1 logout=ok state=public
EOF2

kr_end
