#pragma once
// mHash of the PSS mechanisms, as signing and verifying both collect it:
// hashed from the data in any number of parts, or for CKM_RSA_PKCS_PSS the
// data itself, in one part of exactly the digest's length.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/pkcs11_types.h"
#include "hash_traits.h"

namespace kr {

template <class H>
class pss_message_hash {
public:
    static constexpr std::size_t h_len = H::DIGESTSIZE;

    // hash_input 1: the data is hashed; 0: the data is mHash.
    explicit pss_message_hash(std::uint8_t hash_input) : hash_input_(hash_input) {}

    bool multi_part() const { return hash_input_ != 0; }
    bool accepts_length(std::size_t length) const { return hash_input_ != 0 || length == h_len; }

    CK_RV update(const std::uint8_t* data, std::size_t length) {
        if (data == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
        if (hash_input_ != 0) {
            hash_update(hash_, data, length);
            return CKR_OK;
        }
        if (length != h_len) return CKR_DATA_LEN_RANGE;
        std::copy(data, data + h_len, m_hash_);
        m_hash_given_ = true;
        return CKR_OK;
    }

    // mHash once all data is in; NULL when the data was to be mHash and
    // none came, so that nothing is ever signed or checked against zeros.
    const std::uint8_t* finish() {
        if (hash_input_ != 0)
            hash_.TruncatedFinal(m_hash_, h_len);
        else if (!m_hash_given_)
            return nullptr;
        return m_hash_;
    }

    // The hash instance, free again after finish(), for EMSA-PSS itself.
    H& hash() { return hash_; }

private:
    std::uint8_t hash_input_;
    H hash_;
    std::uint8_t m_hash_[h_len] = {};
    bool m_hash_given_ = false;
};

}  // namespace kr
