/*
 * Opens and closes the token's device session kept on the token_link, whose session_open flag
 * makes opening a no-op while a session is already open.
 */
#include "device_session_entries.h"

#include "mechanisms/status_table.h"
#include "token/token_link.h"

namespace kr {

CK_RV driver_open_device_session(token_link* link) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (link->session_open) return CKR_OK;
    try {
        // The id buffer is zeroed before open_device_session fills it.
        link->session_id.fill(0);
        const command_status status = link->open_device_session(link->session_id);
        // A token that cannot be reached is not an absent token.
        if (is_device_failure(status)) return CKR_DEVICE_ERROR;
        if (status != command_result::ok) return CKR_TOKEN_NOT_PRESENT;
    } catch (...) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    link->session_open = 1;
    return CKR_OK;
}

void driver_close_device_session(token_link* link) {
    if (link == nullptr || !link->session_open) return;
    try {
        (void)link->close_device_session(link->session_id);
    } catch (...) {
    }
    // Cleared even when the close throws, so a later open starts a new session.
    link->session_open = 0;
}

}  // namespace kr
