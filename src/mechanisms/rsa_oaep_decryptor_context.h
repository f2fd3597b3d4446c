/*
 * Decrypts CKM_RSA_PKCS_OAEP ciphertext. The token applies the private key and returns EM, which
 * is brought to k bytes in a secret_buffer. The host hashes the label into lHash with hash_ and
 * decodes EM with the owned MGF1 in mgf_. The recovered message is copied straight into the
 * caller's buffer.
 */
#pragma once
// CKM_RSA_PKCS_OAEP decryption: the token applies the private key; the
// host checks the EME-OAEP block in constant time.
#include <cstring>
#include <memory>

#include "common/byte_buffer.h"
#include "common/secret_buffer.h"
#include "context_base.h"
#include "hash_traits.h"
#include "mgf1_base.h"
#include "oaep_encoding.h"
#include "rsa_output.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

template <class H>
class RSA_OAEP_decryptor_context final : public decryptor_context {
public:
    RSA_OAEP_decryptor_context(token_link* link, std::uint32_t key_id, std::uint64_t k,
                               std::unique_ptr<MGF1_base> mgf, byte_buffer label)
        : link_(link), key_id_(key_id), k_(k), mgf_(std::move(mgf)), label_(std::move(label)) {}

    std::size_t output_length(std::size_t input_length) const override {
        // Input longer than k_ gets 0; otherwise the answer is k_, since decrypt demands that much
        // room.
        return input_length > k_ ? 0 : k_;
    }

    CK_RV decrypt(const std::uint8_t* in, std::size_t in_length, std::uint8_t* out,
                  std::size_t out_capacity, std::size_t* out_length) override {
        constexpr std::size_t h_len = H::DIGESTSIZE;
        if (out == nullptr || out_length == nullptr || in == nullptr) return CKR_ARGUMENTS_BAD;
        if (in_length != k_) return CKR_ENCRYPTED_DATA_INVALID;
        if (k_ < oaep_minimum_length(h_len)) return CKR_FUNCTION_FAILED;
        // Room for k_ bytes is required before any token command, whatever the plaintext length
        // turns out to be.
        if (out_capacity < k_) return CKR_BUFFER_TOO_SMALL;

        secret_buffer em;
        if (const CK_RV rv = private_key_result(link_, key_id_, in, k_, k_, em); rv != CKR_OK)
            return rv;

        std::uint8_t lhash[h_len];
        hash_label(hash_, label_, lhash);
        std::size_t offset = 0;
        std::size_t length = 0;
        // One verdict for every kind of bad block.
        if (!eme_oaep_decode(*mgf_, em.data(), k_, lhash, h_len, &offset, &length))
            return CKR_FUNCTION_FAILED;
        // Nothing is copied for an empty message.
        if (length != 0) std::memcpy(out, em.data() + offset, length);
        *out_length = length;
        return CKR_OK;
    }

private:
    token_link* link_;
    std::uint32_t key_id_;
    std::uint64_t k_;
    std::unique_ptr<MGF1_base> mgf_;
    H hash_;
    byte_buffer label_;
};

}  // namespace kr
