#pragma once
// Bringing the token's persistent state to a known point.
#include "token_context.h"
#include "token_options.h"

namespace kremu {

// What a factory reset leaves: not initialised, no PINs, empty label, no
// objects, no extra data. Serial, mode, feature values, retry limits and the
// write-protect switch are properties of the device and stay.
void reset_to_factory(token_state& state);

// A freshly built token holding the profile. Throws std::invalid_argument
// for a profile no token could hold (user PIN without initialisation, PINs
// outside 4..256 bytes, label longer than 32 bytes, zero tries).
void apply_profile(token_state& state, const token_profile& profile);

// The label field as the token stores it: the text, blank-padded to 32 bytes.
std::array<std::uint8_t, label_size> padded_label(std::string_view text);

}  // namespace kremu
