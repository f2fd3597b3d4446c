/*
 * Brings a token_state to a defined point. reset_to_factory wipes what a factory reset clears and
 * ends every session before the rest of the wipe. apply_profile checks the whole profile first,
 * then resets the state and fills in the device properties and, for an initialised profile, the
 * label and PINs.
 */
#include "factory_state.h"

#include <algorithm>
#include <stdexcept>

#include "device_sessions.h"
#include "pin_rules.h"

namespace kremu {
namespace {

// A view of the text's bytes without a copy, valid only while the text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void clear_pin(pin_slot& slot) {
    slot.set = false;
    slot.value.clear();
    // tries_left is taken from max_tries, so a limit set before the reset is the one in force
    // afterwards.
    slot.tries_left = slot.max_tries;
}

}  // namespace

std::array<std::uint8_t, label_size> padded_label(std::string_view text) {
    std::array<std::uint8_t, label_size> label;
    label.fill(' ');
    // Text longer than the label is cut at label_size; apply_profile refuses such text before it
    // gets here.
    std::copy_n(text.begin(), std::min(text.size(), label.size()), label.begin());
    return label;
}

void reset_to_factory(token_state& state) {
    // Sessions are ended first, while the PINs and objects they refer to still exist.
    end_all_sessions(state);
    state.initialised = false;
    // A reset label is all zero bytes, unlike the blank padding that padded_label gives.
    state.label.fill(0);
    clear_pin(state.so_pin);
    clear_pin(state.user_pin);
    state.init_data.clear();
    // With no object store attached, there is nothing to erase.
    if (state.objects) state.objects->erase_all();
}

token_profile token_profile::ready(std::string so_pin, std::string user_pin, std::string label) {
    token_profile profile;
    profile.initialised = true;
    profile.so_pin = std::move(so_pin);
    profile.user_pin = std::move(user_pin);
    profile.label = std::move(label);
    return profile;
}

void apply_profile(token_state& state, const token_profile& profile) {
    const auto pin_ok = [](std::string_view pin) { return acceptable_new_pin(bytes_of(pin)); };
    // Every check comes before any write, so a throw leaves the state exactly as it was.
    if (profile.so_pin_tries == 0 || profile.user_pin_tries == 0)
        throw std::invalid_argument("a PIN needs at least one try");
    if (profile.label.size() > label_size) throw std::invalid_argument("label longer than 32 bytes");
    if (profile.user_pin && !profile.initialised)
        throw std::invalid_argument("a user PIN needs an initialised token");
    if (profile.initialised && !pin_ok(profile.so_pin))
        throw std::invalid_argument("SO PIN must have 4 to 256 bytes");
    if (profile.user_pin && !pin_ok(*profile.user_pin))
        throw std::invalid_argument("user PIN must have 4 to 256 bytes");

    // The retry limits are set before reset_to_factory so that clear_pin copies them into
    // tries_left.
    state.so_pin.max_tries = profile.so_pin_tries;
    state.user_pin.max_tries = profile.user_pin_tries;
    reset_to_factory(state);
    state.serial = profile.serial;
    state.write_protected = profile.write_protected;
    state.mode = profile.mode;
    state.feature_values = profile.feature_values;
    // An uninitialised profile stops here, leaving the label zeroed and both PINs unset.
    if (!profile.initialised) return;
    state.initialised = true;
    state.label = padded_label(profile.label);
    set_pin(state.so_pin, bytes_of(profile.so_pin));
    if (profile.user_pin) set_pin(state.user_pin, bytes_of(*profile.user_pin));
}

}  // namespace kremu
