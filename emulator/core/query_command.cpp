/*
 * Answers a device query: a 4-byte little-endian selector picks one piece of token state, which
 * comes back as the reply payload; the session is not consulted.
 */
#include <algorithm>

#include "byte_order.h"
#include "status_record.h"
#include "token_commands.h"

namespace kremu {

device_reply run_query(token_state& state, session_view&, std::span<const std::uint8_t> args) {
    if (args.size() != 4) return device_reply::refuse(device_status::length_invalid);
    std::vector<std::uint8_t> out;
    // A selector outside the five cases is refused as argument_invalid rather than answered with
    // an empty payload.
    switch (load_le32(args, 0)) {
    case query_selector::link_state:
        append_le32(out, state.link_state);
        break;
    case query_selector::serial:
        out.assign(state.serial.begin(), state.serial.end());
        break;
    case query_selector::status_record: {
        const auto record = build_status_record(state);
        out.assign(record.begin(), record.end());
        break;
    }
    // Two little-endian words, 8 bytes in all, in stored order.
    case query_selector::feature_values:
        append_le32(out, state.feature_values[0]);
        append_le32(out, state.feature_values[1]);
        break;
    case query_selector::init_data:
        out = state.init_data;
        break;
    default:
        return device_reply::refuse(device_status::argument_invalid);
    }
    return device_reply::ok(std::move(out));
}

}  // namespace kremu
