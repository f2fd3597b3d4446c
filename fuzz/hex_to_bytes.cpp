// hex_to_bytes on arbitrary text, against a plain reference decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "fuzz_support.h"
#include "mechanisms/hex_decoder.h"

namespace {

// Maps one hex digit of either case to 0 to 15, so 'c' and 'C' both give 12; any other char value,
// including bytes above 0x7F, gives nothing.
std::optional<std::uint8_t> digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// An odd length takes the first character alone as the first byte.
std::optional<krfuzz::bytes> reference(const char* text, std::size_t length) {
    krfuzz::bytes out;
    std::size_t i = 0;
    // With an odd length the lone first digit becomes a whole byte: "abc" gives 0x0A, 0xBC.
    if (length % 2 == 1) {
        auto d = digit(text[0]);
        if (!d) return std::nullopt;
        out.push_back(*d);
        i = 1;
    }
    // What remains has even length here, so text[i + 1] stays in range.
    for (; i < length; i += 2) {
        auto hi = digit(text[i]);
        auto lo = digit(text[i + 1]);
        if (!hi || !lo) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // No terminating NUL is added, so nothing may read past size.
    std::unique_ptr<char[]> text(new char[size]);
    if (size != 0) std::memcpy(text.get(), data, size);

    // A non-empty start means a success must replace the contents, not append to them.
    kr::byte_buffer out{0xEE};  // whatever was there before
    const bool ok = kr::hex_to_bytes(size != 0 ? text.get() : nullptr, size, out);
    const auto expected = reference(text.get(), size);
    krfuzz::expect(ok == expected.has_value(), "accepts what the reference refuses, or not");
    if (ok) krfuzz::expect(out == *expected, "decodes differently from the reference");

    // All 256 char values; 0x77 must survive wherever the character is refused.
    for (int c = 0; c < 256; ++c) {
        std::uint8_t value = 0x77;
        const bool known = kr::hex_digit_value(static_cast<char>(c), &value);
        const auto ref = digit(static_cast<char>(c));
        krfuzz::expect(known == ref.has_value() && (known ? value == *ref : value == 0x77),
                       "hex_digit_value disagrees with the reference");
    }

    // Skipped on empty input, where a NULL text is what the call above already got.
    kr::byte_buffer untouched{1, 2, 3};
    if (size != 0) {
        krfuzz::expect(!kr::hex_to_bytes(nullptr, size, untouched), "NULL text accepted");
        krfuzz::expect(untouched == kr::byte_buffer({1, 2, 3}), "NULL text changed the output");
    }
    return 0;
}
