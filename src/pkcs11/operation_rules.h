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

// What CKR_OK does to the operation.
enum class on_ok : std::uint8_t {
    ends,                 // verification, whatever the verdict
    keeps,                // updates; their output pointer is not looked at
    keeps_length_answer,  // one-shot and final calls: only with a NULL output (a length query)
};

struct operation_rule {
    std::uint32_t kind;             // the operation the call belongs to
    on_ok ok;                       // CKR_OK
    bool keep_on_buffer_too_small;  // CKR_BUFFER_TOO_SMALL
};

// One-shot and final calls keep the operation only for a length answer;
// updates keep it on success; verification always ends it.
inline constexpr operation_rule answer_rule(std::uint32_t kind) {
    return {kind, on_ok::keeps_length_answer, true};
}
inline constexpr operation_rule feed_rule(std::uint32_t kind) {
    return {kind, on_ok::keeps, false};
}
inline constexpr operation_rule buffered_feed_rule(std::uint32_t kind) {
    return {kind, on_ok::keeps, true};
}
inline constexpr operation_rule ending_rule(std::uint32_t kind) {
    return {kind, on_ok::ends, false};
}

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

// output_missing: the call's output pointer was NULL (a length query); only
// the calls whose CKR_OK keeps a length answer look at it.
inline constexpr bool operation_stays_active(operation_call call, CK_RV rv, bool output_missing) {
    const operation_rule& rule = rule_for(call);
    if (rv == CKR_BUFFER_TOO_SMALL) return rule.keep_on_buffer_too_small;
    if (rv != CKR_OK) return false;
    switch (rule.ok) {
        case on_ok::keeps: return true;
        case on_ok::keeps_length_answer: return output_missing;
        case on_ok::ends: return false;
    }
    return false;
}

}  // namespace kr
