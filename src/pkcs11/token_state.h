#pragma once
// The core's record of one opened token, shared by its slot and every session
// on it through a reference count.
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

class token_link;

enum login_state : std::uint32_t {
    login_none = 0,
    login_user = 1,
    login_security_officer = 2,
};

struct token_state {
    std::uint32_t refcount = 0;  // 1 for the slot, 1 for each session
    bool write_protected = false;
    token_link* link = nullptr;  // owned; released through driver_close_token
    std::uint32_t rw_sessions = 0;
    std::uint32_t ro_sessions = 0;
    std::uint32_t login = login_none;

    std::uint32_t session_total() const { return rw_sessions + ro_sessions; }
};

// Drops one reference; the last one closes the token link and frees the state.
// A state whose count is already 0 is left alone.
void release_token_state(token_state* state);

}  // namespace kr
