// MGF1 (RFC 8017 B.2.1) against the intermediate values of the RFC's OAEP
// and PSS examples, and its counter and length behaviour.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include "mechanisms/mgf1_core.h"
#include "mechanisms/mgf1_factory.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;

// Returns the bytes of the first block whose label begins with prefix, since rfind at position 0
// can only match at the start. With no match it records a non-fatal failure and returns a
// function-static empty buffer, so the caller's reference stays valid and the test fails later on
// size or content instead of crashing.
const byte_buffer& starting_with(const std::vector<test::labelled_hex>& blocks,
                                 const std::string& prefix) {
    for (const auto& b : blocks)
        if (b.label.rfind(prefix, 0) == 0) return b.bytes;
    ADD_FAILURE() << "no block " << prefix;
    static const byte_buffer none;
    return none;
}

// Allocates exactly length bytes and lets the generator fill them from the seed. The generator
// object survives the call, so the tests can read its counter and last block afterwards.
byte_buffer mask(MGF1_base& mgf, std::size_t length, const byte_buffer& seed) {
    byte_buffer out(length);
    mgf.generate(out.data(), length, seed.data(), seed.size());
    return out;
}

TEST(mgf1, rfc_8017_oaep_intermediate_values) {
    const auto blocks = test::read_labelled_hex(test::vectors_root +
                                                "asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-int.txt");
    const byte_buffer& seed = starting_with(blocks, "seed");
    const byte_buffer& db_mask = starting_with(blocks, "dbMask");
    const byte_buffer& masked_db = starting_with(blocks, "maskedDB");
    const byte_buffer& seed_mask = starting_with(blocks, "seedMask");
    ASSERT_EQ(seed.size(), 20u);
    ASSERT_EQ(db_mask.size(), 107u);  // six blocks, the last contributing 7 bytes
    MGF1_core<CryptoPP::SHA1> mgf;
    EXPECT_EQ(mask(mgf, db_mask.size(), seed), db_mask);
    // 107 bytes of SHA-1 output take blocks 0 to 5 (five full blocks and 7 bytes of a sixth), so
    // the counter has advanced to 6.
    EXPECT_EQ(mgf.counter(), 6u);
    // The same generator is reused for the seed mask over maskedDB, so this also shows that the
    // counter left at 6 by the first mask does not leak into the second.
    EXPECT_EQ(mask(mgf, seed_mask.size(), masked_db), seed_mask);
}

TEST(mgf1, rfc_8017_pss_intermediate_values) {
    const auto blocks =
        test::read_labelled_hex(test::vectors_root + "asymmetric/RSA/pkcs-1v2-1d2-vec/pss-int.txt");
    // The whole label text is used as the prefix so that a block whose label merely starts with
    // "hash" is not taken instead.
    const byte_buffer& hash = starting_with(blocks, "hash = Hash(inBlock)");
    const byte_buffer& db_mask = starting_with(blocks, "dbMask");
    MGF1_core<CryptoPP::SHA1> mgf;
    // In the PSS example the mask seed is the hash H, and dbMask is MGF1(H) cut to the length of
    // the published dbMask.
    EXPECT_EQ(mask(mgf, db_mask.size(), hash), db_mask);
}

// MGF1 by its definition: the first L bytes of H(seed||0) || H(seed||1) || ...
template <class H>
byte_buffer reference_mask(const byte_buffer& seed, std::size_t length) {
    byte_buffer out;
    // Stops once at least length bytes are collected and trims afterwards. For example, length 21
    // with SHA-1 takes counters 0 and 1 (40 bytes) and keeps 21.
    for (std::uint32_t counter = 0; out.size() < length; ++counter) {
        H hash;
        // The counter is encoded as four big-endian bytes, so counter 1 becomes 00 00 00 01.
        const std::uint8_t c[4] = {
            static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
            static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        // An empty seed is not passed to Update at all, and the block is then the hash of the
        // counter bytes alone.
        if (!seed.empty()) hash.Update(seed.data(), seed.size());
        hash.Update(c, 4);
        byte_buffer block(H::DIGESTSIZE);
        hash.Final(block.data());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

TEST(mgf1, lengths_around_the_block_size_for_each_hash) {
    const byte_buffer seed = hex("0123456789abcdef");
    struct row {
        CK_RSA_PKCS_MGF_TYPE code;
        std::size_t h_len;
        byte_buffer (*reference)(const byte_buffer&, std::size_t);
    };
    const row rows[] = {{CKG_MGF1_SHA1, 20, reference_mask<CryptoPP::SHA1>},
                        {CKG_MGF1_SHA256, 32, reference_mask<CryptoPP::SHA256>},
                        {CKG_MGF1_SHA384, 48, reference_mask<CryptoPP::SHA384>},
                        {CKG_MGF1_SHA512, 64, reference_mask<CryptoPP::SHA512>}};
    // Each supported code must give a generator with the expected digest size whose output equals
    // the by-definition reference.
    for (const auto& r : rows) {
        auto mgf = make_mgf1(r.code);
        ASSERT_TRUE(mgf);
        EXPECT_EQ(mgf->digest_size(), r.h_len);
        // The lengths sit around the block boundary: one short of, exactly, and one past a block.
        // 3*h_len+7 needs a partial fourth block (67 bytes for SHA-1), and 511 is a multiple of
        // none of 20, 32, 48 or 64.
        for (std::size_t length : {std::size_t{1}, r.h_len - 1, r.h_len, r.h_len + 1, 2 * r.h_len,
                                   3 * r.h_len + 7, std::size_t{511}}) {
            EXPECT_EQ(mask(*mgf, length, seed), r.reference(seed, length))
                << r.h_len << "/" << length;
            // The braces pass an empty seed, so only the counter is hashed.
            EXPECT_EQ(mask(*mgf, length, {}), r.reference({}, length));
        }
    }
    // These two codes are expected to give a null generator.
    EXPECT_FALSE(make_mgf1(CKG_MGF1_SHA224));
    EXPECT_FALSE(make_mgf1(0));
}

TEST(mgf1, counter_and_repeatability) {
    MGF1_core<CryptoPP::SHA1> sha1;
    const byte_buffer seed = hex("aa");
    const byte_buffer first = mask(sha1, 40, seed);
    // 40 bytes are exactly two SHA-1 blocks, counters 0 and 1.
    EXPECT_EQ(sha1.counter(), 2u);
    EXPECT_EQ(mask(sha1, 40, seed), first);  // every mask restarts the counter
    // block() still holds the last digest computed, counter 1's, which is output bytes 20 to 39.
    EXPECT_EQ(0, std::memcmp(sha1.block(), first.data() + 20, 20));

    MGF1_core<CryptoPP::SHA512> sha512;
    EXPECT_EQ(mask(sha512, 20, seed).size(), 20u);
    // A 20-byte mask needs only one 64-byte block; the other 44 bytes are dropped.
    EXPECT_EQ(sha512.counter(), 1u);

    std::uint8_t untouched = 0x5A;
    sha512.generate(&untouched, 0, seed.data(), seed.size());
    sha512.generate(nullptr, 10, seed.data(), seed.size());
    // A zero length or a null output writes nothing, and the counter keeps the 1 left by the
    // previous mask.
    EXPECT_EQ(untouched, 0x5A);
    EXPECT_EQ(sha512.counter(), 1u);
}

}  // namespace
}  // namespace kr
