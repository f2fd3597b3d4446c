#include "object_read_entries.h"

#include "attribute_getters.h"
#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "object_handle.h"
#include "record_flag_conversion.h"
#include "token/object_record.h"
#include "token/token_link.h"
#include "vendor_feature_object.h"

namespace kr {

namespace {

CK_RV get_feature_object_attributes(token_link& link, CK_ATTRIBUTE* attributes,
                                    CK_ULONG attribute_count) {
    if (!vendor_feature_object_exists(link.status_record)) return CKR_OBJECT_HANDLE_INVALID;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (link.query_hw_feature_values(first, second) != command_result::ok) return CKR_DEVICE_ERROR;
    return get_vendor_feature_attributes(first, second, attributes, attribute_count);
}

// A refusal by the token, as opposed to a failure of the link or the device.
bool refused_by_device(command_status status) {
    return status != command_result::ok && !is_device_failure(status);
}

}  // namespace

CK_RV driver_get_attribute_value(token_link* link, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE* attributes, CK_ULONG attribute_count) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!link->session_open) return CKR_SESSION_CLOSED;
    if (attributes == nullptr && attribute_count != 0) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        if (object == hw_feature_handle)
            return get_feature_object_attributes(*link, attributes, attribute_count);
        std::uint32_t id = 0;
        if (!handle_to_object_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
        // Only the items the template needs: a search reads every listed
        // object, and a certificate's value is most of its record.
        const std::vector<std::uint8_t> tags = items_needed(attributes, attribute_count);
        object_record record;
        command_status status =
            link->read_object(link->session_id, id, tags.data(), tags.size(), record);
        // What the device does with a tag list naming items the object lacks
        // is its own affair; if it refuses the list, the whole record (empty
        // list) is what it always serves.
        if (refused_by_device(status))
            status = link->read_object(link->session_id, id, nullptr, 0, record);
        if (status != command_result::ok) return status_to_rv(status);
        return apply_attribute_getter(choose_attribute_getter(record), record, attributes,
                                      attribute_count);
    });
}

CK_RV driver_list_objects(token_link* link, std::vector<CK_OBJECT_HANDLE>* out,
                          int want_hw_feature) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    out->clear();
    return guarded(CKR_FUNCTION_FAILED, [&] {
        std::vector<std::uint32_t> identifiers;
        const command_status status = link->list_objects(link->session_id, identifiers);
        if (status != command_result::ok) return status_to_rv(status);
        std::vector<CK_OBJECT_HANDLE> handles;
        handles.reserve(identifiers.size() + 1);
        for (std::uint32_t id : identifiers) {
            // An identifier outside the handle range cannot be named; it is
            // left out rather than turned into a colliding handle.
            CK_OBJECT_HANDLE handle = 0;
            if (object_id_to_handle(id, &handle)) handles.push_back(handle);
        }
        if (want_hw_feature && vendor_feature_object_exists(link->status_record))
            handles.push_back(hw_feature_handle);
        out->swap(handles);
        return CKR_OK;
    });
}

CK_RV driver_get_object_flags(token_link* link, CK_OBJECT_HANDLE object,
                              unsigned long long* flags) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (flags == nullptr) return CKR_ARGUMENTS_BAD;
    if (object == hw_feature_handle) {
        if (!vendor_feature_object_exists(link->status_record)) return CKR_OBJECT_HANDLE_INVALID;
        *flags = 0;
        return CKR_OK;
    }
    std::uint32_t id = 0;
    if (!handle_to_object_id(object, &id)) return CKR_OBJECT_HANDLE_INVALID;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        object_info info;
        const command_status status = link->get_object_info(link->session_id, id, info);
        if (status != command_result::ok) return status_to_rv(status);
        *flags = object_flags_from_record_flags(info.flags);
        return CKR_OK;
    });
}

}  // namespace kr
