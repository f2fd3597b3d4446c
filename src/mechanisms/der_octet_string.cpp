#include "der_octet_string.h"

#include <cstdint>
#include <limits>

namespace kr {

namespace {

constexpr std::uint8_t class_mask = 0xC0;
constexpr std::uint8_t tag_number_mask = 0x1F;
constexpr std::uint8_t long_form_bit = 0x80;
constexpr std::uint32_t octet_string_tag = 4;
// Above this a further length byte could shift bits out of a size_t.
constexpr std::size_t max_shiftable_length = std::numeric_limits<std::size_t>::max() >> 8;

// Reads the identifier octets at data[0..length); answers the number of
// identifier bytes, or 0 when they run out or the tag number is too large to
// be an OCTET STRING anyway. tag receives the tag number.
std::size_t read_identifier(const std::uint8_t* data, std::size_t length, std::uint32_t& tag) {
    if ((data[0] & tag_number_mask) != tag_number_mask) {
        tag = data[0] & tag_number_mask;
        return 1;
    }
    // High tag number form: base-128 groups, most significant first. A number
    // that would overflow 32 bits is refused rather than wrapped onto 4.
    std::uint32_t number = 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (number > (std::numeric_limits<std::uint32_t>::max() >> 7)) return 0;
        number = (number << 7) | (data[i] & 0x7F);
        if ((data[i] & 0x80) == 0) {
            tag = number;
            return i + 1;
        }
    }
    return 0;
}

}  // namespace

std::size_t parse_der_octet_string(const std::uint8_t* data, std::size_t length,
                                   octet_string_view* out) {
    if (data == nullptr || length == 0) return 0;
    std::uint32_t tag = 0;
    std::size_t pos = read_identifier(data, length, tag);
    if (pos == 0) return 0;
    if (pos >= length) return 0;  // no length octet

    const std::uint8_t first_length_byte = data[pos++];
    std::size_t content = 0;
    if (first_length_byte == long_form_bit) {
        content = 0;  // indefinite form: taken as empty content
    } else if ((first_length_byte & long_form_bit) == 0) {
        content = first_length_byte;
    } else {
        const std::size_t count = first_length_byte & 0x7F;
        if (count > length - pos) return 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Any length this large cannot lie within the input; stop before
            // the value could wrap into a small one.
            if (content > length || content > max_shiftable_length) return 0;
            content = (content << 8) | data[pos++];
        }
    }

    if ((data[0] & class_mask) != 0 || tag != octet_string_tag) return 0;
    if (content > length - pos) return 0;

    if (out != nullptr) {
        out->length = content;
        out->data = content == 0 ? nullptr : data + pos;
    }
    return pos + content;
}

}  // namespace kr
