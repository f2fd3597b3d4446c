/*
 * Converts hexadecimal text to bytes. hex_digit_value maps one character to 0-15, and hex_to_bytes
 * sizes out to ceil(length / 2) and then fills it.
 */
#include "hex_decoder.h"

namespace kr {

bool hex_digit_value(char c, std::uint8_t* digit) {
    if (c >= '0' && c <= '9') {
        *digit = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        *digit = static_cast<std::uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        *digit = static_cast<std::uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_to_bytes(const char* text, std::size_t length, byte_buffer& out) {
    if (length == 0) {
        out.clear();
        return true;
    }
    if (text == nullptr) return false;
    // Written so that a length near SIZE_MAX cannot wrap to a small size.
    out.resize(length / 2 + length % 2);

    std::size_t in = 0;
    std::size_t at = 0;
    // An odd length takes one lone character first. For example, "ABC" sizes out to 2, gives
    // out[0] = 0x0A, and then "BC" gives 0xBC.
    if (length % 2 != 0) {
        if (!hex_digit_value(text[in++], &out[at++])) return false;
    }
    // After the odd step the remaining count is even, so text[in + 1] always stays below length.
    while (in < length) {
        std::uint8_t high = 0;
        std::uint8_t low = 0;
        if (!hex_digit_value(text[in], &high) || !hex_digit_value(text[in + 1], &low)) return false;
        out[at++] = static_cast<std::uint8_t>(high << 4 | low);
        in += 2;
    }
    return true;
}

}  // namespace kr
