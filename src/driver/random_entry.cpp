#include "random_entry.h"

#include <algorithm>

#include "common/entry_guard.h"
#include "mechanisms/status_table.h"
#include "operation_prologue.h"
#include "token/token_link.h"

namespace kr {

CK_RV driver_generate_random(token_link* link, CK_BYTE* buffer, CK_ULONG length) {
    if (link == nullptr) return CKR_TOKEN_NOT_PRESENT;
    // No buffer is longer than PTRDIFF_MAX: such a length would be filled
    // chunk by chunk past the end of the caller's memory.
    if (length == 0 || buffer == nullptr || impossible_length(length)) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        byte_buffer chunk;
        for (CK_ULONG offset = 0; offset < length;) {
            const CK_ULONG wanted = std::min(length - offset, random_chunk_size);
            const command_status status = link->generate_random(wanted, chunk);
            if (status != command_result::ok) return status_to_rv(status);
            if (chunk.size() != wanted) return CKR_DEVICE_ERROR;
            std::copy(chunk.begin(), chunk.end(), buffer + offset);
            offset += wanted;
        }
        return CKR_OK;
    });
}

}  // namespace kr
