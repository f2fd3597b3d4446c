/*
 * Runs the data steps of PKCS#11 signing and verifying on the operation context that
 * operation_context() finds for the record. Each entry first fetches the context of the matching
 * kind. It then checks lengths before pointers, and data before signature, and runs the token work
 * inside guarded() with CKR_FUNCTION_FAILED as its fallback result. One-shot calls feed all their
 * data through update() and then finish, the same path the multi-part calls take. A length query
 * returns before any data reaches the context.
 */
#include "signature_entries.h"

#include "common/entry_guard.h"
#include "operation_prologue.h"

namespace kr {

namespace {

// Signs what the context holds and copies the signature out. The caller's
// buffer is known to hold `capacity` bytes, at least signature_length(); a
// token signature longer than that is a device fault, never an overrun.
CK_RV finish_signature(signer_context* context, CK_BYTE* signature, CK_ULONG* signature_len) {
    // The caller's size is read before signing because *signature_len is overwritten only on
    // success; on a device error it keeps its old value.
    const CK_ULONG capacity = *signature_len;
    if (CK_RV rv = context->sign(); rv != CKR_OK) return rv;
    const std::size_t produced = context->produced_length();
    // Example: with a capacity of 64 and a 72-byte result, CKR_DEVICE_ERROR is returned and
    // nothing is copied.
    if (produced > capacity) return CKR_DEVICE_ERROR;
    context->copy_signature(signature);
    *signature_len = produced;
    return CKR_OK;
}

// One part of a multi-part sign or verify: both check and feed it alike.
template <class Context>
CK_RV add_part(token_link* link, operation_record* op, std::uint32_t kind, CK_BYTE* part,
               CK_ULONG part_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<Context>(link, op, kind, &rv);
    if (context == nullptr) return rv;
    // The length is tested before the pointer, so an empty part is DATA_LEN_RANGE even when the
    // pointer is null. Only a null pointer with a non-zero length is DATA_INVALID.
    if (part_len == 0) return CKR_DATA_LEN_RANGE;
    if (part == nullptr) return CKR_DATA_INVALID;
    if (impossible_length(part_len)) return CKR_DATA_LEN_RANGE;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        // This is checked on every part, so a mechanism that signs only in one shot refuses the
        // very first update.
        if (!context->supports_multi_part()) return CKR_FUNCTION_FAILED;
        // A part that takes the data past what the mechanism can take is refused.
        return context->update(part, part_len);
    });
}

}  // namespace

CK_RV driver_sign(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                  CK_BYTE* signature, CK_ULONG* signature_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<signer_context>(link, op, operation_sign, &rv);
    if (context == nullptr) return rv;
    if (data_len == 0) return CKR_DATA_LEN_RANGE;
    if (data == nullptr) return CKR_DATA_INVALID;
    if (signature_len == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        // impossible_length() comes first, so accepts_data_length() is asked only about lengths
        // that pass it.
        if (impossible_length(data_len) || !context->accepts_data_length(data_len))
            return CKR_DATA_LEN_RANGE;
        CK_RV answer = CKR_OK;
        // When answered_length_query() settles the call, answer holds its result and no data has
        // been fed yet, so the context is still ready for a second call with a buffer.
        if (answered_length_query(signature, signature_len, context->signature_length(), &answer))
            return answer;
        (void)context->update(data, data_len);  // accepts_data_length() has ruled out a refusal
        return finish_signature(context, signature, signature_len);
    });
}

CK_RV driver_sign_update(token_link* link, operation_record* op, CK_BYTE* part, CK_ULONG part_len) {
    return add_part<signer_context>(link, op, operation_sign, part, part_len);
}

CK_RV driver_sign_final(token_link* link, operation_record* op, CK_BYTE* signature,
                        CK_ULONG* signature_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<signer_context>(link, op, operation_sign, &rv);
    if (context == nullptr) return rv;
    if (signature_len == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        CK_RV answer = CKR_OK;
        if (answered_length_query(signature, signature_len, context->signature_length(), &answer))
            return answer;
        return finish_signature(context, signature, signature_len);
    });
}

CK_RV driver_verify(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                    CK_BYTE* signature, CK_ULONG signature_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<verifier_context>(link, op, operation_verify, &rv);
    if (context == nullptr) return rv;
    if (data_len == 0) return CKR_DATA_LEN_RANGE;
    if (data == nullptr) return CKR_DATA_INVALID;
    // The signature checks follow the data checks, so a call with empty data and an empty
    // signature reports DATA_LEN_RANGE.
    if (signature_len == 0) return CKR_SIGNATURE_LEN_RANGE;
    if (signature == nullptr) return CKR_SIGNATURE_INVALID;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        if (impossible_length(data_len) || !context->accepts_data_length(data_len))
            return CKR_DATA_LEN_RANGE;
        // The signature length is judged before any data is fed, so a wrong length costs no
        // update.
        if (!context->accepts_signature_length(signature_len)) return CKR_SIGNATURE_LEN_RANGE;
        (void)context->update(data, data_len);
        return context->verify(signature, signature_len);
    });
}

CK_RV driver_verify_update(token_link* link, operation_record* op, CK_BYTE* part,
                           CK_ULONG part_len) {
    return add_part<verifier_context>(link, op, operation_verify, part, part_len);
}

CK_RV driver_verify_final(token_link* link, operation_record* op, CK_BYTE* signature,
                          CK_ULONG signature_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<verifier_context>(link, op, operation_verify, &rv);
    if (context == nullptr) return rv;
    if (signature_len == 0) return CKR_SIGNATURE_LEN_RANGE;
    if (signature == nullptr) return CKR_SIGNATURE_INVALID;
    // There is no length query here, unlike driver_sign_final(): the signature is an input and
    // goes straight to verify().
    return guarded(CKR_FUNCTION_FAILED, [&] { return context->verify(signature, signature_len); });
}

}  // namespace kr
