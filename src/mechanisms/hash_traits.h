#pragma once
// Per-hash constants shared by the contexts that are templates over a
// Crypto++ hash class.
#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>

namespace kr {

// The argument of build_digest_info that names each hash.
template <class H>
struct hash_traits;

template <>
struct hash_traits<CryptoPP::SHA1> {
    static constexpr std::uint32_t digest_info_index = 0;
};
template <>
struct hash_traits<CryptoPP::SHA256> {
    static constexpr std::uint32_t digest_info_index = 1;
};
template <>
struct hash_traits<CryptoPP::SHA384> {
    static constexpr std::uint32_t digest_info_index = 2;
};
template <>
struct hash_traits<CryptoPP::SHA512> {
    static constexpr std::uint32_t digest_info_index = 3;
};

// Update that tolerates an empty range (the pointer may then be NULL).
template <class H>
inline void hash_update(H& hash, const std::uint8_t* data, std::size_t length) {
    if (length != 0) hash.Update(data, length);
}

}  // namespace kr
