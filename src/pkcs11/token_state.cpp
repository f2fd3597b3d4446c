/*
 * Drops one token_state reference; only the last one closes the driver link and deletes the state.
 */
#include "token_state.h"

#include "driver_access.h"

namespace kr {

void release_token_state(token_state* state) {
    if (state == nullptr || state->refcount == 0) return;
    if (state->refcount > 1) {
        --state->refcount;
        return;
    }
    if (state->link != nullptr) {
        driver().driver_close_token(state->link);
        state->link = nullptr;
    }
    state->refcount = 0;
    delete state;
}

}  // namespace kr
