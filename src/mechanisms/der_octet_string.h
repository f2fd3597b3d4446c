#pragma once
// Locates the content of a DER OCTET STRING (the CKA_EC_POINT wrapper).
#include <cstddef>
#include <cstdint>

namespace kr {

// Content of a parsed OCTET STRING, pointing into the parsed input.
struct octet_string_view {
    std::size_t length = 0;
    const std::uint8_t* data = nullptr;  // NULL when the content is empty
};

// Bytes the OCTET STRING at the start of data occupies (header and content),
// or 0 when data does not begin with a complete one. out may be NULL; it is
// written only when the answer is not 0. Bytes after the string are ignored.
std::size_t parse_der_octet_string(const std::uint8_t* data, std::size_t length,
                                   octet_string_view* out);

}  // namespace kr
