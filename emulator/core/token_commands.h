/*
 * Declares the command codes and query selectors of the token's own commands, and the handlers
 * that the table in token_commands.cpp routes those codes to.
 */
#pragma once
// Handlers of the token, session and PIN commands; the table that routes
// command codes to them is token_commands() (token_context.h).
#include "token_context.h"

namespace kremu {

namespace command_code {
// A code reaches a handler only through an entry in the table. A code with no entry here, such as
// 14, is not routed by token_commands(), and 16-21 and 24-28 belong to the object and key tables.
inline constexpr std::uint8_t query = 3;
inline constexpr std::uint8_t key_exchange = 4;
inline constexpr std::uint8_t factory_reset = 5;
inline constexpr std::uint8_t init_token = 6;
inline constexpr std::uint8_t init_token_with_data = 7;
inline constexpr std::uint8_t open_session = 8;
inline constexpr std::uint8_t close_session = 9;
inline constexpr std::uint8_t login = 10;
inline constexpr std::uint8_t logout = 11;
inline constexpr std::uint8_t init_pin = 12;
inline constexpr std::uint8_t set_pin = 13;
inline constexpr std::uint8_t random_bytes = 15;
}  // namespace command_code

namespace query_selector {
inline constexpr std::uint32_t link_state = 3;
inline constexpr std::uint32_t serial = 6;
// Selects the 108-byte record from build_status_record. Its serial text is left zero, which is why
// serial has a selector of its own.
inline constexpr std::uint32_t status_record = 16;
inline constexpr std::uint32_t feature_values = 17;
inline constexpr std::uint32_t init_data = 18;
}  // namespace query_selector

// Every handler must match command_handler exactly, because the table stores plain function
// pointers. A parameter left unnamed in a definition, like the session in run_key_exchange, is one
// that handler ignores.
device_reply run_query(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_key_exchange(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_factory_reset(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_init_token(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_init_token_with_data(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_open_session(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_close_session(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_login(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_logout(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_init_pin(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_set_pin(token_state&, session_view&, std::span<const std::uint8_t> args);
device_reply run_random_bytes(token_state&, session_view&, std::span<const std::uint8_t> args);

}  // namespace kremu
