/*
 * Signs with RSASSA-PKCS1-v1_5 over a hash H. update feeds any number of parts into hash_. sign
 * then finishes the digest into a DER DigestInfo inside the k-byte block_ and has the token run
 * the RSA operation on it. The DigestInfo prefix is picked by hash_index_, which hash_traits fixes
 * for each H. The signature is kept in signature_ for produced_length and copy_signature.
 */
#pragma once
// CKM_SHA*_RSA_PKCS: RSASSA-PKCS1-v1_5. The digest is wrapped in a DER
// DigestInfo and a type-1 block on the host; the token performs the RSA
// operation on the block.
#include <algorithm>

#include "common/byte_buffer.h"
#include "context_base.h"
#include "emsa_pkcs1_v15.h"
#include "hash_traits.h"
#include "token_signature.h"

namespace kr {

class token_link;

template <class H>
class PKCS1_v15_transform_signer_context final : public signer_context {
public:
    PKCS1_v15_transform_signer_context(token_link* link, std::uint32_t key_id, std::uint64_t k)
        : link_(link), key_id_(key_id), k_(k), block_(k, 0x00) {}

    bool supports_multi_part() const override { return true; }
    // Any length is accepted because the data is only hashed and never placed in the block itself.
    bool accepts_data_length(std::size_t) const override { return true; }

    CK_RV update(const std::uint8_t* data, std::size_t length) override {
        // A null pointer passes only with length zero.
        if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        hash_update(hash_, data, length);
        return CKR_OK;
    }

    CK_RV sign() override {
        if (!encode_digest_block(hash_, hash_index_, block_)) return CKR_FUNCTION_FAILED;
        return sign_on_token(link_, key_id_, block_.data(), block_.size(), k_, signature_form::rsa,
                             signature_);
    }

    std::size_t signature_length() const override { return k_; }
    std::size_t produced_length() const override { return signature_.size(); }

    void copy_signature(std::uint8_t* out) const override {
        std::copy(signature_.begin(), signature_.end(), out);
    }

private:
    H hash_;
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    std::uint32_t hash_index_ = hash_traits<H>::digest_info_index;
    byte_buffer block_;
    byte_buffer signature_;
};

}  // namespace kr
