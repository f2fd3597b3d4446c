/*
 * Passes vendor commands straight to the token. A query's reply is handed back to the caller,
 * while a request's payload is sent and its reply discarded. Both entries bound the selector or
 * command number before contacting the token.
 */
#include "vendor_entries.h"

#include <algorithm>

#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "token/token_link.h"

namespace kr {

CK_RV driver_vendor_query(token_link* link, CK_ULONG selector, CK_BYTE* data, CK_ULONG* data_len) {
    if (data_len == nullptr) return CKR_ARGUMENTS_BAD;
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (selector > max_vendor_selector) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        byte_buffer reply;
        const command_status status = link->query(static_cast<std::uint32_t>(selector), reply);
        if (status != command_result::ok) return status_to_rv(status);
        // The capacity is saved before *data_len is overwritten with the reply size. That size is
        // written ahead of the buffer checks, so a null data pointer works as a size query and a
        // too-small buffer still learns the size it needs.
        const CK_ULONG capacity = *data_len;
        *data_len = reply.size();
        if (data == nullptr) return CKR_OK;
        if (capacity < reply.size()) return CKR_BUFFER_TOO_SMALL;
        std::copy(reply.begin(), reply.end(), data);
        return CKR_OK;
    });
}

CK_RV driver_vendor_request(token_link* link, CK_ULONG command, CK_BYTE* data, CK_ULONG data_len) {
    if (command > max_vendor_command || (data == nullptr && data_len != 0))
        return CKR_ARGUMENTS_BAD;
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        if (data_len != 0) {
            std::uint8_t* payload = link->payload_buffer(data_len);
            // A null payload buffer is reported as a bad argument, and nothing is sent.
            if (payload == nullptr) return CKR_ARGUMENTS_BAD;
            std::copy(data, data + data_len, payload);
        }
        byte_buffer reply;  // received and discarded
        const command_status status =
            link->transact(static_cast<std::uint32_t>(command), link->secure != 0, data_len, reply);
        return status_to_rv(status);
    });
}

}  // namespace kr
