/*
 * Changes the attributes of a token object. The handle is checked first. The object's header is
 * then read from the token, and the template is turned into one change set that is sent back in a
 * single modify command. Nothing is sent unless every attribute was accepted and the finished set
 * is allowed, so a refused template leaves the object as it was.
 */
#include "set_attribute_entry.h"

#include "attribute_getters.h"
#include "attribute_setters.h"
#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "object_handle.h"
#include "token/object_record.h"
#include "token/token_link.h"
#include "vendor_feature_object.h"

namespace kr {

namespace {

// Walks the template through the kind's setter; the first refusal ends it.
// A type that no setter changes is never accepted silently: it is read-only
// when objects of this kind have it, unknown otherwise.
CK_RV collect_changes(std::uint8_t kind, const CK_ATTRIBUTE* attributes, CK_ULONG attribute_count,
                      attribute_change_set& changes) {
    const attribute_setter setter = choose_attribute_setter(kind);
    for (CK_ULONG i = 0; i < attribute_count; ++i) {
        CK_RV rv = setter(&changes, &attributes[i]);
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID && object_kind_has_attribute(kind, attributes[i].type))
            rv = CKR_ATTRIBUTE_READ_ONLY;
        if (rv != CKR_OK) return rv;
    }
    // This is judged on the whole set, only after every attribute has passed its setter.
    if (change_set_is_prohibited(changes)) return CKR_ACTION_PROHIBITED;
    return CKR_OK;
}

}  // namespace

CK_RV driver_set_attribute_value(token_link* link, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE* attributes, CK_ULONG attribute_count) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // The vendor feature object has a handle but no record that can be changed. It gets
    // FUNCTION_FAILED when it exists and is treated as an unknown handle otherwise.
    if (object == hw_feature_handle)
        return vendor_feature_object_exists(link->status_record) ? CKR_FUNCTION_FAILED
                                                                 : CKR_OBJECT_HANDLE_INVALID;
    std::uint32_t id = 0;
    if (!handle_to_object_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
    if (attributes == nullptr && attribute_count != 0) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        object_info header;
        command_status status = link->get_object_info(link->session_id, id, header);
        if (status != command_result::ok) return status_to_rv(status);
        // The modifiable bit comes from the token's own header, so a locked object is refused
        // before any attribute is examined.
        if (!(header.flags & record_flag::modifiable)) return CKR_ACTION_PROHIBITED;
        attribute_change_set changes;
        if (CK_RV rv = collect_changes(header.kind, attributes, attribute_count, changes);
            rv != CKR_OK)
            return rv;
        return status_to_rv(link->modify_object(link->session_id, id, changes));
    });
}

}  // namespace kr
