#pragma once
// Branch-free helpers for the padding checks of decryption: every byte of a
// block is examined whatever its contents, so the time taken does not tell
// where (or whether) a check failed. Masks are all-ones (true) or zero.
#include <cstddef>
#include <cstdint>

namespace kr::ct {

using mask = std::size_t;

inline mask is_zero(std::size_t a) {
    // The top bit of ~a & (a - 1) is set exactly when a is 0.
    return static_cast<mask>(0) - ((~a & (a - 1)) >> (sizeof(std::size_t) * 8 - 1));
}

inline mask eq(std::size_t a, std::size_t b) { return is_zero(a ^ b); }

// a < b for any values, without a branch.
inline mask lt(std::size_t a, std::size_t b) {
    return static_cast<mask>(0) -
           ((a ^ ((a ^ b) | ((a - b) ^ b))) >> (sizeof(std::size_t) * 8 - 1));
}

inline mask ge(std::size_t a, std::size_t b) { return ~lt(a, b); }

inline std::size_t select(mask m, std::size_t if_true, std::size_t if_false) {
    return (m & if_true) | (~m & if_false);
}

// All-ones when the two ranges hold the same bytes.
inline mask bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < length; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return is_zero(diff);
}

}  // namespace kr::ct
