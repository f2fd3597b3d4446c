/*
 * Keeps the token's list of device sessions. open_session adds one with a fresh random identifier,
 * and find_session looks one up by identifier. end_session removes one after telling the object
 * store, if there is one, which session number ended.
 */
#include "device_sessions.h"

#include <algorithm>

#include <openssl/rand.h>

namespace kremu {

device_session* find_session(token_state& state, std::span<const std::uint8_t> id) {
    if (id.size() != session_id_size) return nullptr;
    const auto it = std::find_if(state.sessions.begin(), state.sessions.end(), [&](const auto& s) {
        return std::equal(s.id.begin(), s.id.end(), id.begin());
    });
    return it == state.sessions.end() ? nullptr : &*it;
}

device_session* open_session(token_state& state) {
    // Returns null at max_device_sessions, and also when RAND_bytes fails.
    if (state.sessions.size() >= max_device_sessions) return nullptr;
    device_session session;
    // Identifiers come from the system generator, never from the scripted
    // stream, so that opening a session does not eat bytes a test scripted.
    do {
        if (RAND_bytes(session.id.data(), static_cast<int>(session.id.size())) != 1) return nullptr;
    } while (find_session(state, session.id) != nullptr);
    // Numbers rise by one per open; the object store is told about a session by this number.
    session.number = state.next_session_number++;
    state.sessions.push_back(session);
    return &state.sessions.back();
}

void end_session(token_state& state, const session_id& id) {
    const auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                                 [&](const auto& s) { return s.id == id; });
    if (it == state.sessions.end()) return;
    // The objects are told before the session is erased.
    if (state.objects) state.objects->end_session(it->number);
    state.sessions.erase(it);
}

void end_all_sessions(token_state& state) {
    while (!state.sessions.empty()) end_session(state, state.sessions.front().id);
}

}  // namespace kremu
