#pragma once
// Which results keep a session's operation active and which end it, per call.
#include <array>
#include <cstdint>

#include "common/pkcs11_types.h"
#include "mechanisms/operation_record.h"

namespace kr {

enum class operation_call : std::uint8_t {
    digest, digest_update, digest_final,
    encrypt, encrypt_update, encrypt_final,
    decrypt, decrypt_update, decrypt_final,
    sign, sign_update, sign_final,
    verify, verify_update, verify_final,
};

struct operation_rule {
    std::uint32_t kind;             // the operation the call belongs to
    bool keep_on_ok;                // CKR_OK with an output buffer (or none needed)
    bool keep_on_length_query;      // CKR_OK with a NULL output pointer
    bool keep_on_buffer_too_small;  // CKR_BUFFER_TOO_SMALL
};

// One-shot and final calls keep the operation only for a length answer;
// updates keep it on success; verification always ends it.
inline constexpr operation_rule answer_rule(std::uint32_t kind) { return {kind, false, true, true}; }
inline constexpr operation_rule feed_rule(std::uint32_t kind) { return {kind, true, true, false}; }
inline constexpr operation_rule buffered_feed_rule(std::uint32_t kind) { return {kind, true, true, true}; }
inline constexpr operation_rule ending_rule(std::uint32_t kind) { return {kind, false, false, false}; }

inline constexpr std::array<operation_rule, 15> operation_rules = {{
    answer_rule(operation_digest),         // C_Digest
    feed_rule(operation_digest),           // C_DigestUpdate
    answer_rule(operation_digest),         // C_DigestFinal
    answer_rule(operation_encrypt),        // C_Encrypt
    buffered_feed_rule(operation_encrypt), // C_EncryptUpdate
    answer_rule(operation_encrypt),        // C_EncryptFinal
    answer_rule(operation_decrypt),        // C_Decrypt
    buffered_feed_rule(operation_decrypt), // C_DecryptUpdate
    answer_rule(operation_decrypt),        // C_DecryptFinal
    answer_rule(operation_sign),           // C_Sign
    feed_rule(operation_sign),             // C_SignUpdate
    answer_rule(operation_sign),           // C_SignFinal
    ending_rule(operation_verify),         // C_Verify
    feed_rule(operation_verify),           // C_VerifyUpdate
    ending_rule(operation_verify),         // C_VerifyFinal
}};

inline constexpr const operation_rule& rule_for(operation_call call) {
    return operation_rules[static_cast<std::size_t>(call)];
}

// output_missing: the call's output pointer was NULL (a length query); calls
// without an output pass true.
inline constexpr bool operation_stays_active(operation_call call, CK_RV rv, bool output_missing) {
    const operation_rule& rule = rule_for(call);
    if (rv == CKR_BUFFER_TOO_SMALL) return rule.keep_on_buffer_too_small;
    if (rv != CKR_OK) return false;
    return output_missing ? rule.keep_on_length_query : rule.keep_on_ok;
}

}  // namespace kr
