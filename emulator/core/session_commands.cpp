// Device sessions and login. Login belongs to one device session.
#include "device_sessions.h"
#include "pin_rules.h"
#include "token_commands.h"

namespace kremu {

device_reply run_open_session(token_state& state, session_view&, std::span<const std::uint8_t> args) {
    // Takes no arguments; any payload is refused as length_invalid.
    if (!args.empty()) return device_reply::refuse(device_status::length_invalid);
    // Refused before anything opens when the token already holds max_device_sessions.
    if (state.sessions.size() >= max_device_sessions)
        return device_reply::refuse(device_status::session_limit);
    const device_session* session = open_session(state);
    if (!session) return device_reply::refuse(device_status::device_fault);
    // The reply payload is the new session's id bytes.
    return device_reply::ok({session->id.begin(), session->id.end()});
}

device_reply run_close_session(token_state& state, session_view& view,
                               std::span<const std::uint8_t> args) {
    if (!args.empty()) return device_reply::refuse(device_status::length_invalid);
    // Ends the session the command arrived on, together with its login, and clears view.session so
    // the caller holds no stale pointer.
    end_session(state, view.session->id);
    view.session = nullptr;
    return device_reply::ok();
}

device_reply run_login(token_state& state, session_view& view, std::span<const std::uint8_t> args) {
    if (args.empty()) return device_reply::refuse(device_status::length_invalid);
    // args[0] is the user type, cast straight to login_state; anything but user or
    // security_officer is refused before any PIN is looked at.
    const auto user = static_cast<login_state>(args[0]);
    const auto pin = args.subspan(1);
    if (user != login_state::user && user != login_state::security_officer)
        return device_reply::refuse(device_status::user_type_invalid);
    // Any login already on this session, even as the other user, blocks a second one until logout.
    if (view.session->login != login_state::none)
        return device_reply::refuse(device_status::state_conflict);

    // Starts at the SO slot and switches to the user slot only for a user login.
    pin_slot* slot = &state.so_pin;
    if (user == login_state::security_officer) {
        // An SO login needs an initialised token and a user login needs a set user PIN; neither
        // refusal spends a PIN try.
        if (!state.initialised) return device_reply::refuse(device_status::token_not_initialised);
    } else {
        if (!state.user_pin.set) return device_reply::refuse(device_status::user_pin_not_initialised);
        slot = &state.user_pin;
    }
    // A wrong PIN spends a try in the chosen slot, and the session stays logged out.
    if (const auto checked = check_pin(*slot, pin); checked != device_status::ok)
        return device_reply::refuse(checked);
    // Only the session the command came on gains the login.
    view.session->login = user;
    return device_reply::ok();
}

device_reply run_logout(token_state&, session_view& view, std::span<const std::uint8_t> args) {
    if (!args.empty()) return device_reply::refuse(device_status::length_invalid);
    if (view.session->login == login_state::none)
        return device_reply::refuse(device_status::not_logged_in);
    view.session->login = login_state::none;
    return device_reply::ok();
}

}  // namespace kremu
