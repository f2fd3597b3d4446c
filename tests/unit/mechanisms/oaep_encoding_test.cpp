// EME-OAEP against the RFC 8017 examples (SHA-1) and the pyca OAEP files
// for every pairing of OAEP hash and MGF1 hash, plus the decoder's faults.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <filesystem>

#include "mechanisms/mgf1_core.h"
#include "mechanisms/mgf1_factory.h"
#include "mechanisms/oaep_encoding.h"
#include "unit/mechanisms_support/rsa_math.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;

// Ties a hash's name, as written in the vector file labels, to its MGF1 code, its digest length,
// and a function that hashes a label with it.
struct hash_choice {
    const char* name;
    CK_RSA_PKCS_MGF_TYPE mgf;
    std::size_t h_len;
    byte_buffer (*lhash)(const byte_buffer& label);
};

// Builds lHash with H through hash_label into DIGESTSIZE bytes. With an empty label this is the
// hash of the empty string, which every unlabelled example uses.
template <class H>
byte_buffer label_hash(const byte_buffer& label) {
    H hash;
    byte_buffer out(H::DIGESTSIZE);
    hash_label(hash, label, out.data());
    return out;
}

// The order matters: hashes[0] is SHA-1, which the RFC and fault tests index directly.
const hash_choice hashes[] = {
    {"sha1", CKG_MGF1_SHA1, 20, label_hash<CryptoPP::SHA1>},
    {"sha256", CKG_MGF1_SHA256, 32, label_hash<CryptoPP::SHA256>},
    {"sha384", CKG_MGF1_SHA384, 48, label_hash<CryptoPP::SHA384>},
    {"sha512", CKG_MGF1_SHA512, 64, label_hash<CryptoPP::SHA512>},
};

// Exact-name linear lookup. A name not in the table, such as one for SHA-224, gives nullptr, and
// the caller then skips that file.
const hash_choice* find_hash(const std::string& name) {
    for (const auto& h : hashes)
        if (name == h.name) return &h;
    return nullptr;
}

// Decodes EM = c^d mod n and compares the message.
void expect_decodes(const test::rsa_key& key, const byte_buffer& ciphertext,
                    const hash_choice& oaep, const hash_choice& mgf_hash,
                    const byte_buffer& message) {
    // k is the modulus length in bytes, and rsa_apply returns k bytes, so em is the whole encoded
    // block including its leading byte.
    const std::size_t k = key.n.size();
    byte_buffer em = test::rsa_apply(ciphertext, key.d, key.n, k);
    auto mgf = make_mgf1(mgf_hash.mgf);
    // These examples carry no label, so lHash is the OAEP hash of the empty string.
    const byte_buffer lhash = oaep.lhash({});
    std::size_t offset = 0, length = 0;
    // offset and length point into em, so the message is read out of the decoded block itself.
    ASSERT_TRUE(eme_oaep_decode(*mgf, em.data(), k, lhash.data(), oaep.h_len, &offset, &length))
        << oaep.name << "/" << mgf_hash.name;
    EXPECT_EQ(byte_buffer(em.begin() + offset, em.begin() + offset + length), message);
}

TEST(eme_oaep, rfc_8017_examples_encode_with_their_seed_and_decode) {
    const auto blocks = test::read_labelled_hex(test::vectors_root +
                                                "asymmetric/RSA/pkcs-1v2-1d2-vec/oaep-vect.txt");
    // The RFC examples use SHA-1 both as the OAEP hash and inside MGF1.
    const hash_choice& sha1 = hashes[0];
    int checked = 0;
    test::for_each_example(blocks, "Encryption", [&](const test::rsa_key& key, const auto& fields) {
        const byte_buffer& message = test::field(fields, "Message");
        const byte_buffer& seed = test::field(fields, "Seed");
        const byte_buffer& ciphertext = test::field(fields, "Encryption");
        const std::size_t k = key.n.size();
        MGF1_core<CryptoPP::SHA1> mgf;
        const byte_buffer lhash = sha1.lhash({});
        // Encoding with the example's own seed makes the normally random encoding reproducible, so
        // the public-key result must equal the published ciphertext byte for byte.
        byte_buffer em(k);
        ASSERT_TRUE(eme_oaep_encode(mgf, em.data(), k, lhash.data(), 20, message.data(),
                                    message.size(), seed.data()));
        EXPECT_EQ(test::rsa_apply(em, key.e, key.n, k), ciphertext);
        expect_decodes(key, ciphertext, sha1, sha1, message);
        ++checked;
    });
    // The count catches examples skipped by the reader: the file is expected to yield exactly 60.
    EXPECT_EQ(checked, 60);
}

