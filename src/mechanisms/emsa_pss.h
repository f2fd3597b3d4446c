#pragma once
// EMSA-PSS encoding and verification (RFC 8017 sections 9.1.1 and 9.1.2)
// with the salt supplied by the caller, so that both are pure functions.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_buffer.h"
#include "hash_traits.h"
#include "mgf1_base.h"

namespace kr {

// Octets of an encoded message of em_bits bits.
inline constexpr std::size_t pss_encoded_length(std::size_t em_bits) { return (em_bits + 7) / 8; }

// emLen >= hLen + sLen + 2 evaluated without wrapping, for any s_len.
inline bool pss_fits(std::size_t em_length, std::size_t h_len, std::size_t s_len) {
    return em_length >= h_len + 2 && s_len <= em_length - h_len - 2;
}

namespace pss_detail {

inline std::uint8_t leftmost_mask(std::size_t em_length, std::size_t em_bits) {
    const std::size_t unused = 8 * em_length - em_bits;  // 0 to 7
    return static_cast<std::uint8_t>(0xFF >> unused);
}

// H = Hash(00 x8 || mHash || salt), written to out (hLen bytes).
template <class H>
void hash_m_prime(H& hash, const std::uint8_t* m_hash, const std::uint8_t* salt, std::size_t s_len,
                  std::uint8_t* out) {
    static constexpr std::uint8_t zeros[8] = {};
    hash.Update(zeros, sizeof zeros);
    hash.Update(m_hash, H::DIGESTSIZE);
    hash_update(hash, salt, s_len);
    hash.TruncatedFinal(out, H::DIGESTSIZE);
}

}  // namespace pss_detail

// EM = maskedDB || H || BC for em_bits bits. false when emLen < hLen + sLen + 2.
template <class H>
bool emsa_pss_encode_with_salt(H& hash, MGF1_base& mgf, byte_buffer& em, std::size_t em_bits,
                               const std::uint8_t* m_hash, const std::uint8_t* salt,
                               std::size_t s_len) {
    constexpr std::size_t h_len = H::DIGESTSIZE;
    const std::size_t em_length = pss_encoded_length(em_bits);
    if (!pss_fits(em_length, h_len, s_len)) return false;
    em.assign(em_length, 0x00);
    const std::size_t db_length = em_length - h_len - 1;
    std::uint8_t* h = em.data() + db_length;
    pss_detail::hash_m_prime(hash, m_hash, salt, s_len, h);

    byte_buffer db(db_length, 0x00);
    db[db_length - s_len - 1] = 0x01;
    if (s_len != 0) std::memcpy(db.data() + (db_length - s_len), salt, s_len);
    mgf.generate(em.data(), db_length, h, h_len);
    for (std::size_t i = 0; i < db_length; ++i) em[i] ^= db[i];
    em[0] &= pss_detail::leftmost_mask(em_length, em_bits);
    em[em_length - 1] = 0xBC;
    return true;
}

// true when em (exactly ceil(em_bits / 8) bytes) is a valid encoding of
// m_hash with a salt of s_len bytes.
template <class H>
bool emsa_pss_check(H& hash, MGF1_base& mgf, const std::uint8_t* m_hash, const byte_buffer& em,
                    std::size_t em_bits, std::size_t s_len) {
    constexpr std::size_t h_len = H::DIGESTSIZE;
    const std::size_t em_length = em.size();
    if (em_length != pss_encoded_length(em_bits)) return false;
    if (!pss_fits(em_length, h_len, s_len)) return false;
    if (em[em_length - 1] != 0xBC) return false;
    const std::size_t db_length = em_length - h_len - 1;
    const std::uint8_t* h = em.data() + db_length;
    const std::uint8_t keep = pss_detail::leftmost_mask(em_length, em_bits);
    if ((em[0] & ~keep) != 0) return false;

    byte_buffer db(db_length);
    mgf.generate(db.data(), db_length, h, h_len);
    for (std::size_t i = 0; i < db_length; ++i) db[i] ^= em[i];
    db[0] &= keep;
    const std::size_t ps_length = em_length - h_len - s_len - 2;
    for (std::size_t i = 0; i < ps_length; ++i)
        if (db[i] != 0) return false;
    if (db[ps_length] != 0x01) return false;

    std::uint8_t h_prime[h_len];
    pss_detail::hash_m_prime(hash, m_hash, db.data() + (db_length - s_len), s_len, h_prime);
    return std::memcmp(h_prime, h, h_len) == 0;
}

}  // namespace kr
