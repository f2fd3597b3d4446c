#include "byte_order.h"
#include "token_commands.h"

namespace kremu {

// Request: 16-bit count, then the byte 1 (the only generator the token has).
device_reply run_random_bytes(token_state& state, session_view&, std::span<const std::uint8_t> args) {
    if (args.size() != 3) return device_reply::refuse(device_status::length_invalid);
    if (args[2] != 1) return device_reply::refuse(device_status::argument_invalid);
    std::vector<std::uint8_t> out(load_le16(args, 0));
    if (!state.random.fill(out)) return device_reply::refuse(device_status::device_fault);
    return device_reply::ok(std::move(out));
}

}  // namespace kremu
