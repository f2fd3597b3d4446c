#pragma once
// Textbook RSA on Crypto++ integers, for checking encodings against the
// published signatures and ciphertexts: EM = s^e mod n and the like.
#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>

#include "common/byte_buffer.h"

namespace kr::test {

inline CryptoPP::Integer to_integer(const byte_buffer& bytes) {
    return CryptoPP::Integer(bytes.data(), bytes.size());
}

inline byte_buffer to_bytes(const CryptoPP::Integer& value, std::size_t length) {
    byte_buffer out(length);
    value.Encode(out.data(), out.size());
    return out;
}

// x^exponent mod n as an octet string of length bytes.
inline byte_buffer rsa_apply(const byte_buffer& x, const byte_buffer& exponent,
                             const byte_buffer& n, std::size_t length) {
    return to_bytes(a_exp_b_mod_c(to_integer(x), to_integer(exponent), to_integer(n)), length);
}

inline std::size_t bit_length(const byte_buffer& n) { return to_integer(n).BitCount(); }

}  // namespace kr::test
