/*
 * Verifies RSASSA-PKCS1-v1_5 over a hash H. update hashes the parts into hash_, and verify encodes
 * the digest into the k-byte block_ the same way the signing context does. It then sends the block
 * and the signature to the token, whose answer is the verdict.
 */
#pragma once
// CKM_SHA*_RSA_PKCS verification: the token checks the signature against
// the EMSA-PKCS1-v1_5 block built on the host; the host never opens it.
#include "common/byte_buffer.h"
#include "context_base.h"
#include "emsa_pkcs1_v15.h"
#include "hash_traits.h"
#include "token_signature.h"

namespace kr {

class token_link;

template <class H>
class PKCS1_v15_transform_verifyer_context final : public verifier_context {
public:
    PKCS1_v15_transform_verifyer_context(token_link* link, std::uint32_t key_id, std::uint64_t k)
        : link_(link), key_id_(key_id), k_(k), block_(k, 0x00) {}

    bool supports_multi_part() const override { return true; }
    bool accepts_data_length(std::size_t) const override { return true; }
    // A signature must be exactly k_ bytes, the modulus length.
    bool accepts_signature_length(std::size_t length) const override { return length == k_; }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        hash_update(hash_, data, length);
        return CKR_OK;
    }

    CK_RV verify(const std::uint8_t* signature, std::size_t length) override {
        // A block that cannot be encoded ends the call with CKR_FUNCTION_FAILED before any token
        // command.
        if (!encode_digest_block(hash_, hash_index_, block_)) return CKR_FUNCTION_FAILED;
        return verify_on_token(link_, key_id_, block_.data(), block_.size(), signature, length);
    }

private:
    H hash_;
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    std::uint32_t hash_index_ = hash_traits<H>::digest_info_index;
    byte_buffer block_;
};

}  // namespace kr
