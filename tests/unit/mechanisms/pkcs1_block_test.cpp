// PKCS#1 v1.5 block formats: the type-1 signature block, the type-2
// encryption block against the published RSAES-PKCS1-v1_5 examples, and the
// strict type-2 decoder.
#include <gtest/gtest.h>

#include "mechanisms/pkcs1_block.h"
#include "unit/mechanisms_support/rsa_math.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;

TEST(pkcs1_type1_block, fits_exactly_eight_padding_bytes) {
    // 117 = 128 - 11: 00 01, eight FF bytes and the 00 separator take the other 11.
    const byte_buffer data(117, 0x61);
    byte_buffer block(128, 0x00);
    ASSERT_TRUE(build_pkcs1_type1_block(block.data(), 128, data.data(), data.size()));
    EXPECT_EQ(byte_buffer(block.begin(), block.begin() + 11), hex("0001ffffffffffffffff00"));
    EXPECT_EQ(byte_buffer(block.begin() + 11, block.end()), data);

    const byte_buffer too_long(118, 0x61);
    // A refused build must leave the output exactly as it was.
    const byte_buffer before = block;
    EXPECT_FALSE(build_pkcs1_type1_block(block.data(), 128, too_long.data(), too_long.size()));
    EXPECT_EQ(block, before);
}

TEST(pkcs1_type1_block, empty_data_and_refusals) {
    byte_buffer block(128);
    // Null data with zero length is accepted, and the padding then fills the 125 bytes between the
    // 00 01 header and the final 00.
    ASSERT_TRUE(build_pkcs1_type1_block(block.data(), block.size(), nullptr, 0));
    byte_buffer expected{0x00, 0x01};
    expected.insert(expected.end(), 125, 0xFF);
    expected.push_back(0x00);
    EXPECT_EQ(block, expected);

    // Null data with a non-zero length, a zero-length output, a null output, or a block under 11
    // bytes are all refused, and the small block stays untouched.
    EXPECT_FALSE(build_pkcs1_type1_block(block.data(), block.size(), nullptr, 3));
    EXPECT_FALSE(build_pkcs1_type1_block(block.data(), 0, nullptr, 0));
    EXPECT_FALSE(build_pkcs1_type1_block(nullptr, 128, nullptr, 0));
    byte_buffer tiny(10, 0x33);
    EXPECT_FALSE(build_pkcs1_type1_block(tiny.data(), tiny.size(), nullptr, 0));
    EXPECT_EQ(tiny, byte_buffer(10, 0x33));
}

// The length test may not wrap however large the length is.
TEST(pkcs1_fits, boundary_without_wrap) {
    struct row {
        std::size_t k, length;
        bool fits;
    };
    // A message fits when k >= 11 and length <= k - 11. With SIZE_MAX - 10, adding 11 wraps to 0
    // in size_t, so this row checks the wrapped sum is not taken for a fit.
    const row rows[] = {{128, 117, true},
                        {128, 118, false},
                        {11, 0, true},
                        {10, 0, false},
                        {0, 0, false},
                        {128, SIZE_MAX, false},
                        {128, SIZE_MAX - 10, false},
                        {256, 245, true},
                        {256, 246, false}};
    for (const auto& r : rows)
        EXPECT_EQ(pkcs1_fits(r.k, r.length), r.fits) << r.k << "/" << r.length;
}

TEST(pkcs1_type2_block, builds_the_published_examples) {
    const auto blocks =
        test::read_labelled_hex(test::vectors_root + "asymmetric/RSA/pkcs1v15crypt-vectors.txt");
    int checked = 0;
    test::for_each_example(blocks, "Encryption", [&](const test::rsa_key& key, const auto& fields) {
        const byte_buffer& message = test::field(fields, "Message");
        const byte_buffer& seed = test::field(fields, "Seed");
        const byte_buffer& ciphertext = test::field(fields, "Encryption");
        const std::size_t k = key.n.size();
        // The published seed is exactly the padding string, k - mLen - 3 bytes.
        ASSERT_EQ(seed.size(), k - message.size() - 3);
        std::size_t next = 0;
        byte_buffer em(k);
        // The generator hands out the seed bytes in order, so the padding equals the published
        // one.
        ASSERT_TRUE(build_pkcs1_type2_block(em.data(), k, message.data(), message.size(),
                                            [&] { return seed[next++]; }));
        // Every seed byte was drawn exactly once.
        EXPECT_EQ(next, seed.size());
        EXPECT_EQ(test::rsa_apply(em, key.e, key.n, k), ciphertext);

        // And the decoder recovers the message from the private-key result.
        const byte_buffer decrypted = test::rsa_apply(ciphertext, key.d, key.n, k);
        std::size_t offset = 0, length = 0;
        ASSERT_TRUE(decode_pkcs1_type2_block(decrypted.data(), k, &offset, &length));
        EXPECT_EQ(byte_buffer(decrypted.begin() + offset, decrypted.begin() + offset + length),
                  message);
        ++checked;
    });
    // At least 100 examples must be read, so a truncated or misread file fails.
    EXPECT_GE(checked, 100);
}