TEST(eme_oaep, every_pairing_of_oaep_and_mgf1_hash) {
    const std::string dir = test::vectors_root + "asymmetric/RSA/oaep-custom/";
    int files = 0;
    // Each file is read on its own, with its own pairing, count and usable flag.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto blocks = test::read_labelled_hex(entry.path().string());
        const hash_choice* oaep = nullptr;
        const hash_choice* mgf_hash = nullptr;
        bool usable = true;
        int checked = 0;
        test::for_each_example(
            blocks, "Encryption", [&](const test::rsa_key& key, const auto& fields) {
                // The pairing comes from a field label holding both "alg=" and "mgf1=". The OAEP
                // name runs from after "alg=" to the next space, and the MGF1 name to the label's
                // end, so "alg=sha256 mgf1=sha384" gives sha256 and sha384.
                for (const auto& f : fields) {
                    const auto alg = f.label.find("alg=");
                    const auto mgf = f.label.find("mgf1=");
                    if (alg == std::string::npos || mgf == std::string::npos) continue;
                    oaep = find_hash(f.label.substr(alg + 4, f.label.find(' ', alg) - alg - 4));
                    mgf_hash = find_hash(f.label.substr(mgf + 5));
                    // Each label that carries both markers resets usable, so the last one seen
                    // decides.
                    usable = oaep != nullptr && mgf_hash != nullptr;  // SHA-224 has no mechanism
                }
                // Once ten examples have passed, the rest of the file is skipped.
                if (!usable || checked == 10)
                    return;  // ten private-key operations per file suffice
                expect_decodes(key, test::field(fields, "Encryption"), *oaep, *mgf_hash,
                               test::field(fields, "Message"));
                ++checked;
            });
        // A file whose pairing has no table entry is neither counted nor required to have checked
        // anything.
        if (usable) {
            EXPECT_GT(checked, 0) << entry.path();
            ++files;
        }
    }
    // Every pairing but SHA-1/SHA-1, which the RFC examples cover.
    EXPECT_EQ(files, 15);
}

// Encoding and decoding are inverse for each pairing, with a label.
TEST(eme_oaep, roundtrip_with_mixed_hashes_and_label) {
    const byte_buffer label = hex("6c6162656c");
    const byte_buffer message = hex("00ff0102");
    for (const auto& oaep : hashes)
        for (const auto& mgf_hash : hashes) {
            // 256 bytes hold the message for every pairing: even with SHA-512 up to 256 - 128 - 2
            // = 126 bytes fit, and the message has 4.
            const std::size_t k = 256;
            // A fixed seed of the OAEP hash's length makes each encoding repeatable.
            const byte_buffer seed(oaep.h_len, 0xA5);
            const byte_buffer lhash = oaep.lhash(label);
            auto mgf = make_mgf1(mgf_hash.mgf);
            byte_buffer em(k);
            ASSERT_TRUE(eme_oaep_encode(*mgf, em.data(), k, lhash.data(), oaep.h_len,
                                        message.data(), message.size(), seed.data()));
            EXPECT_EQ(em[0], 0x00);
            std::size_t offset = 0, length = 0;
            ASSERT_TRUE(
                eme_oaep_decode(*mgf, em.data(), k, lhash.data(), oaep.h_len, &offset, &length));
            EXPECT_EQ(byte_buffer(em.begin() + offset, em.begin() + offset + length), message);
        }
}

