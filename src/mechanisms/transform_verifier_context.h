/*
 * Verifies ECDSA: the data is hashed with H on the host, and the token checks the signature
 * against the digest. The signature has to be exactly the announced length before verify runs.
 */
#pragma once
// CKM_ECDSA_SHA* verification: the token checks the signature over the
// digest computed on the host.
#include "context_base.h"
#include "hash_traits.h"
#include "token_signature.h"

namespace kr {

class token_link;

template <class H>
class transform_verifier_context final : public verifier_context {
public:
    transform_verifier_context(token_link* link, std::uint32_t key_id,
                               std::uint64_t signature_length)
        : link_(link), key_id_(key_id), signature_length_(signature_length) {}

    bool supports_multi_part() const override { return true; }
    bool accepts_data_length(std::size_t) const override { return true; }
    // Exact length only; a shorter ECDSA encoding is refused.
    bool accepts_signature_length(std::size_t length) const override {
        return length == signature_length_;
    }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        // A NULL pointer is accepted only together with length 0.
        if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        hash_update(hash_, data, length);
        return CKR_OK;
    }

    CK_RV verify(const std::uint8_t* signature, std::size_t length) override {
        std::uint8_t digest[H::DIGESTSIZE];
        hash_.TruncatedFinal(digest, sizeof digest);
        // The digest and the caller's signature go to the token unchanged. Its status is mapped to
        // CKR_OK or to an error such as CKR_SIGNATURE_INVALID.
        return verify_on_token(link_, key_id_, digest, sizeof digest, signature, length);
    }

private:
    H hash_;
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t signature_length_;
};

}  // namespace kr
