// EMSA-PSS encoding and verification against the RFC 8017 examples (keys of
// 1024 to 1031 bits and more, salt 20) and FIPS 186 SigGenPSS (salt 20 and
// salt 0, four hashes): EM = s^e mod n must verify and, with the published
// salt, be exactly what the encoder builds.
#include <gtest/gtest.h>

#include <cryptopp/sha.h>

#include <set>

#include "mechanisms/emsa_pss.h"
#include "mechanisms/mgf1_core.h"
#include "unit/mechanisms_support/rsa_math.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using test::hex;

// Computes mHash with hash_update and a TruncatedFinal of the full digest size.
template <class H>
byte_buffer hash_of(const byte_buffer& message) {
    H hash;
    byte_buffer out(H::DIGESTSIZE);
    hash_update(hash, message.data(), message.size());
    hash.TruncatedFinal(out.data(), out.size());
    return out;
}

// Checks one published signature; with a salt also the encoding itself.
template <class H>
void check_signature(const byte_buffer& n, const byte_buffer& e, const byte_buffer& message,
                     const byte_buffer& signature, std::size_t s_len, const byte_buffer* salt) {
    // emBits is one less than the modulus bit length; for 1025 bits emBits is 1024, so EM is 128
    // bytes while n is 129, and rsa_apply returns s^e mod n in that shorter length.
    const std::size_t mod_bits = test::bit_length(n);
    const std::size_t em_bits = mod_bits - 1;
    const std::size_t em_length = pss_encoded_length(em_bits);
    const byte_buffer em = test::rsa_apply(signature, e, n, em_length);
    const byte_buffer m_hash = hash_of<H>(message);
    H hash;
    MGF1_core<H> mgf;
    // Verification needs only the salt length; the salt itself is recovered from EM.
    EXPECT_TRUE(emsa_pss_check(hash, mgf, m_hash.data(), em, em_bits, s_len)) << mod_bits;
    if (salt == nullptr) return;
    byte_buffer encoded;
    // With the published salt the encoder must rebuild EM byte for byte.
    ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, encoded, em_bits, m_hash.data(), salt->data(),
                                          salt->size()));
    EXPECT_EQ(encoded, em) << mod_bits;
}

TEST(emsa_pss, rfc_8017_examples_including_odd_modulus_sizes) {
    const auto blocks = test::read_labelled_hex(test::vectors_root +
                                                "asymmetric/RSA/pkcs-1v2-1d2-vec/pss-vect.txt");
    std::set<std::size_t> sizes;
    // Each Signature example comes with its key, and the salt length is taken from the published
    // salt.
    test::for_each_example(blocks, "Signature", [&](const test::rsa_key& key, const auto& fields) {
        const byte_buffer& salt = test::field(fields, "Salt");
        check_signature<CryptoPP::SHA1>(key.n, key.e, test::field(fields, "Message to be signed"),
                                        test::field(fields, "Signature"), salt.size(), &salt);
        // The bit lengths seen are collected to show that the odd sizes were actually reached.
        sizes.insert(test::bit_length(key.n));
    });
    // 1025 is the case modBits = 1 mod 8, where EM is one byte shorter than n.
    EXPECT_EQ(sizes,
              (std::set<std::size_t>{1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1536, 2048}));
}

// Only for salt length 0, where the salt is empty, is the encoding compared exactly; for other
// lengths no salt is passed, so the signature is only verified.
template <class H>
void check_siggen_entry(const byte_buffer& n, const byte_buffer& e, const byte_buffer& message,
                        const byte_buffer& signature, std::size_t s_len) {
    const byte_buffer empty_salt;
    check_signature<H>(n, e, message, signature, s_len, s_len == 0 ? &empty_salt : nullptr);
}

// Reads the file in order, keeping Salt len, the key and the message until they change, and
// returns how many signatures were checked.
int check_siggen_file(const std::string& name) {
    const auto entries = test::read_rsp(test::vectors_root + "asymmetric/RSA/FIPS_186-2/" + name);
    byte_buffer n, e, message;
    std::string algorithm;
    std::size_t s_len = 0;
    int checked = 0;
    for (const auto& [key, value] : entries) {
        if (key == "Salt len") s_len = std::stoul(value);
        if (key == "n") n = hex(value);
        if (key == "e") e = hex(value);
        if (key == "SHAAlg") algorithm = value;
        if (key == "Msg") message = hex(value);
        if (key != "S") continue;
        const byte_buffer s = hex(value);
        if (algorithm == "SHA1")
            check_siggen_entry<CryptoPP::SHA1>(n, e, message, s, s_len);
        else if (algorithm == "SHA256")
            check_siggen_entry<CryptoPP::SHA256>(n, e, message, s, s_len);
        else if (algorithm == "SHA384")
            check_siggen_entry<CryptoPP::SHA384>(n, e, message, s, s_len);
        else if (algorithm == "SHA512")
            check_siggen_entry<CryptoPP::SHA512>(n, e, message, s, s_len);
        else
            continue;
        ++checked;
    }
    return checked;
}

TEST(emsa_pss, fips_186_siggenpss_with_salt_20) {
    EXPECT_GE(check_siggen_file("SigGenPSS_186-2.rsp"), 40);
}

// Salt length 0 makes the encoding deterministic: it must match exactly.
TEST(emsa_pss, fips_186_siggenpss_with_empty_salt) {
    EXPECT_GE(check_siggen_file("SigGenPSS_186-3.rsp"), 40);
}

