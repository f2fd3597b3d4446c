/*
 * Creates and destroys token objects. Every create entry forwards to one template routine. That
 * routine checks the arguments, then the link and session, then the values. It builds an object
 * record view over the template's bytes, sends it through the token link's create command, and
 * turns the returned identifier into a handle. Destroy maps a handle back to an identifier before
 * sending its command.
 */
#include "object_create_entries.h"

#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "object_handle.h"
#include "record_builder.h"
#include "token/object_record.h"
#include "token/token_link.h"

namespace kr {

namespace {

template <class Template>
CK_RV create_object(token_link* link, const Template* tmpl, CK_OBJECT_HANDLE* out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    // Argument checks come before the link test, so a bad template gives CKR_ARGUMENTS_BAD even
    // with no token; value checks wait until an open session is known.
    if (CK_RV rv = check_template_arguments(tmpl); rv != CKR_OK) return rv;
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!link->session_open) return CKR_SESSION_CLOSED;
    if (CK_RV rv = check_template_values(*tmpl); rv != CKR_OK) return rv;
    // Exceptions from building or sending are caught by guarded, which answers with the
    // CKR_FUNCTION_FAILED given here.
    return guarded(CKR_FUNCTION_FAILED, [&] {
        object_record_view record;
        // The record only views the template's bytes and static constants, so tmpl must stay alive
        // until create_object returns.
        build_record_view(*tmpl, record);
        std::uint32_t new_id = 0;
        const command_status status = link->create_object(link->session_id, record, new_id);
        if (status != command_result::ok) return status_to_rv(status);
        // An identifier beyond the handle range could collide with the
        // hardware-feature handle; the token must not hand one out.
        CK_OBJECT_HANDLE handle = 0;
        // E.g. identifier 0xFFFF becomes handle 0x10000, while 0x10000 is refused with
        // CKR_DEVICE_ERROR and *out stays unwritten.
        if (!object_id_to_handle(new_id, &handle)) return CKR_DEVICE_ERROR;
        *out = handle;
        return CKR_OK;
    });
}

}  // namespace

CK_RV driver_create_certificate(token_link* link, certificate_template* tmpl,
                                CK_OBJECT_HANDLE* out) {
    return create_object(link, tmpl, out);
}

CK_RV driver_create_rsa_public_key(token_link* link, rsa_public_key_template* tmpl,
                                   CK_OBJECT_HANDLE* out) {
    return create_object(link, tmpl, out);
}

CK_RV driver_create_rsa_private_key(token_link* link, rsa_private_key_template* tmpl,
                                    CK_OBJECT_HANDLE* out) {
    return create_object(link, tmpl, out);
}

CK_RV driver_create_ec_public_key(token_link* link, ec_public_key_template* tmpl,
                                  CK_OBJECT_HANDLE* out) {
    return create_object(link, tmpl, out);
}

CK_RV driver_create_ec_private_key(token_link* link, ec_private_key_template* tmpl,
                                   CK_OBJECT_HANDLE* out) {
    return create_object(link, tmpl, out);
}

CK_RV driver_destroy_object(token_link* link, CK_OBJECT_HANDLE object) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!link->session_open) return CKR_SESSION_CLOSED;
    std::uint32_t id = 0;
    // Handle 0, any handle above 0x10000 and the hardware-feature handle are refused before any
    // command is sent.
    if (!handle_to_object_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
    return guarded(CKR_FUNCTION_FAILED,
                   [&] { return status_to_rv(link->destroy_object(link->session_id, id)); });
}

}  // namespace kr
