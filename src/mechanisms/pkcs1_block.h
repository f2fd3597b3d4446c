#pragma once
// The PKCS#1 v1.5 block formats (RFC 8017 sections 7.2 and 9.2): the type-1
// signature block and the type-2 encryption block.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/byte_buffer.h"
#include "common/pkcs11_types.h"

namespace kr {

// Shortest block that carries the 00 BT ... 00 framing and 8 padding bytes.
inline constexpr std::size_t pkcs1_overhead = 11;

// true when a k-byte block can carry length bytes of data; cannot wrap.
inline bool pkcs1_fits(std::size_t k, std::size_t length) {
    return k >= pkcs1_overhead && length <= k - pkcs1_overhead;
}

// block[0 .. k) = 00 01 FF..FF 00 data. false, with nothing written, for a
// NULL or empty block, NULL data with a length, or data that does not fit.
bool build_pkcs1_type1_block(std::uint8_t* block, std::size_t k, const std::uint8_t* data,
                             std::size_t length);

// Rewrites the whole of block (k bytes) as the type-1 block of the data:
// CKR_DATA_LEN_RANGE when the data does not fit, CKR_FUNCTION_FAILED for
// NULL data with a length.
CK_RV rewrite_type1_block(byte_buffer& block, const std::uint8_t* data, std::size_t length);

// Supplies one padding byte in 1..255 per call.
using nonzero_byte_source = std::function<std::uint8_t()>;

// block[0 .. k) = 00 02 PS 00 message, PS drawn from next_byte in order from
// the lowest index. Same refusals as the type-1 builder.
bool build_pkcs1_type2_block(std::uint8_t* block, std::size_t k, const std::uint8_t* message,
                             std::size_t length, const nonzero_byte_source& next_byte);

// Decodes a k-byte type-2 block: only 00 02 PS 00 M with at least eight
// non-zero PS bytes is accepted. Runs in constant time over the whole block
// and decides with a single exit. On true the message is
// block[*offset .. *offset + *length).
bool decode_pkcs1_type2_block(const std::uint8_t* block, std::size_t k, std::size_t* offset,
                              std::size_t* length);

}  // namespace kr
