// Factory reset and token initialisation: the commands that rewrite the
// whole token. All of them refuse while a device session is open.
#include "byte_order.h"
#include "device_sessions.h"
#include "factory_state.h"
#include "pin_rules.h"
#include "token_commands.h"

namespace kremu {
namespace {

device_status may_rewrite(const token_state& state) {
    if (state.write_protected) return device_status::write_protected;
    if (!state.sessions.empty()) return device_status::state_conflict;
    return device_status::ok;
}

// An initialised token is re-initialised only with its SO PIN; a fresh one
// takes the PIN as its SO PIN.
device_reply initialise(token_state& state, std::span<const std::uint8_t> label,
                        std::span<const std::uint8_t> pin, std::span<const std::uint8_t> data) {
    if (const auto refusal = may_rewrite(state); refusal != device_status::ok)
        return device_reply::refuse(refusal);
    if (state.initialised) {
        if (const auto checked = check_pin(state.so_pin, pin); checked != device_status::ok)
            return device_reply::refuse(checked);
    } else if (!acceptable_new_pin(pin)) {
        return device_reply::refuse(device_status::argument_invalid);
    }
    const pin_slot so_pin = state.so_pin;
    reset_to_factory(state);
    state.initialised = true;
    std::copy(label.begin(), label.end(), state.label.begin());
    if (so_pin.set)
        state.so_pin = so_pin;
    else
        set_pin(state.so_pin, pin);
    state.init_data.assign(data.begin(), data.end());
    return device_reply::ok();
}

}  // namespace

// Needs the SO PIN of an initialised token, unless that PIN is locked: the
// factory reset is the way back from a locked SO PIN.
device_reply run_factory_reset(token_state& state, session_view&, std::span<const std::uint8_t> pin) {
    if (const auto refusal = may_rewrite(state); refusal != device_status::ok)
        return device_reply::refuse(refusal);
    if (state.initialised && !state.so_pin.locked()) {
        if (const auto checked = check_pin(state.so_pin, pin); checked != device_status::ok)
            return device_reply::refuse(checked);
    }
    reset_to_factory(state);
    return device_reply::ok();
}

device_reply run_init_token(token_state& state, session_view&, std::span<const std::uint8_t> args) {
    if (args.size() < label_size) return device_reply::refuse(device_status::length_invalid);
    return initialise(state, args.first(label_size), args.subspan(label_size), {});
}

device_reply run_init_token_with_data(token_state& state, session_view&,
                                      std::span<const std::uint8_t> args) {
    constexpr std::size_t fixed = label_size + 4;
    if (args.size() < fixed) return device_reply::refuse(device_status::length_invalid);
    const std::size_t pin_length = load_le16(args, label_size);
    const std::size_t data_length = load_le16(args, label_size + 2);
    if (args.size() != fixed + pin_length + data_length)
        return device_reply::refuse(device_status::length_invalid);
    return initialise(state, args.first(label_size), args.subspan(fixed, pin_length),
                      args.subspan(fixed + pin_length));
}

}  // namespace kremu
