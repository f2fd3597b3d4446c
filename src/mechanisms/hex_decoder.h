#pragma once
// Hexadecimal text to bytes, for the token initialisation with extra data.
#include <cstddef>
#include <cstdint>

#include "common/byte_buffer.h"

namespace kr {

// '0'-'9', 'A'-'F', 'a'-'f' give 0-15; any other character answers false and
// leaves digit untouched.
bool hex_digit_value(char c, std::uint8_t* digit);

// Decodes length characters of text into out. An odd length takes the first
// character alone as the first byte. No separators or prefixes. On false (a
// non-digit) out holds a partial result that the caller must discard; a NULL
// text with a non-zero length answers false and leaves out untouched.
bool hex_to_bytes(const char* text, std::size_t length, byte_buffer& out);

}  // namespace kr