// pss_fits requires emLen >= hLen + sLen + 2: 64 + 62 + 2 = 128 fits, 63 does not, and 32 + 222 +
// 2 = 256 fits; in the SIZE_MAX rows a plain sum would wrap, SIZE_MAX - 21 + 20 + 2 giving 0, and
// they must still be refused.
TEST(emsa_pss, encoded_length_test_cannot_wrap) {
    struct row {
        std::size_t em_length, h_len, s_len;
        bool fits;
    };
    const row rows[] = {{128, 64, 62, true},        {128, 64, 63, false},
                        {128, 64, 64, false},       {256, 32, 222, true},
                        {256, 32, 223, false},      {34, 32, 0, true},
                        {33, 32, 0, false},         {0, 20, 0, false},
                        {128, 20, SIZE_MAX, false}, {128, 20, SIZE_MAX - 21, false}};
    for (const auto& r : rows)
        EXPECT_EQ(pss_fits(r.em_length, r.h_len, r.s_len), r.fits)
            << r.em_length << "/" << r.h_len << "/" << r.s_len;
}

// EM is ceil(emBits / 8) bytes and the top 8 * emLen - emBits bits of its first byte are cleared:
// emBits 2047 clears one (0x7F), 2048 none (0xFF), 2049 needs 257 bytes and clears seven (0x01),
// 2054 clears two (0x3F).
TEST(emsa_pss, leftmost_bits_by_modulus_size) {
    const byte_buffer m_hash(32, 0x33);
    const byte_buffer salt(32, 0x44);
    struct row {
        std::size_t mod_bits, em_length;
        std::uint8_t allowed;
    };
    const row rows[] = {{2048, 256, 0x7F}, {2049, 256, 0xFF}, {2050, 257, 0x01}, {2055, 257, 0x3F}};
    for (const auto& r : rows) {
        CryptoPP::SHA256 hash;
        MGF1_core<CryptoPP::SHA256> mgf;
        byte_buffer em;
        ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, em, r.mod_bits - 1, m_hash.data(),
                                              salt.data(), salt.size()));
        ASSERT_EQ(em.size(), r.em_length);
        // Every encoding ends in the 0xBC trailer.
        EXPECT_EQ(em.back(), 0xBC);
        EXPECT_EQ(em[0] & ~r.allowed, 0) << r.mod_bits;
        EXPECT_TRUE(emsa_pss_check(hash, mgf, m_hash.data(), em, r.mod_bits - 1, salt.size()));
    }
}

TEST(emsa_pss, verification_rejects_each_fault) {
    const byte_buffer m_hash(32, 0x33);
    const byte_buffer salt(20, 0x44);
    CryptoPP::SHA256 hash;
    MGF1_core<CryptoPP::SHA256> mgf;
    byte_buffer good;
    // With emBits 2047 EM is 256 bytes: masked DB at 0 to 222, H at 223 to 254 and 0xBC at 255, so
    // index 10 lies in DB and 240 in H.
    ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, good, 2047, m_hash.data(), salt.data(), 20));
    // Returns a copy of the good encoding with one byte XORed.
    auto changed = [&](std::size_t index, std::uint8_t x) {
        byte_buffer em = good;
        em[index] ^= x;
        return em;
    };
    byte_buffer other_hash = m_hash;
    other_hash[0] ^= 1;
    struct row {
        const char* what;
        byte_buffer em;
        const byte_buffer* m_hash;
        std::size_t s_len;
    };
    const row rows[] = {
        {"trailer BD", changed(255, 0x01), &m_hash, 20},
        {"leftmost bit set", changed(0, 0x80), &m_hash, 20},
        {"masked DB changed", changed(10, 0x01), &m_hash, 20},
        {"H changed", changed(240, 0x01), &m_hash, 20},
        {"other message hash", good, &other_hash, 20},
        {"other salt length", good, &m_hash, 32},
        {"salt length beyond EM", good, &m_hash, SIZE_MAX},
        {"EM one byte short", byte_buffer(good.begin() + 1, good.end()), &m_hash, 20},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(emsa_pss_check(hash, mgf, r.m_hash->data(), r.em, 2047, r.s_len)) << r.what;
    // The unchanged encoding still verifies, so each rejection above comes from its one change.
    EXPECT_TRUE(emsa_pss_check(hash, mgf, m_hash.data(), good, 2047, 20));

    // An MGF built on SHA-1 gives a different mask, so the unmasked DB no longer has the expected
    // form.
    MGF1_core<CryptoPP::SHA1> other_mgf;
    EXPECT_FALSE(emsa_pss_check(hash, other_mgf, m_hash.data(), good, 2047, 20));
}

TEST(emsa_pss, empty_padding_and_empty_salt) {
    CryptoPP::SHA512 hash;
    MGF1_core<CryptoPP::SHA512> mgf;
    const byte_buffer m_hash(64, 0x01);
    const byte_buffer salt(62, 0x02);
    byte_buffer em;
    // 1024-bit modulus with SHA-512: sLen 62 leaves no PS, 63 does not fit.
    ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, em, 1023, m_hash.data(), salt.data(), 62));
    // Here emLen 128 equals 64 + 62 + 2, so DB is just the 0x01 separator and the salt, and it
    // still verifies.
    EXPECT_TRUE(emsa_pss_check(hash, mgf, m_hash.data(), em, 1023, 62));
    const byte_buffer longer(63, 0x02);
    EXPECT_FALSE(emsa_pss_encode_with_salt(hash, mgf, em, 1023, m_hash.data(), longer.data(), 63));

    byte_buffer first, second;
    // A null salt of length 0 is accepted; with no random input the two encodings must be equal
    // and verify with sLen 0.
    ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, first, 1023, m_hash.data(), nullptr, 0));
    ASSERT_TRUE(emsa_pss_encode_with_salt(hash, mgf, second, 1023, m_hash.data(), nullptr, 0));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(emsa_pss_check(hash, mgf, m_hash.data(), first, 1023, 0));
}

}  // namespace
}  // namespace kr
