/*
 * Builds the PKCS#1 v1.5 type-1 and type-2 blocks and decodes type-2 blocks. Both builders check
 * their arguments with block_arguments_ok, fill the padding, and then let frame_block write the
 * leading 00 BT, the 00 separator and the trailing data. The decoder scans the whole block with
 * constant-time masks and reports where the message lies only on success.
 */
#include "pkcs1_block.h"

#include <cstring>

#include "constant_time.h"

namespace kr {

namespace {

constexpr std::size_t minimum_padding = 8;

bool block_arguments_ok(const std::uint8_t* block, std::size_t k, const std::uint8_t* data,
                        std::size_t length) {
    if (block == nullptr || k == 0) return false;
    if (data == nullptr && length != 0) return false;
    return pkcs1_fits(k, length);
}

void frame_block(std::uint8_t* block, std::size_t k, std::uint8_t type, const std::uint8_t* data,
                 std::size_t length) {
    block[0] = 0x00;
    block[1] = type;
    // The separator comes just before the data. For example, with k = 128 and length = 35, it sits
    // at 92 and the data fills 93..127.
    block[k - length - 1] = 0x00;
    if (length != 0) std::memcpy(block + (k - length), data, length);
}

}  // namespace

bool build_pkcs1_type1_block(std::uint8_t* block, std::size_t k, const std::uint8_t* data,
                             std::size_t length) {
    if (!block_arguments_ok(block, k, data, length)) return false;
    // The padding covers indices 2 up to the separator, k - length - 3 bytes, which is at least 8
    // because pkcs1_fits passed.
    std::memset(block + 2, 0xFF, k - length - 3);
    frame_block(block, k, 0x01, data, length);
    return true;
}

CK_RV rewrite_type1_block(byte_buffer& block, const std::uint8_t* data, std::size_t length) {
    if (!pkcs1_fits(block.size(), length)) return CKR_DATA_LEN_RANGE;
    // The fit is tested first, so data that does not fit reports CKR_DATA_LEN_RANGE even when data
    // is NULL.
    if (data == nullptr && length != 0) return CKR_FUNCTION_FAILED;
    return build_pkcs1_type1_block(block.data(), block.size(), data, length) ? CKR_OK
                                                                             : CKR_FUNCTION_FAILED;
}

bool build_pkcs1_type2_block(std::uint8_t* block, std::size_t k, const std::uint8_t* message,
                             std::size_t length, const nonzero_byte_source& next_byte) {
    if (!block_arguments_ok(block, k, message, length)) return false;
    // next_byte is called k - length - 3 times, and each byte it returns is stored without
    // checking.
    for (std::size_t i = 2; i < k - length - 1; ++i) block[i] = next_byte();
    frame_block(block, k, 0x02, message, length);
    return true;
}

bool decode_pkcs1_type2_block(const std::uint8_t* block, std::size_t k, std::size_t* offset,
                              std::size_t* length) {
    // k is public; a block too short for any valid encoding says nothing secret.
    if (block == nullptr || k < pkcs1_overhead) return false;

    ct::mask good = ct::is_zero(block[0]) & ct::eq(block[1], 0x02);
    ct::mask found_separator = 0;
    std::size_t separator = 0;
    // Only the first zero at index 2 or later becomes the separator, since found_separator masks
    // out later zeros.
    for (std::size_t i = 2; i < k; ++i) {
        const ct::mask is_separator = ct::is_zero(block[i]) & ~found_separator;
        separator = ct::select(is_separator, i, separator);
        found_separator |= is_separator;
    }
    // PS runs from index 2 to the separator: at least eight bytes.
    good &= found_separator & ct::ge(separator, 2 + minimum_padding);

    // With no separator found, separator stays 0, but good is then zero, so both outputs become 0.
    const std::size_t message_offset = separator + 1;
    *offset = ct::select(good, message_offset, 0);
    *length = ct::select(good, k - message_offset, 0);
    return good != 0;
}

}  // namespace kr
