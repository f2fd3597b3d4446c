#pragma once
// An RSA key rebuilt from a stored record, with the raw operations the token
// performs. Results are always exactly k bytes, k the modulus length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "key_openssl_handles.h"
#include "object_record.h"

namespace kremu {

class rsa_key {
public:
    // Significant modulus bytes a key may have: 1024 to 4096-bit moduli, and
    // every modulus of 128 bytes (the host's own rule counts bytes).
    static constexpr std::size_t min_modulus_bytes = 128;
    static constexpr std::size_t max_modulus_bytes = 512;

    // Needs modulus and public exponent; with_private also the private
    // exponent, plus the CRT items when all five are present. Nullopt when
    // the material is missing or unusable.
    static std::optional<rsa_key> from_record(const object_record& record, bool with_private);

    std::size_t modulus_bytes() const { return k_; }

    // m^e mod n and c^d mod n of a big-endian input of any length (empty
    // reads as 0); nullopt for an input >= n.
    std::optional<std::vector<std::uint8_t>> public_operation(
        std::span<const std::uint8_t> in) const;
    std::optional<std::vector<std::uint8_t>> private_operation(
        std::span<const std::uint8_t> in) const;

    // True when the signature is k bytes, below n, and s^e mod n equals the
    // data read as a big-endian number.
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

private:
    rsa_key(ossl::pkey key, ossl::bignum n, std::size_t k)
        : key_(std::move(key)), n_(std::move(n)), k_(k) {}

    // The input left-padded to k bytes, or nullopt when it is not below n.
    std::optional<std::vector<std::uint8_t>> block_below_modulus(
        std::span<const std::uint8_t> in) const;

    ossl::pkey key_;
    ossl::bignum n_;
    std::size_t k_;
};

}  // namespace kremu
