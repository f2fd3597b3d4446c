// DER encoder nodes, the DigestInfo and the EMSA-PKCS1-v1_5 block, the last
// against the published RSASSA-PKCS1-v1_5 signatures of FIPS 186 SigGen15.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include "mechanisms/der_encoder.h"
#include "mechanisms/digest_info.h"
#include "mechanisms/emsa_pkcs1_v15.h"
#include "unit/mechanisms_support/rsa_math.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;

// Encodes the node and fails the test if encode reports an error or if encoded_size predicted a
// different length, so every test below also checks the size computation.
byte_buffer encoding(const DER_encoder& node) {
    byte_buffer out;
    EXPECT_TRUE(node.encode(out));
    EXPECT_EQ(out.size(), node.encoded_size());
    return out;
}

// Lengths below 128 take one byte; larger ones take 0x80 plus the count of big-endian length
// bytes, so 300 = 0x012C becomes 82 01 2C.
TEST(der_encoder, length_octets_in_minimal_form) {
    struct row {
        std::size_t length;
        byte_buffer octets;
    };
    const row rows[] = {{0, {0x00}},
                        {127, {0x7F}},
                        {128, {0x81, 0x80}},
                        {255, {0x81, 0xFF}},
                        {256, {0x82, 0x01, 0x00}},
                        {300, {0x82, 0x01, 0x2C}},
                        {65535, {0x82, 0xFF, 0xFF}},
                        {65536, {0x83, 0x01, 0x00, 0x00}}};
    for (const auto& r : rows) {
        DER_encoder node(4);
        const byte_buffer content(r.length, 0xAB);
        node.set_content(content.data(), content.size());
        // Tag 4 has a one-byte identifier, so the length octets start at offset 1 and the content
        // follows them.
        const byte_buffer out = encoding(node);
        ASSERT_EQ(out.size(), 1 + r.octets.size() + r.length);
        EXPECT_EQ(byte_buffer(out.begin() + 1, out.begin() + 1 + r.octets.size()), r.octets)
            << r.length;
    }
}

// Tags up to 30 fit the identifier byte; from 31 on it is 0x1F followed by the tag in base-128
// digits, high first, with 0x80 on all but the last, so 300 = 2 * 128 + 44 gives 82 2C and
// 0xFFFFFFFF gives the five digits 8F FF FF FF 7F.
TEST(der_encoder, identifier_octets_for_high_tag_numbers) {
    struct row {
        std::uint32_t tag;
        byte_buffer identifier;
    };
    const row rows[] = {{4, {0x04}},
                        {30, {0x1E}},
                        {31, {0x1F, 0x1F}},
                        {127, {0x1F, 0x7F}},
                        {128, {0x1F, 0x81, 0x00}},
                        {300, {0x1F, 0x82, 0x2C}},
                        {0xFFFFFFFF, {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}}};
    for (const auto& r : rows) {
        const byte_buffer out = encoding(DER_encoder(r.tag));
        byte_buffer expected = r.identifier;
        expected.push_back(0x00);  // empty content
        EXPECT_EQ(out, expected) << r.tag;
    }
}

TEST(der_encoder, class_and_constructed_bits) {
    DER_encoder context_tag(3);
    // The class bits are merged into the identifier, so tag 3 with 0x80 encodes as 0x83 and stays
    // primitive; a SEQUENCE encodes as 0x30 and is constructed.
    context_tag.set_class(0x80);
    EXPECT_EQ(encoding(context_tag), (byte_buffer{0x83, 0x00}));
    EXPECT_TRUE(context_tag.is_primitive());
    DER_SEQUENCE_encoder sequence;
    EXPECT_TRUE(sequence.is_constructed());
    EXPECT_EQ(encoding(sequence), (byte_buffer{0x30, 0x00}));
}

