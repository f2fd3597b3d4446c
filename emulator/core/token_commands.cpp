/*
 * Holds the routing table for the token's own commands, which token_commands() hands out as a
 * span. run_key_exchange passes the whole payload to the secure channel, and the channel builds
 * the reply itself.
 */
#include "token_commands.h"

#include <array>

namespace kremu {
namespace {

using enum channel_rule;
namespace code = command_code;

// Only the entries from close_session through set_pin are session-bound, so only those get args
// after the 16-byte session identifier. open_session creates a session and is not bound.
constexpr std::array<command_entry, 12> table{{
    {code::query, follows_channel, false, run_query},
    {code::key_exchange, clear_always, false, run_key_exchange},
    {code::factory_reset, secure_only, false, run_factory_reset},
    {code::init_token, secure_only, false, run_init_token},
    {code::init_token_with_data, secure_only, false, run_init_token_with_data},
    {code::open_session, secure_only, false, run_open_session},
    {code::close_session, secure_only, true, run_close_session},
    {code::login, secure_only, true, run_login},
    {code::logout, secure_only, true, run_logout},
    {code::init_pin, secure_only, true, run_init_pin},
    {code::set_pin, secure_only, true, run_set_pin},
    {code::random_bytes, secure_only, false, run_random_bytes},
}};

}  // namespace

std::span<const command_entry> token_commands() {
    return table;
}

device_reply run_key_exchange(token_state& state, session_view&, std::span<const std::uint8_t> args) {
    return state.channel.exchange(args);
}

}  // namespace kremu