TEST(eme_oaep, message_length_boundary_k_minus_2hlen_minus_2) {
    struct row {
        std::size_t k, h_len, length;
        bool fits;
    };
    // A message fits when length <= k - 2*h_len - 2. 128 - 40 - 2 = 86, so 86 fits and 87 does
    // not. With SHA-512, 128 bytes cannot hold even an empty message while 130 holds exactly that.
    // 42 is the smallest SHA-1 block for an empty message, and the SIZE_MAX row must not wrap into
    // a small value.
    const row rows[] = {{128, 20, 86, true},       {128, 20, 87, false}, {128, 64, 0, false},
                        {130, 64, 0, true},        {130, 64, 1, false},  {256, 32, 190, true},
                        {256, 32, 191, false},     {42, 20, 0, true},    {41, 20, 0, false},
                        {128, 20, SIZE_MAX, false}};
    for (const auto& r : rows)
        EXPECT_EQ(oaep_fits(r.k, r.h_len, r.length), r.fits)
            << r.k << "/" << r.h_len << "/" << r.length;

    // The longest message leaves DB = lHash || 01 || M.
    MGF1_core<CryptoPP::SHA1> mgf;
    const byte_buffer lhash = hashes[0].lhash({});
    const byte_buffer seed(20, 0x01);
    // With 86 bytes the padding string is empty: DB is 20 + 1 + 86 = 107 bytes, which is k - h_len
    // - 1.
    const byte_buffer longest(86, 0x42);
    byte_buffer em(128);
    ASSERT_TRUE(
        eme_oaep_encode(mgf, em.data(), 128, lhash.data(), 20, longest.data(), 86, seed.data()));
    std::size_t offset = 0, length = 0;
    ASSERT_TRUE(eme_oaep_decode(mgf, em.data(), 128, lhash.data(), 20, &offset, &length));
    EXPECT_EQ(length, 86u);
    // One byte more than fits is refused.
    EXPECT_FALSE(
        eme_oaep_encode(mgf, em.data(), 128, lhash.data(), 20, longest.data(), 87, seed.data()));
}

// Builds a k-byte EM from a chosen DB and first byte, masked like the encoder
// does, so that each decoding fault can be placed precisely.
byte_buffer masked_block(std::uint8_t first, const byte_buffer& db, std::size_t h_len) {
    // Produces first || maskedSeed || maskedDB. DB is masked first with MGF1(seed), then the seed
    // with MGF1(maskedDB); that order is required because the seed's mask is taken over the
    // already masked DB.
    MGF1_core<CryptoPP::SHA1> mgf;
    const byte_buffer seed(h_len, 0x3C);
    // With a 20-byte lHash, 60 zeros and a 4-byte tail, DB has 84 bytes and the block 1 + 20 + 84
    // = 105.
    byte_buffer em(1 + h_len + db.size());
    em[0] = first;
    mgf.generate(em.data() + 1 + h_len, db.size(), seed.data(), h_len);
    for (std::size_t i = 0; i < db.size(); ++i) em[1 + h_len + i] ^= db[i];
    mgf.generate(em.data() + 1, h_len, em.data() + 1 + h_len, db.size());
    for (std::size_t i = 0; i < h_len; ++i) em[1 + i] ^= seed[i];
    return em;
}

TEST(eme_oaep, decoder_faults_share_one_verdict) {
    const byte_buffer lhash = hashes[0].lhash({});
    byte_buffer wrong_lhash = lhash;
    // Flips the low bit of the last lHash byte, so the label hash differs in a single bit.
    wrong_lhash[19] ^= 1;
    auto db = [&](const byte_buffer& head, const byte_buffer& tail) {
        byte_buffer out = head;
        out.insert(out.end(), 60, 0x00);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct row {
        const char* what;
        std::uint8_t first;
        byte_buffer db;
        bool ok;
    };
    // Each failing row differs from the well-formed one in one respect, and each must produce the
    // same false result. With no separator, the bytes after lHash are all zero; in the last row a
    // 02 comes before the 01.
    const row rows[] = {
        {"well formed", 0x00, db(lhash, hex("01 414243")), true},
        {"empty message", 0x00, db(lhash, hex("01")), true},
        {"first byte not zero", 0x01, db(lhash, hex("01 414243")), false},
        {"wrong label hash", 0x00, db(wrong_lhash, hex("01 414243")), false},
        {"no separator", 0x00, db(lhash, hex("000000")), false},
        {"non-zero byte before separator", 0x00, db(lhash, hex("02 01 4142")), false},
    };
    for (const auto& r : rows) {
        byte_buffer em = masked_block(r.first, r.db, 20);
        // A fresh generator per row keeps one row's state out of the next.
        MGF1_core<CryptoPP::SHA1> mgf;
        std::size_t offset = 0, length = 0;
        EXPECT_EQ(eme_oaep_decode(mgf, em.data(), em.size(), lhash.data(), 20, &offset, &length),
                  r.ok)
            << r.what;
    }
    MGF1_core<CryptoPP::SHA1> mgf;
    // 41 is below 2*20 + 2 = 42, the smallest SHA-1 block that can hold even an empty message.
    byte_buffer short_block(41);
    std::size_t offset = 0, length = 0;
    EXPECT_FALSE(eme_oaep_decode(mgf, short_block.data(), 41, lhash.data(), 20, &offset, &length));
}

}  // namespace
}  // namespace kr
