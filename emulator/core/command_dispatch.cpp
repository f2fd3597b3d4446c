/*
 * Looks up a request's command code in the token, object and key tables. It then checks the
 * encryption flag against the command's channel rule and decrypts the payload in place. For
 * session-bound commands it resolves the leading session identifier before calling the handler.
 */
#include "command_dispatch.h"

#include <array>

#include "device_sessions.h"

namespace kremu {
namespace {

// clear_always refuses encrypted frames. follows_channel wants encryption exactly when the channel
// is up. secure_only wants both.
bool channel_allows(channel_rule rule, bool channel_up, bool encrypted) {
    switch (rule) {
    case channel_rule::clear_always: return !encrypted;
    case channel_rule::follows_channel: return encrypted == channel_up;
    case channel_rule::secure_only: return channel_up && encrypted;
    }
    return false;
}

}  // namespace

const command_entry* find_command(std::uint8_t code) {
    const std::array<std::span<const command_entry>, 3> tables{token_commands(), object_commands(),
                                                               key_commands()};
    // The first match wins, searching the token, object and key tables in that order.
    for (const auto table : tables)
        for (const auto& entry : table)
            if (entry.code == code) return &entry;
    return nullptr;
}

dispatch_result dispatch_request(token_state& state, const request_header& header,
                                 std::span<std::uint8_t> payload) {
    // Refusals are also marked for an encrypted reply when an encrypted frame arrived on an up
    // channel.
    const bool secure = header.encrypted && state.channel.up();
    const auto refuse = [&](device_status status) {
        return dispatch_result{device_reply::refuse(status), secure};
    };
    const command_entry* entry = find_command(header.code);
    if (!entry) return refuse(device_status::command_unknown);
    if (!channel_allows(entry->channel, state.channel.up(), header.encrypted))
        return refuse(device_status::channel_invalid);
    // A failed transform is refused as device_fault.
    if (header.encrypted && !state.channel.transform(payload))
        return refuse(device_status::device_fault);

    session_view view;
    std::span<const std::uint8_t> args = payload;
    if (entry->session_bound) {
        if (payload.size() < session_id_size) return refuse(device_status::length_invalid);
        view.session = find_session(state, payload.first(session_id_size));
        if (!view.session) return refuse(device_status::session_invalid);
        // The handler sees only the bytes after the session identifier.
        args = args.subspan(session_id_size);
    }
    return {entry->handler(state, view, args), secure};
}

}  // namespace kremu
