/*
 * Encodes bytes as a DER OCTET STRING in a buffer the caller sizes; der_octet_string_size and
 * write_der_octet_string agree on the layout.
 */
#include "der_octet_string_writer.h"

#include <cstring>

namespace kr {

namespace {

constexpr std::uint8_t octet_string_tag = 0x04;
constexpr std::size_t short_form_limit = 128;

std::size_t length_byte_count(std::size_t length) {
    std::size_t n = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++n;
    return n;
}

}  // namespace

std::size_t der_octet_string_size(std::size_t length) {
    if (length < short_form_limit) return 2 + length;
    // Example: 200 bytes need one length byte and are written as 04 81 C8, taking 2+1+200 = 203
    // bytes; 300 bytes start 04 82 01 2C.
    return 2 + length_byte_count(length) + length;
}

void write_der_octet_string(std::uint8_t* dest, const std::uint8_t* bytes, std::size_t length) {
    *dest++ = octet_string_tag;
    if (length < short_form_limit) {
        *dest++ = static_cast<std::uint8_t>(length);
    } else {
        const std::size_t n = length_byte_count(length);
        *dest++ = static_cast<std::uint8_t>(0x80 | n);
        for (std::size_t i = n; i-- > 0;) *dest++ = static_cast<std::uint8_t>(length >> (8 * i));
    }
    if (length != 0) std::memcpy(dest, bytes, length);
}

}  // namespace kr
