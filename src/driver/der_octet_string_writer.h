#pragma once
// Writes bytes as a DER OCTET STRING: the form in which CKA_EC_POINT is
// returned, while the token stores the bare point.
#include <cstddef>
#include <cstdint>

namespace kr {

// Bytes the string takes: tag, length octets and content.
std::size_t der_octet_string_size(std::size_t length);

// Writes tag 04, the definite DER length (short form below 128, else 0x80|n
// and n big-endian bytes, n minimal) and the bytes. dest must hold
// der_octet_string_size(length) bytes; bytes may be NULL when length is 0.
void write_der_octet_string(std::uint8_t* dest, const std::uint8_t* bytes, std::size_t length);

}  // namespace kr
