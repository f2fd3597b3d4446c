#pragma once
// The token's persistent state as bytes, for krtoken-emu --state FILE:
// flags, label, serial, mode, feature values, both PINs with their retry
// counters, the extra initialisation data and the object store's own bytes.
// Sessions, channel keys and the random mode are not part of it.
#include <cstdint>
#include <span>
#include <vector>

#include "token_context.h"

namespace kremu {

std::vector<std::uint8_t> encode_token_state(const token_state& state);

// All or nothing: false, with state untouched, for bytes encode_token_state
// did not produce (wrong magic or version, truncation, surplus, bad values).
bool decode_token_state(std::span<const std::uint8_t> bytes, token_state& state);

}  // namespace kremu
