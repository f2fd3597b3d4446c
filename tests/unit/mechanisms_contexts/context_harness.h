/*
 * Shared helpers for the context tests. start runs one driver init entry against a fake_token and
 * reports its code. On CKR_OK it wraps the record in record_ptr, whose deleter calls
 * destroy_operation. context_of casts the record's context to the type the caller names. The
 * *_with helpers then drive that context through update, sign or verify, or encrypt or decrypt,
 * returning the code with any output. A caller keeps the record_ptr alive for as long as it uses
 * the context reference.
 */
#pragma once
// Starting operations through the factories against a fake token, and
// driving their contexts the way the driver entries do.
#include <gtest/gtest.h>

#include <memory>

#include "fake_token.h"
#include "mechanisms/context_factories.h"
#include "mechanisms/operation_record.h"

namespace kr::test {

// The union of the four usage bits; a key added with it passes the usage check of every start.
inline constexpr std::uint16_t all_usage = 0x40 | 0x80 | 0x100 | 0x200;

struct record_deleter {
    void operator()(operation_record* record) const { destroy_operation(record); }
};
using record_ptr = std::unique_ptr<operation_record, record_deleter>;

using init_entry = CK_RV (*)(token_link*, CK_MECHANISM*, CK_OBJECT_HANDLE, operation_record**);

// Runs the init entry; the record when it answers CKR_OK, else NULL.
inline record_ptr start(fake_token& token, init_entry init, CK_MECHANISM_TYPE type,
                        CK_OBJECT_HANDLE key, CK_RV* rv = nullptr, void* parameter = nullptr,
                        CK_ULONG parameter_length = 0) {
    CK_MECHANISM mechanism{type, parameter, parameter_length};
    operation_record* record = nullptr;
    // On failure this also checks that the entry left the record pointer null, so a refused start
    // never hands back a partly built record.
    const CK_RV result = init(&token.link, &mechanism, key, &record);
    if (rv != nullptr) *rv = result;
    if (result != CKR_OK) {
        EXPECT_EQ(record, nullptr);
    }
    return record_ptr(result == CKR_OK ? record : nullptr);
}

template <class Context>
Context& context_of(const record_ptr& record) {
    // There is no type check here: the caller must name the context that matches the init entry
    // used, and the record must be non-null.
    return *static_cast<Context*>(record->context);
}

struct signed_result {
    CK_RV rv;
    byte_buffer signature;
};

// update (when data is given), sign, copy into a buffer of signature_length.
inline signed_result sign_with(signer_context& signer, const byte_buffer* data) {
    // A null data pointer skips update, which gives a single-part signature.
    if (data != nullptr) signer.update(data->data(), data->size());
    const CK_RV rv = signer.sign();
    if (rv != CKR_OK) return {rv, {}};
    EXPECT_LE(signer.produced_length(), signer.signature_length());
    // The buffer is pre-filled with 0xEE to the advertised maximum, then trimmed to the length
    // actually produced.
    byte_buffer out(signer.signature_length(), 0xEE);
    signer.copy_signature(out.data());
    out.resize(signer.produced_length());
    return {rv, out};
}

inline CK_RV verify_with(verifier_context& verifier, const byte_buffer* data,
                         const byte_buffer& signature) {
    if (data != nullptr) verifier.update(data->data(), data->size());
    return verifier.verify(signature.data(), signature.size());
}

struct crypt_result {
    CK_RV rv;
    byte_buffer output;
};

inline crypt_result encrypt_with(encryptor_context& encryptor, const byte_buffer& data,
                                 std::size_t capacity) {
    byte_buffer out(capacity);
    std::size_t length = 0;
    const CK_RV rv = encryptor.encrypt(data.data(), data.size(), out.data(), capacity, &length);
    // On success the output is trimmed to the reported length; on failure it is empty, so callers
    // compare only rv.
    if (rv == CKR_OK) out.resize(length);
    return {rv, rv == CKR_OK ? out : byte_buffer{}};
}

inline crypt_result decrypt_with(decryptor_context& decryptor, const byte_buffer& data,
                                 std::size_t capacity) {
    byte_buffer out(capacity);
    std::size_t length = 0;
    const CK_RV rv = decryptor.decrypt(data.data(), data.size(), out.data(), capacity, &length);
    if (rv == CKR_OK) out.resize(length);
    return {rv, rv == CKR_OK ? out : byte_buffer{}};
}

inline byte_buffer bytes_of(const char* text) {
    // The text's bytes, without the terminating NUL.
    return byte_buffer(text, text + std::char_traits<char>::length(text));
}

}  // namespace kr::test
