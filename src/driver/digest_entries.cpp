/*
 * Runs the digest steps of an operation through its digest_context, fetched by operation_context,
 * which supplies the error when no digest operation is active. driver_digest updates and finalizes
 * in one call, while driver_digest_update and driver_digest_final split the same work across
 * calls; in both paths the length query is answered from digest_size before anything is finalized.
 */
#include "digest_entries.h"

#include "common/entry_guard.h"
#include "operation_prologue.h"

namespace kr {

CK_RV driver_digest(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                    CK_BYTE* digest, CK_ULONG* digest_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<digest_context>(link, op, operation_digest, &rv);
    if (context == nullptr) return rv;
    // Unlike driver_digest_update, this accepts empty input, with data allowed to be NULL; then
    // only finalize runs on the context.
    if (digest_len == nullptr || (data == nullptr && data_len != 0) || impossible_length(data_len))
        return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const CK_ULONG needed = context->digest_size();
        CK_RV answer = CKR_OK;
        // A call answered here returns before update, so nothing is hashed by it.
        if (answered_length_query(digest, digest_len, needed, &answer)) return answer;
        if (data_len != 0) context->update(data, data_len);
        context->finalize(digest);
        *digest_len = needed;
        return CKR_OK;
    });
}

CK_RV driver_digest_update(token_link* link, operation_record* op, CK_BYTE* part,
                           CK_ULONG part_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<digest_context>(link, op, operation_digest, &rv);
    if (context == nullptr) return rv;
    // A zero-length part is refused here, although driver_digest accepts empty data.
    if (part == nullptr || part_len == 0 || impossible_length(part_len)) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        context->update(part, part_len);
        return CKR_OK;
    });
}

CK_RV driver_digest_final(token_link* link, operation_record* op, CK_BYTE* digest,
                          CK_ULONG* digest_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<digest_context>(link, op, operation_digest, &rv);
    if (context == nullptr) return rv;
    if (digest_len == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        const CK_ULONG needed = context->digest_size();
        CK_RV answer = CKR_OK;
        if (answered_length_query(digest, digest_len, needed, &answer)) return answer;
        context->finalize(digest);
        *digest_len = needed;
        return CKR_OK;
    });
}

}  // namespace kr
