#include "token_admin_entries.h"

#include <algorithm>
#include <array>

#include "common/entry_guard.h"
#include "mechanisms/hex_decoder.h"
#include "mechanisms/status_table.h"
#include "token/token_link.h"
#include "token_info.h"

namespace kr {

namespace {

bool missing_bytes(const void* data, CK_ULONG length) { return data == nullptr && length != 0; }

bool pin_length_in_range(CK_ULONG length) {
    return length >= min_pin_length && length <= max_pin_length;
}

// After a command that changed the token, the status record is read again.
// The token has done the work by then, so a failed re-read does not make the
// call fail; the old record is marked stale instead, and the next token
// information request has to read it.
CK_RV then_refresh(token_link& link, command_status status) {
    if (status != command_result::ok) return status_to_rv(status);
    link.status_record_stale =
        link.read_status_record(link.status_record) == command_result::ok ? 0 : 1;
    return CKR_OK;
}

std::array<std::uint8_t, token_label_size> copy_label(const CK_UTF8CHAR* label) {
    std::array<std::uint8_t, token_label_size> copy{};
    std::copy(label, label + token_label_size, copy.begin());
    return copy;
}

// The link and device-session tests of the session-bound entries.
CK_RV check_session_bound(token_link* link) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!link->session_open) return CKR_SESSION_CLOSED;
    return CKR_OK;
}

CK_RV check_no_session(token_link* link) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (link->session_open) return CKR_SESSION_EXISTS;
    return CKR_OK;
}

// The request went out and a whole reply came back that answers nothing: one
// under another sequence byte, or one that does not decode. The token may or
// may not have carried the command out, and the link is still usable to ask
// again. (A reply that broke the link leaves nothing to ask with.)
bool outcome_unknown(const token_link& link, command_status status) {
    return status == command_result::malformed_reply && link.link_broken == 0;
}

// Settles the login after a login or logout whose outcome is unknown: only a
// logout that the token confirms (done, or "not logged in") lets nobody count
// as logged in. Any other answer leaves a login on the token that the module
// cannot see, so the link is given up as broken; the token's next open resets
// it and starts a device session nobody is logged in to.
bool confirm_logged_out(token_link& link) {
    command_status status = command_result::transfer_failed;
    try {
        status = link.logout(link.session_id);
    } catch (...) {
        link.mark_broken();  // an allocation failure confirms nothing either
        throw;
    }
    if (status == command_result::ok || status == command_result::not_logged_in) return true;
    link.mark_broken();
    return false;
}

}  // namespace

CK_RV driver_factory_reset(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
    if (missing_bytes(pin, pin_len)) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = check_no_session(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED,
                   [&] { return then_refresh(*link, link->factory_reset(pin, pin_len)); });
}

CK_RV driver_init_token(token_link* link, CK_UTF8CHAR* so_pin, CK_ULONG so_pin_len,
                        CK_UTF8CHAR* label) {
    if (missing_bytes(so_pin, so_pin_len) || label == nullptr) return CKR_ARGUMENTS_BAD;
    if (!pin_length_in_range(so_pin_len)) return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = check_no_session(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const auto label_copy = copy_label(label);
        return then_refresh(*link, link->init_token(so_pin, so_pin_len, label_copy.data()));
    });
}

CK_RV driver_init_token_with_data(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len,
                                  CK_UTF8CHAR* label, const char* hex_text, CK_ULONG text_len) {
    if (missing_bytes(pin, pin_len) || missing_bytes(hex_text, text_len) || label == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (!pin_length_in_range(pin_len)) return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = check_no_session(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const auto label_copy = copy_label(label);
        byte_buffer data;
        if (!hex_to_bytes(hex_text, text_len, data)) return CKR_ARGUMENTS_BAD;
        return then_refresh(*link, link->init_token_with_data(pin, pin_len, label_copy.data(),
                                                              data.data(), data.size()));
    });
}

CK_RV driver_init_pin(token_link* link, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
    if (missing_bytes(pin, pin_len)) return CKR_ARGUMENTS_BAD;
    if (!pin_length_in_range(pin_len)) return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = check_session_bound(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED,
                   [&] { return status_to_rv(link->init_pin(link->session_id, pin, pin_len)); });
}

CK_RV driver_set_pin(token_link* link, CK_UTF8CHAR* old_pin, CK_ULONG old_len, CK_UTF8CHAR* new_pin,
                     CK_ULONG new_len) {
    if (missing_bytes(old_pin, old_len) || missing_bytes(new_pin, new_len))
        return CKR_ARGUMENTS_BAD;
    if (!pin_length_in_range(old_len) || !pin_length_in_range(new_len)) return CKR_PIN_LEN_RANGE;
    if (CK_RV rv = check_session_bound(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return status_to_rv(link->set_pin(link->session_id, old_pin, old_len, new_pin, new_len));
    });
}

CK_RV driver_login(token_link* link, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
    if (missing_bytes(pin, pin_len)) return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = check_session_bound(link); rv != CKR_OK) return rv;
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_SO && user != CKU_USER) return CKR_USER_TYPE_INVALID;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const command_status status = link->login(link->session_id, user == CKU_SO, pin, pin_len);
        // The caller keeps nobody logged in after a failure, so the token must
        // not stay logged in either.
        if (outcome_unknown(*link, status)) confirm_logged_out(*link);
        return status_to_rv(status);
    });
}

CK_RV driver_logout(token_link* link, bool* login_cleared) {
    *login_cleared = false;
    if (CK_RV rv = check_session_bound(link); rv != CKR_OK) return rv;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const command_status status = link->logout(link->session_id);
        if (!outcome_unknown(*link, status)) {
            const CK_RV rv = status_to_rv(status);
            *login_cleared = rv == CKR_OK;
            return rv;
        }
        // Ask again: a token that did log out now answers "not logged in".
        // Either way nobody counts as logged in from here on: the logout is
        // confirmed, or the link is broken and the token's login goes with it.
        *login_cleared = true;
        return confirm_logged_out(*link) ? CKR_OK : CKR_DEVICE_ERROR;
    });
}

}  // namespace kr
