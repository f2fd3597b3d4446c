#pragma once
// Faults the emulated token can be told to commit, from tests directly or
// from the runner's --fault options (parse_fault). The plan is consumed as
// the token runs: skip and times count down.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_reply.h"

namespace kremu {

enum class reply_fault : std::uint8_t {
    none,
    fail,           // the IN transfer that would carry the reply fails (EIO); the reply is lost
    drop,           // no reply at all: the host's read finds nothing (times out)
    bad_magic,      // reply magic "KRVX"
    bad_sequence,   // reply sequence byte one above the request's
    short_header,   // only the first 5 header bytes, as a transfer of its own
    short_payload,  // the header announces one byte more than follows
    long_reply,     // one zero byte appended to the payload the command produced
    short_reply,    // the payload's last byte cut off (nothing to cut from an empty one)
    short_record,   // read-object replies only: the last item cut off, the count kept
    bare_record,    // read-object replies only: every item cut off, the count kept
    status,         // the command is not run; the reply carries the chosen status
};

struct reply_fault_rule {
    reply_fault kind = reply_fault::none;
    std::optional<std::uint8_t> command;  // every command when empty
    std::uint32_t skip = 0;               // matching replies that pass untouched first
    std::uint32_t times = 1;              // replies spoiled after those; 0: every one
    device_status status = device_status::device_fault;  // for reply_fault::status
    bool used_up = false;
};

struct fault_plan {
    std::vector<reply_fault_rule> replies;
    // The next N key exchanges are answered with a token point off the curve.
    std::uint32_t refused_key_exchange_points = 0;
    // Link reset (class request 0xFF): the endpoints are not halted / a
    // cleared halt stays set.
    bool never_halt = false;
    bool never_clear = false;
    // The Nth USB transfer (bulk or control, counted from 1) and everything
    // after it find the device gone. 0: never.
    std::uint64_t vanish_at_transfer = 0;
    // Honoured by the adapters: the next N opens are refused.
    std::uint32_t busy_opens = 0;
    std::uint32_t denied_opens = 0;

    // The fault for the next reply to this command, used up by the call.
    reply_fault_rule take_reply_fault(std::uint8_t command);
};

// Applies a record fault to the payload of a read-object reply: drops its
// last item (short_record) or all of them (bare_record) and keeps the count
// byte. Any other fault, a record without items or a payload that is not a
// whole record is left as it is.
void cut_record_items(reply_fault kind, std::vector<std::uint8_t>& payload);

// Adds one fault given as text to the plan; on a malformed text returns false
// and says why in error. Forms (N decimal or 0x-hex):
//   KIND[:cmd=N][:skip=N][:times=N]   KIND = fail, drop, bad-magic, bad-sequence,
//                                     short-header, short-payload, long-reply, short-reply,
//                                     short-record, bare-record
//   status=N[:cmd=N][:skip=N][:times=N]
//   refuse-points=N   never-halt   never-clear   vanish-at=N   busy-opens=N   denied-opens=N
bool parse_fault(std::string_view text, fault_plan& plan, std::string& error);

}  // namespace kremu
