/*
 * Answers encryption and decryption calls through the operation's encryptor or decryptor context,
 * fetched by operation_context, which supplies the return code when the session has no matching
 * operation. Only the single-part calls reach the context: run_transform asks the context for an
 * output bound, settles the length query against it, then runs the transform into the caller's
 * buffer. The update and final steps check their arguments and then report CKR_FUNCTION_FAILED.
 */
#include "cipher_entries.h"

#include "common/entry_guard.h"
#include "operation_prologue.h"

namespace kr {

namespace {

// Runs one single-part transform once the output is known to hold the bound
// L that output_length() gave: *out_len keeps L when the context fails.
template <class Context, class Transform>
CK_RV run_transform(Context* context, CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len,
                    CK_RV bad_length, Transform transform) {
    const CK_ULONG needed = context->output_length(in_len);
    // A bound of 0 means the context cannot take in_len bytes, which is reported with the caller's
    // length error.
    if (needed == 0) return bad_length;
    CK_RV rv = CKR_OK;
    if (answered_length_query(out, out_len, needed, &rv)) return rv;
    // The real capacity is kept before *out_len is overwritten, because the transform needs it and
    // *out_len must hold the bound if the transform fails.
    const CK_ULONG capacity = *out_len;
    *out_len = needed;
    std::size_t written = 0;
    rv = (context->*transform)(in, in_len, out, capacity, &written);
    if (rv != CKR_OK) return rv;
    *out_len = written;
    return CKR_OK;
}

}  // namespace

CK_RV driver_encrypt(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                     CK_BYTE* out, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<encryptor_context>(link, op, operation_encrypt, &rv);
    if (context == nullptr) return rv;
    // Empty input is accepted for encryption, and data may then be NULL; decryption below refuses
    // empty input.
    if (data_len != 0 && data == nullptr) return CKR_DATA_INVALID;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return run_transform(context, data, data_len, out, out_len, CKR_DATA_LEN_RANGE,
                             &encryptor_context::encrypt);
    });
}

CK_RV driver_decrypt(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                     CK_BYTE* out, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    auto* context = operation_context<decryptor_context>(link, op, operation_decrypt, &rv);
    if (context == nullptr) return rv;
    // The empty-input check runs before the NULL check, so a NULL pointer with length 0 gives
    // CKR_ENCRYPTED_DATA_LEN_RANGE.
    if (data_len == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (data == nullptr) return CKR_ENCRYPTED_DATA_INVALID;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return guarded(CKR_FUNCTION_FAILED, [&] {
        return run_transform(context, data, data_len, out, out_len, CKR_ENCRYPTED_DATA_LEN_RANGE,
                             &decryptor_context::decrypt);
    });
}

CK_RV driver_encrypt_update(token_link* link, operation_record* op, CK_BYTE* part,
                            CK_ULONG part_len, CK_BYTE*, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    if (!operation_context<encryptor_context>(link, op, operation_encrypt, &rv)) return rv;
    if (part_len == 0) return CKR_DATA_LEN_RANGE;
    if (part == nullptr) return CKR_DATA_INVALID;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_FAILED;
}

CK_RV driver_encrypt_final(token_link* link, operation_record* op, CK_BYTE*, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    if (!operation_context<encryptor_context>(link, op, operation_encrypt, &rv)) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_FAILED;
}

CK_RV driver_decrypt_update(token_link* link, operation_record* op, CK_BYTE* part,
                            CK_ULONG part_len, CK_BYTE*, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    if (!operation_context<decryptor_context>(link, op, operation_decrypt, &rv)) return rv;
    if (part_len == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (part == nullptr) return CKR_ENCRYPTED_DATA_INVALID;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_FAILED;
}

CK_RV driver_decrypt_final(token_link* link, operation_record* op, CK_BYTE*, CK_ULONG* out_len) {
    CK_RV rv = CKR_OK;
    if (!operation_context<decryptor_context>(link, op, operation_decrypt, &rv)) return rv;
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    return CKR_FUNCTION_FAILED;
}

}  // namespace kr
