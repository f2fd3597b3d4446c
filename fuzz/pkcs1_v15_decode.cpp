// The PKCS#1 v1.5 type-2 decoder (RSA decryption) against a plain reference
// decoder, and the type-1 and type-2 builders in a round trip with it.
//
// Input: byte 0 mode; mode bit 0 set: the rest is a block that gets 00 02 in
// front (the fuzzer then spends its effort on the padding and separator);
// clear: the rest is the whole block. Mode bit 1: also build blocks of the
// rest's length around a message from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "mechanisms/pkcs1_block.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

// 00 02 PS 00 M with at least eight non-zero PS bytes, written plainly.
bool reference_decode(const bytes& block, std::size_t& offset, std::size_t& length) {
    if (block.size() < 11 || block[0] != 0 || block[1] != 2) return false;
    std::size_t i = 2;
    while (i < block.size() && block[i] != 0) ++i;
    if (i == block.size() || i - 2 < 8) return false;
    offset = i + 1;
    length = block.size() - offset;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    bytes block;
    if (mode & 1) block = {0x00, 0x02};
    block.insert(block.end(), data + 1, data + size);

    // Exactly k bytes on the heap: a read past the block is reported.
    const std::size_t k = block.size();
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[k]);
    if (k != 0) std::memcpy(copy.get(), block.data(), k);
    std::size_t offset = 77, length = 77;
    const bool ok = kr::decode_pkcs1_type2_block(k != 0 ? copy.get() : nullptr, k, &offset, &length);
    std::size_t ref_offset = 0, ref_length = 0;
    const bool ref_ok = reference_decode(block, ref_offset, ref_length);
    expect(ok == ref_ok, "accepts what the reference refuses, or not");
    if (ok) expect(offset == ref_offset && length == ref_length, "a different message than the reference");
    expect(k == 0 || std::memcmp(copy.get(), block.data(), k) == 0, "the decoder changed the block");

    if ((mode & 2) == 0 || k == 0) return 0;
    // Round trips: a message of the input's first bytes, padding bytes drawn
    // from the input (zeros replaced, as the source must supply 1..255).
    const std::size_t message_length = std::min<std::size_t>(data[size - 1], size - 1);
    const std::uint8_t* message = data + 1;
    std::size_t next = 0;
    const kr::nonzero_byte_source source = [&] {
        const std::uint8_t b = data[next++ % size];
        return b == 0 ? std::uint8_t{0x5A} : b;
    };
    std::unique_ptr<std::uint8_t[]> built(new std::uint8_t[k]);
    const bool fits = kr::pkcs1_fits(k, message_length);
    expect(kr::build_pkcs1_type2_block(built.get(), k, message, message_length, source) == fits,
           "type-2 builder and pkcs1_fits disagree");
    if (fits) {
        expect(kr::decode_pkcs1_type2_block(built.get(), k, &offset, &length), "own block refused");
        expect(length == message_length && std::memcmp(built.get() + offset, message, length) == 0,
               "own block decodes to another message");
    }
    expect(kr::build_pkcs1_type1_block(built.get(), k, message, message_length) == fits,
           "type-1 builder and pkcs1_fits disagree");
    if (fits) {
        expect(built[0] == 0 && built[1] == 1 && built[k - message_length - 1] == 0, "type-1 framing");
        for (std::size_t i = 2; i < k - message_length - 1; ++i) expect(built[i] == 0xFF, "type-1 padding");
        expect(std::memcmp(built.get() + k - message_length, message, message_length) == 0, "type-1 data");
    }
    return 0;
}
