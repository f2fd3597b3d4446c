/*
 * Signs with ECDSA. The data is hashed with H on the host, and the finished digest is sent to the
 * token. The signature is kept in the context until copy_signature hands it out. It uses
 * produced_length, which can be shorter than signature_length.
 */
#pragma once
// CKM_ECDSA_SHA*: the data is hashed on the host and the token signs the
// bare digest.
#include <algorithm>

#include "common/byte_buffer.h"
#include "context_base.h"
#include "hash_traits.h"
#include "token_signature.h"

namespace kr {

class token_link;

template <class H>
class transform_signer_context final : public signer_context {
public:
    transform_signer_context(token_link* link, std::uint32_t key_id, std::uint64_t signature_length)
        : link_(link), key_id_(key_id), signature_length_(signature_length) {}

    bool supports_multi_part() const override { return true; }
    // Any data length is accepted, since the data is only hashed.
    bool accepts_data_length(std::size_t) const override { return true; }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        // NULL is refused only when bytes are promised; a NULL pointer with length 0 is allowed.
        if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        hash_update(hash_, data, length);
        return CKR_OK;
    }

    CK_RV sign() override {
        std::uint8_t digest[H::DIGESTSIZE];
        hash_.TruncatedFinal(digest, sizeof digest);
        // The ecdsa form only caps the reply at signature_length_, so the stored signature may be
        // shorter.
        return sign_on_token(link_, key_id_, digest, sizeof digest, signature_length_,
                             signature_form::ecdsa, signature_);
    }

    std::size_t signature_length() const override { return signature_length_; }
    // Can be less than signature_length, and is 0 after a failed sign.
    std::size_t produced_length() const override { return signature_.size(); }

    void copy_signature(std::uint8_t* out) const override {
        // out must hold produced_length bytes.
        std::copy(signature_.begin(), signature_.end(), out);
    }

private:
    H hash_;
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t signature_length_;
    byte_buffer signature_;
};

}  // namespace kr
