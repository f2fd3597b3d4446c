#pragma once
// What every command handler of the token sees: the token's state, the
// device session a request is bound to, and the reply it produces. The PIN,
// session and query commands (token_commands) and the object and key commands
// (object_store, key_operations) are written against this one seam.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device_reply.h"
#include "random_source.h"
#include "secure_channel.h"

namespace kremu {

inline constexpr std::size_t session_id_size = 16;
using session_id = std::array<std::uint8_t, session_id_size>;

enum class login_state : std::uint8_t { none = 0, user = 1, security_officer = 2 };

// The token's own session. Login is held per device session.
struct device_session {
    session_id id{};
    std::uint32_t number = 0;  // never reused while the token is powered; tags session objects
    login_state login = login_state::none;
};

// The session a request names in its first 16 payload bytes. Null for
// commands that are not bound to a session (query, key exchange, random...).
struct session_view {
    device_session* session = nullptr;

    bool bound() const { return session != nullptr; }
    bool user_logged_in() const { return session && session->login == login_state::user; }
    bool so_logged_in() const { return session && session->login == login_state::security_officer; }
    std::uint32_t number() const { return session ? session->number : 0; }
};

// A PIN with its retry counter. Locked once tries_left reaches 0; count-low
// and final-try describe a PIN that is not locked yet.
struct pin_slot {
    bool set = false;
    std::vector<std::uint8_t> value;
    std::uint8_t max_tries = 10;
    std::uint8_t tries_left = 10;

    bool locked() const { return set && tries_left == 0; }
    bool count_low() const { return set && tries_left > 0 && tries_left < max_tries; }
    bool final_try() const { return set && tries_left == 1; }
};

// The object store's part of the token state, behind the few operations the
// rest of the token needs. object_store derives from it.
class object_space {
public:
    virtual ~object_space() = default;
    // Factory reset and token initialisation: every object goes.
    virtual void erase_all() = 0;
    // A device session ends: its session objects go.
    virtual void end_session(std::uint32_t session_number) = 0;
    // Token objects only; session objects are never saved.
    virtual std::vector<std::uint8_t> save() const = 0;
    // False (and no change) for bytes that save() did not produce.
    virtual bool load(std::span<const std::uint8_t> bytes) = 0;
};

// Defined by the object store (object_store.cpp).
std::unique_ptr<object_space> make_object_store();

inline constexpr std::size_t label_size = 32;
inline constexpr std::size_t serial_size = 8;

struct token_state {
    // Survives save_state / load_state.
    bool initialised = false;
    bool write_protected = false;
    std::array<std::uint8_t, label_size> label{};
    std::array<std::uint8_t, serial_size> serial{};
    std::uint8_t mode = 2;  // 2: the token carries the vendor hardware-feature object
    std::array<std::uint32_t, 2> feature_values{};
    pin_slot so_pin;
    pin_slot user_pin;
    std::vector<std::uint8_t> init_data;  // extra data of the last "initialise with data"
    std::unique_ptr<object_space> objects;

    // Lost at power-off.
    secure_channel channel;
    std::uint32_t link_state = 1;  // 1 ready; 2 after a link reset until both halts are cleared
    std::vector<device_session> sessions;
    std::uint32_t next_session_number = 1;
    random_source random;
};

// How a command stands to the secure channel.
enum class channel_rule : std::uint8_t {
    clear_always,     // never encrypted (key exchange)
    follows_channel,  // encrypted exactly when the channel is up (query)
    secure_only,      // needs the channel up and an encrypted request
};

// A handler gets the request payload already decrypted. For a session-bound
// command the dispatcher has checked the 16-byte session identifier (unknown:
// session_invalid; too short: length_invalid) and passes the payload AFTER it
// as args; otherwise args is the whole payload and the view is unbound.
using command_handler = device_reply (*)(token_state& state, session_view& session,
                                         std::span<const std::uint8_t> args);

struct command_entry {
    std::uint8_t code;
    channel_rule channel;
    bool session_bound;
    command_handler handler;
};

// Command tables. token_commands.cpp: 3, 5-13, 15 (the key exchange, 4, is
// the channel's own). object_store.cpp: 16-21. key_operations.cpp: 24-28.
std::span<const command_entry> token_commands();
std::span<const command_entry> object_commands();
std::span<const command_entry> key_commands();

}  // namespace kremu
