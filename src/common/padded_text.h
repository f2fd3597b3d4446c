#pragma once
#include <cstddef>

namespace kr {

// Copies a NUL-terminated string into a fixed-width field, truncating, and
// fills the rest of the field with `fill` (a blank for PKCS#11 text fields).
void copy_padded(void* field, std::size_t width, const char* text, unsigned char fill = ' ');

// Sets len bytes to zero in a way the compiler may not drop.
void zero_fill(void* buffer, std::size_t len);

}  // namespace kr
