#pragma once
// EME-OAEP encoding and decoding (RFC 8017 section 7.1) with the label hash
// and the seed supplied by the caller, so that the encoding is a pure
// function of its inputs.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"
#include "hash_traits.h"
#include "mgf1_base.h"

namespace kr {

// Shortest modulus that carries an OAEP block for a hash of h_len bytes.
inline constexpr std::size_t oaep_minimum_length(std::size_t h_len) { return 2 * h_len + 2; }

// true when a k-byte block can carry length message bytes; cannot wrap.
inline bool oaep_fits(std::size_t k, std::size_t h_len, std::size_t length) {
    return k >= oaep_minimum_length(h_len) && length <= k - oaep_minimum_length(h_len);
}

// em[0 .. k) = 00 || maskedSeed || maskedDB for DB = lHash || PS || 01 || M.
// lhash and seed hold h_len bytes each; the masks come from mgf. false when
// the message does not fit.
bool eme_oaep_encode(MGF1_base& mgf, std::uint8_t* em, std::size_t k, const std::uint8_t* lhash,
                     std::size_t h_len, const std::uint8_t* message, std::size_t length,
                     const std::uint8_t* seed);

// Unmasks em[0 .. k) in place and checks it against lhash in constant time,
// with a single verdict: a non-zero first byte, a wrong label hash, a
// non-zero byte before the 01 separator and a missing separator all look
// alike. On true the message is em[*offset .. *offset + *length).
bool eme_oaep_decode(MGF1_base& mgf, std::uint8_t* em, std::size_t k, const std::uint8_t* lhash,
                     std::size_t h_len, std::size_t* offset, std::size_t* length);

// lHash = H(label); leaves the hash restarted.
template <class H>
void hash_label(H& hash, const byte_buffer& label, std::uint8_t* out) {
    hash_update(hash, label.data(), label.size());
    hash.TruncatedFinal(out, H::DIGESTSIZE);
}

}  // namespace kr
