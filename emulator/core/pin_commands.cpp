// Setting PINs: the SO sets the user PIN; a PIN change changes the PIN of
// whoever is logged in on the session, the user PIN when nobody is.
#include "byte_order.h"
#include "pin_rules.h"
#include "token_commands.h"

namespace kremu {

device_reply run_init_pin(token_state& state, session_view& view, std::span<const std::uint8_t> pin) {
    if (state.write_protected) return device_reply::refuse(device_status::write_protected);
    if (!view.so_logged_in()) return device_reply::refuse(device_status::not_logged_in);
    if (!acceptable_new_pin(pin)) return device_reply::refuse(device_status::argument_invalid);
    set_pin(state.user_pin, pin);
    return device_reply::ok();
}

device_reply run_set_pin(token_state& state, session_view& view, std::span<const std::uint8_t> args) {
    if (args.size() < 4) return device_reply::refuse(device_status::length_invalid);
    const std::size_t old_length = load_le16(args, 0);
    const std::size_t new_length = load_le16(args, 2);
    if (args.size() != 4 + old_length + new_length)
        return device_reply::refuse(device_status::length_invalid);
    const auto old_pin = args.subspan(4, old_length);
    const auto new_pin = args.subspan(4 + old_length);

    if (state.write_protected) return device_reply::refuse(device_status::write_protected);
    pin_slot& slot = view.so_logged_in() ? state.so_pin : state.user_pin;
    if (!slot.set) return device_reply::refuse(device_status::user_pin_not_initialised);
    // A malformed new PIN costs no try.
    if (!acceptable_new_pin(new_pin)) return device_reply::refuse(device_status::argument_invalid);
    if (const auto checked = check_pin(slot, old_pin); checked != device_status::ok)
        return device_reply::refuse(checked);
    set_pin(slot, new_pin);
    return device_reply::ok();
}

}  // namespace kremu
