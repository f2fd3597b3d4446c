#pragma once
// The token's own sessions: opening, finding by identifier, ending.
#include <cstddef>
#include <span>

#include "token_context.h"

namespace kremu {

inline constexpr std::size_t max_device_sessions = 8;

device_session* find_session(token_state& state, std::span<const std::uint8_t> id);

// A new session with a fresh random identifier; null when the token has no
// room or no random bytes.
device_session* open_session(token_state& state);

// Logs the session out and drops its session objects.
void end_session(token_state& state, const session_id& id);
void end_all_sessions(token_state& state);

}  // namespace kremu