TEST(der_encoder, children_and_content_are_appended_in_order) {
    DER_SEQUENCE_encoder outer;
    DER_encoder child(2);
    const std::uint8_t one = 0x01;
    child.set_content(&one, 1);
    // append_child takes the child's encoding at the time of the call, so clearing the child
    // afterwards still leaves 02 01 01 in the parent; append_content adds raw bytes after it.
    outer.append_child(child);
    child.set_content(nullptr, 0);  // later changes do not reach the parent
    const std::uint8_t null[] = {0x05, 0x00};
    outer.append_content(null, sizeof null);
    EXPECT_EQ(encoding(outer), (byte_buffer{0x30, 0x05, 0x02, 0x01, 0x01, 0x05, 0x00}));
    // The self-append adds the current 7-byte encoding, so the content grows from 5 to 12 bytes,
    // the 0x0c length.
    outer.append_child(outer);  // its own encoding, taken before the append
    EXPECT_EQ(encoding(outer), hex("300c 020101 0500 3005020101 0500"));
}

TEST(der_encoder, encode_into_refuses_a_short_buffer) {
    DER_encoder node(4);
    const byte_buffer content(10, 0x11);
    node.set_content_from(content);
    // 10 content bytes give 12 encoded bytes; the buffer holds 11, and a refused encode_into
    // writes none of them.
    byte_buffer buffer(node.encoded_size() - 1, 0xEE);
    EXPECT_FALSE(node.encode_into(buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, byte_buffer(buffer.size(), 0xEE));
    // encoded_byte returns 0 past the end; byte 1 is the length octet.
    EXPECT_EQ(node.encoded_byte(node.encoded_size()), 0);
    EXPECT_EQ(node.encoded_byte(1), 10);
}

// RFC 8017 section 9.2, note 1.
TEST(digest_info, prefixes_of_the_four_hashes) {
    // Index 0 to 3 selects the hash whose digest is h_len bytes long; each prefix ends in 04 and
    // the digest length, and the digest follows it unchanged.
    struct row {
        std::uint32_t index;
        std::size_t h_len;
        byte_buffer prefix;
    };
    const row rows[] = {
        {0, 20, hex("30 21 30 09 06 05 2b 0e 03 02 1a 05 00 04 14")},
        {1, 32, hex("30 31 30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20")},
        {2, 48, hex("30 41 30 0d 06 09 60 86 48 01 65 03 04 02 02 05 00 04 30")},
        {3, 64, hex("30 51 30 0d 06 09 60 86 48 01 65 03 04 02 03 05 00 04 40")},
    };
    for (const auto& r : rows) {
        byte_buffer digest(r.h_len);
        // Counting bytes make any shift or truncation of the appended digest visible.
        for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
        byte_buffer out;
        ASSERT_TRUE(build_digest_info(r.index, digest.data(), digest.size(), out));
        byte_buffer expected = r.prefix;
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(out, expected) << r.index;
    }
}

TEST(digest_info, unknown_index_and_odd_digest_lengths) {
    // out starts as 0x42 so that a refused call can be seen to leave it untouched.
    byte_buffer out{0x42};
    const std::uint8_t digest[20] = {};
    EXPECT_FALSE(build_digest_info(4, digest, sizeof digest, out));
    EXPECT_EQ(out, byte_buffer{0x42});

    // The digest length is not checked against the hash: an empty digest still yields the OCTET
    // STRING header 04 00.
    ASSERT_TRUE(build_digest_info(0, nullptr, 0, out));
    EXPECT_EQ(byte_buffer(out.end() - 2, out.end()), (byte_buffer{0x04, 0x00}));

    // A 200-byte digest needs long-form lengths: the OCTET STRING header is 04 81 C8, and the
    // outer length 15 + 3 + 200 = 218 also needs 81.
    const byte_buffer long_digest(200, 0x77);
    ASSERT_TRUE(build_digest_info(1, long_digest.data(), long_digest.size(), out));
    EXPECT_EQ(out[0], 0x30);
    EXPECT_EQ(out[1], 0x81);
    // 30 81 L, then the 15-byte algorithm SEQUENCE, then the OCTET STRING header.
    EXPECT_EQ(byte_buffer(out.begin() + 18, out.begin() + 21), (byte_buffer{0x04, 0x81, 0xC8}));
}

// EM = s^e mod n of each published signature must be the block that the
// hash-then-sign contexts build for the message.
template <class H>
void check_emsa_pkcs1(const byte_buffer& n, const byte_buffer& e, const byte_buffer& message,
                      const byte_buffer& signature, std::uint32_t index) {
    // The block is sized to the byte length of n as given in the file, and the index follows the
    // build_digest_info numbering.
    H hash;
    hash.Update(message.data(), message.size());
    byte_buffer block(n.size());
    ASSERT_TRUE(encode_digest_block(hash, index, block));
    EXPECT_EQ(block, test::rsa_apply(signature, e, n, n.size()));
}

TEST(emsa_pkcs1_v15, matches_fips_186_siggen15_signatures) {
    const auto entries =
        test::read_rsp(test::vectors_root + "asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp");
    byte_buffer n, e, message;
    std::string algorithm;
    int checked = 0;
    // n, e, SHAAlg and Msg keep their last values, so each S line is checked against the key and
    // message read before it.
    for (const auto& [name, value] : entries) {
        if (name == "n") n = hex(value);
        if (name == "e") e = hex(value);
        if (name == "SHAAlg") algorithm = value;
        if (name == "Msg") message = hex(value);
        if (name != "S") continue;
        const byte_buffer s = hex(value);
        if (algorithm == "SHA1")
            check_emsa_pkcs1<CryptoPP::SHA1>(n, e, message, s, 0);
        else if (algorithm == "SHA256")
            check_emsa_pkcs1<CryptoPP::SHA256>(n, e, message, s, 1);
        else if (algorithm == "SHA384")
            check_emsa_pkcs1<CryptoPP::SHA384>(n, e, message, s, 2);
        else if (algorithm == "SHA512")
            check_emsa_pkcs1<CryptoPP::SHA512>(n, e, message, s, 3);
        else
            continue;  // SHA-224 has no mechanism here
        ++checked;
    }
    // At least 40 checked signatures guard against a missing file or a reader that finds too few
    // entries.
    EXPECT_GE(checked, 40);
}

// The smallest block is the DigestInfo length plus 11: SHA-1 gives 15 + 20 + 11 = 46, SHA-256 19 +
// 32 + 11 = 62, SHA-384 19 + 48 + 11 = 78 and SHA-512 19 + 64 + 11 = 94.
TEST(emsa_pkcs1_v15, smallest_modulus_per_hash) {
    struct row {
        std::size_t smallest_k;
        bool (*encode)(byte_buffer&);
    };
    const row rows[] = {
        {46,
         [](byte_buffer& b) {
             CryptoPP::SHA1 h;
             return encode_digest_block(h, 0, b);
         }},
        {62,
         [](byte_buffer& b) {
             CryptoPP::SHA256 h;
             return encode_digest_block(h, 1, b);
         }},
        {78,
         [](byte_buffer& b) {
             CryptoPP::SHA384 h;
             return encode_digest_block(h, 2, b);
         }},
        {94,
         [](byte_buffer& b) {
             CryptoPP::SHA512 h;
             return encode_digest_block(h, 3, b);
         }},
    };
    for (const auto& r : rows) {
        byte_buffer fits(r.smallest_k), too_small(r.smallest_k - 1, 0x5A);
        EXPECT_TRUE(r.encode(fits)) << r.smallest_k;
        // At the smallest size the padding is exactly eight 0xFF bytes between 00 01 and 00.
        EXPECT_EQ(byte_buffer(fits.begin(), fits.begin() + 11), hex("0001ffffffffffffffff00"));
        EXPECT_FALSE(r.encode(too_small)) << r.smallest_k;
        // A block one byte short is refused and keeps its 0x5A fill.
        EXPECT_EQ(too_small, byte_buffer(r.smallest_k - 1, 0x5A));
    }
}

}  // namespace
}  // namespace kr
