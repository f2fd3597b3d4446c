/*
 * Fills fixed-width text fields from C strings, and wipes buffers through volatile stores.
 */
#include "padded_text.h"

#include <cstring>

namespace kr {

void copy_padded(void* field, std::size_t width, const char* text, unsigned char fill) {
    auto* out = static_cast<unsigned char*>(field);
    std::size_t len = text ? std::strlen(text) : 0;
    if (len > width) len = width;
    if (len) std::memcpy(out, text, len);
    // For example, width 8 with text "ab" gives "ab" followed by six fill bytes; a null text fills
    // all eight.
    std::memset(out + len, fill, width - len);
}

void zero_fill(void* buffer, std::size_t len) {
    if (!buffer || !len) return;
    volatile auto* p = static_cast<volatile unsigned char*>(buffer);
    while (len--) *p++ = 0;
}

}  // namespace kr