// Concatenates the parts in order into one block.
byte_buffer block_of(std::initializer_list<byte_buffer> parts) {
    byte_buffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(pkcs1_type2_block, decoder_accepts_only_well_formed_type2) {
    const byte_buffer ps8(8, 0x5C), ps7(7, 0x5C), zeros9(9, 0x00), ff8(8, 0xFF);
    const byte_buffer abc = hex("616263");
    struct row {
        const char* what;
        byte_buffer block;
        bool ok;
        byte_buffer message;
    };
    // A type-2 block needs 00 02, at least eight non-zero padding bytes, then a 00 separator. With
    // a zero first padding byte the separator sits at index 2 and the padding is empty. The
    // ten-byte block is shorter than the minimum 11 and has no separator.
    const row rows[] = {
        {"type 2, eight PS bytes", block_of({hex("0002"), ps8, hex("00"), abc}), true, abc},
        {"type 2, empty message", block_of({hex("0002"), ps8, hex("00")}), true, {}},
        {"type 2, seven PS bytes", block_of({hex("0002"), ps7, hex("00"), abc}), false, {}},
        {"type 2, no separator", block_of({hex("0002"), ps8, abc}), false, {}},
        {"type 2, zero first PS byte", block_of({hex("000200"), ps8, abc}), false, {}},
        {"type 1 block", block_of({hex("0001"), ff8, hex("00"), abc}), false, {}},
        {"type 0 block", block_of({hex("0000"), zeros9, abc}), false, {}},
        {"type 3 block", block_of({hex("0003"), ps8, hex("00"), abc}), false, {}},
        {"leading byte not zero", block_of({hex("0102"), ps8, hex("00"), abc}), false, {}},
        {"ten bytes", block_of({hex("0002"), ps8}), false, {}},
    };
    for (const auto& r : rows) {
        // Set to values these blocks cannot produce, so a successful decode must write both.
        std::size_t offset = 99, length = 99;
        const bool ok = decode_pkcs1_type2_block(r.block.data(), r.block.size(), &offset, &length);
        EXPECT_EQ(ok, r.ok) << r.what;
        if (ok) {
            EXPECT_EQ(byte_buffer(r.block.begin() + offset, r.block.begin() + offset + length),
                      r.message)
                << r.what;
        }
    }
}

TEST(pkcs1_type2_block, built_blocks_have_non_zero_padding_and_decode_back) {
    const byte_buffer message = hex("41424344");
    std::uint8_t next = 0;
    byte_buffer block(64);
    ASSERT_TRUE(
        build_pkcs1_type2_block(block.data(), block.size(), message.data(), message.size(),
                                [&] { return static_cast<std::uint8_t>(++next % 255 + 1); }));
    // The padding runs from index 2 up to 58, before the separator at 59, which is 57 = 64 - 4 - 3
    // bytes.
    for (std::size_t i = 2; i < block.size() - message.size() - 1; ++i) EXPECT_NE(block[i], 0) << i;
    std::size_t offset = 0, length = 0;
    ASSERT_TRUE(decode_pkcs1_type2_block(block.data(), block.size(), &offset, &length));
    EXPECT_EQ(length, message.size());
    // The message starts at 60 = 64 - 4.
    EXPECT_EQ(offset, 60u);

    // The longest message leaves exactly eight padding bytes.
    const byte_buffer longest(53, 0x11);
    EXPECT_TRUE(build_pkcs1_type2_block(block.data(), 64, longest.data(), longest.size(),
                                        [] { return std::uint8_t{7}; }));
    EXPECT_FALSE(build_pkcs1_type2_block(block.data(), 64, longest.data(), 54,
                                         [] { return std::uint8_t{7}; }));
}

}  // namespace
}  // namespace kr
