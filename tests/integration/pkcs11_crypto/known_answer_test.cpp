// Known answers through the function list: published vectors (RFC 8017
// examples, NIST CAVP files) with their keys imported onto the token and
// the OAEP seed or PSS salt scripted through the emulator, so that the
// module's output must match the vector byte for byte; and PKCS#1 v1.5
// signatures, which are deterministic, equal to OpenSSL's.
#include <filesystem>
#include <map>
#include <set>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

namespace vec = kr::test;

// Directory of the RSA vector files under the shared vectors root; each test appends its own
// file's path.
const std::string rsa_vectors = vec::vectors_root + "asymmetric/RSA/";

// Maps the SHAAlg value of a NIST file to a hash mechanism; 0 marks a hash without a mechanism
// here, and the loops below skip every S entry read while the hash is 0.
CK_MECHANISM_TYPE nist_hash(const std::string& name) {
    if (name == "SHA1") return CKM_SHA_1;
    if (name == "SHA256") return CKM_SHA256;
    if (name == "SHA384") return CKM_SHA384;
    if (name == "SHA512") return CKM_SHA512;
    return 0;  // SHA224: no mechanism of the module uses it
}

// Hash-and-sign PSS mechanism for a hash mechanism; anything other than SHA-1, SHA-256 or SHA-384
// falls to SHA-512, so callers pass only the four hashes nist_hash can return.
CK_MECHANISM_TYPE pss_mechanism_of(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA_1: return CKM_SHA1_RSA_PKCS_PSS;
        case CKM_SHA256: return CKM_SHA256_RSA_PKCS_PSS;
        case CKM_SHA384: return CKM_SHA384_RSA_PKCS_PSS;
        default: return CKM_SHA512_RSA_PKCS_PSS;
    }
}

// The same mapping for the PKCS#1 v1.5 hash-and-sign mechanisms, with the same SHA-512 fallback.
CK_MECHANISM_TYPE pkcs1_mechanism_of(CK_MECHANISM_TYPE hash) {
    switch (hash) {
        case CKM_SHA_1: return CKM_SHA1_RSA_PKCS;
        case CKM_SHA256: return CKM_SHA256_RSA_PKCS;
        case CKM_SHA384: return CKM_SHA384_RSA_PKCS;
        default: return CKM_SHA512_RSA_PKCS;
    }
}

class P11KnownAnswers : public CryptoTest {
protected:
    // The vector's key on the token, imported once per modulus.
    key_pair key_for(const bytes& n, const bytes& e, const bytes& d) {
        // The cache is keyed on the modulus alone: a later call with the same n returns the first
        // import, whatever e and d it passes.
        auto it = imported_.find(n);
        if (it == imported_.end())
            it = imported_.emplace(n, import(rsa_key_from(n, e, d).parts)).first;
        return it->second;
    }

    // Modulus to imported pair; gtest builds a new fixture for each test, so keys are imported
    // again in every test.
    std::map<bytes, key_pair> imported_;
};

TEST_F(P11KnownAnswers, RsaPssExamplesOfRfc8017WithScriptedSalts) {
    int cases = 0;
    vec::for_each_example(
        vec::read_labelled_hex(rsa_vectors + "pkcs-1v2-1d2-vec/pss-vect.txt"), "Signature",
        [&](const vec::rsa_key& key, const std::vector<vec::labelled_hex>& fields) {
            const bytes& message = vec::field(fields, "Message to be signed");
            const bytes& salt = vec::field(fields, "Salt");
            const bytes& expected = vec::field(fields, "Signature");
            SCOPED_TRACE(testing::Message()
                         << "modulus of " << key.n.size() << " bytes, case " << cases);
            const key_pair pair = key_for(key.n, key.e, key.d);
            // Salt length comes from the example's own salt; the RFC PSS examples use SHA-1 with
            // MGF1-SHA1.
            auto m = mechanism::pss(CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1, CKG_MGF1_SHA1, salt.size());
            // Scripted just before the sign so that the token's random bytes are the example's
            // salt, which makes the signature equal the published one byte for byte.
            script_random(salt);
            const result signed_ = sign(m, pair.priv, message);
            ASSERT_EQ(signed_.rv, CKR_OK);
            EXPECT_EQ(signed_.out, expected);
            // The published signature itself must also verify, not only the one the token just
            // produced.
            EXPECT_EQ(verify(m, pair.pub, message, expected), CKR_OK);
            ++cases;
        });
    // Sixty cases means six examples for each of the ten keys.
    EXPECT_EQ(cases, 60);  // ten keys of 1024 to 2048 bits, 1025 to 1031 among them
}

TEST_F(P11KnownAnswers, RsaPssNistSignaturesWithTheirSaltValues) {
    // Salt length 20, MGF1 with the signature hash; both the hashing
    // mechanisms and CKM_RSA_PKCS_PSS over the digest must give S.
    bytes n, e, d;
    // Counts S entries per (modulus bytes, hash); the post-increment returns the old count, so
    // counts 0, 1 and 2 go through and the fourth S of a pair onward is skipped.
    std::map<std::pair<std::size_t, CK_MECHANISM_TYPE>, int> taken;
    bytes salt, message;
    CK_MECHANISM_TYPE hash = 0;
    // Fields arrive in file order and persist across entries, so each S is checked with the most
    // recently read key, hash, salt and message.
    for (const auto& [name, value] :
         vec::read_rsp(rsa_vectors + "FIPS_186-2/SigGenPSS_186-2.txt")) {
        if (name == "n") n = vec::hex(value);
        if (name == "e") e = vec::hex(value);
        if (name == "d") d = vec::hex(value);
        if (name == "SHAAlg") hash = nist_hash(value);
        if (name == "SaltVal") salt = vec::hex(value);
        if (name == "Msg") message = vec::hex(value);
        if (name != "S" || hash == 0 || taken[{n.size(), hash}]++ >= 3) continue;
        const bytes expected = vec::hex(value);
        SCOPED_TRACE(testing::Message() << n.size() * 8 << "-bit key, hash 0x" << std::hex << hash);
        // Every S under one modulus reuses the key key_for imported the first time.
        const key_pair pair = key_for(n, e, d);

        // Hash-and-sign PSS with the salt length of SaltVal; mgf_of_hash pairs MGF1 with the
        // signature hash, as the file's signatures need.
        auto hashing = mechanism::pss(pss_mechanism_of(hash), hash, mgf_of_hash(hash), salt.size());
        // Scripted before each of the two signs so both draw the same salt.
        script_random(salt);
        EXPECT_EQ(sign(hashing, pair.priv, message).out, expected);
        auto on_digest = mechanism::pss(CKM_RSA_PKCS_PSS, hash, mgf_of_hash(hash), salt.size());
        script_random(salt);
        // CKM_RSA_PKCS_PSS receives the digest computed by OpenSSL and must give the same S as the
        // hashing mechanism.
        EXPECT_EQ(sign(on_digest, pair.priv, ossl_digest(md_of_hash(hash), message)).out, expected);
        EXPECT_EQ(verify(hashing, pair.pub, message, expected), CKR_OK);
    }
    EXPECT_EQ(taken.size(), 20u);  // five moduli of 1024 to 4096 bits, four hashes
}

TEST_F(P11KnownAnswers, RsaPssNistSignaturesWithoutSaltVerify) {
    bytes n, e, message;
    CK_MECHANISM_TYPE hash = 0;
    std::map<std::pair<std::size_t, CK_MECHANISM_TYPE>, int> taken;
    // Modulus to public key handle; a new map entry is value-initialized to 0, which marks a
    // modulus whose key is not yet created.
    std::map<bytes, CK_OBJECT_HANDLE> public_keys;
    for (const auto& [name, value] :
         vec::read_rsp(rsa_vectors + "FIPS_186-2/SigGenPSS_186-3.rsp")) {
        if (name == "n") n = vec::hex(value);
        if (name == "e") e = vec::hex(value);
        if (name == "SHAAlg") hash = nist_hash(value);
        if (name == "Msg") message = vec::hex(value);
        if (name != "S" || hash == 0 || taken[{n.size(), hash}]++ >= 3) continue;
        bytes signature = vec::hex(value);
        SCOPED_TRACE(testing::Message() << n.size() * 8 << "-bit key, hash 0x" << std::hex << hash);
        auto& key = public_keys[n];
        if (key == 0)
            key = create(std::move(attrs{}
                                       .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                       .ulong(CKA_KEY_TYPE, CKK_RSA)
                                       .flag(CKA_VERIFY, true)
                                       .add(CKA_MODULUS, n)
                                       .add(CKA_PUBLIC_EXPONENT, e)));
        // These signatures carry an empty salt, so salt length 0 must verify and 20 must fail,
        // showing the token uses the configured length.
        auto m = mechanism::pss(pss_mechanism_of(hash), hash, mgf_of_hash(hash), 0);
        EXPECT_EQ(verify(m, key, message, signature), CKR_OK);
        auto salted = mechanism::pss(pss_mechanism_of(hash), hash, mgf_of_hash(hash), 20);
        EXPECT_EQ(verify(salted, key, message, signature), CKR_SIGNATURE_INVALID);
        // Flipping the last bit of S must make the otherwise valid signature fail.
        signature.back() ^= 0x01;
        EXPECT_EQ(verify(m, key, message, signature), CKR_SIGNATURE_INVALID);
    }
    // One key for each of the file's five moduli.
    EXPECT_EQ(public_keys.size(), 5u);
}

TEST_F(P11KnownAnswers, RsaOaepExamplesOfRfc8017WithScriptedSeeds) {
    int cases = 0;
    vec::for_each_example(
        vec::read_labelled_hex(rsa_vectors + "pkcs-1v2-1d2-vec/oaep-vect.txt"), "Encryption",
        [&](const vec::rsa_key& key, const std::vector<vec::labelled_hex>& fields) {
            const bytes& message = vec::field(fields, "Message");
            const bytes& seed = vec::field(fields, "Seed");
            const bytes& expected = vec::field(fields, "Encryption");
            SCOPED_TRACE(testing::Message() << "case " << cases);
            const key_pair pair = key_for(key.n, key.e, key.d);
            // The RFC OAEP examples use SHA-1 with MGF1-SHA1 and no label.
            auto m = mechanism::oaep(CKM_SHA_1, CKG_MGF1_SHA1);
            // The scripted seed makes the randomized OAEP encryption deterministic, so it must
            // match the published ciphertext.
            script_random(seed);
            EXPECT_EQ(encrypt(m, pair.pub, message).out, expected);
            // Decrypting the published ciphertext must give back the message.
            const result plain = decrypt(m, pair.priv, expected);
            EXPECT_EQ(plain.rv, CKR_OK);
            EXPECT_EQ(plain.out, message);
            ++cases;
        });
    EXPECT_EQ(cases, 60);
}

TEST_F(P11KnownAnswers, RsaOaepWithOtherHashesDecryptsPublishedCiphertexts) {
    // Files of the cryptography project's OAEP vectors with SHA-2 hashes;
    // the example titles name the OAEP hash and the MGF1 hash.
    const std::map<std::string, CK_MECHANISM_TYPE> hashes = {{"sha1", CKM_SHA_1},
                                                             {"sha256", CKM_SHA256},
                                                             {"sha384", CKM_SHA384},
                                                             {"sha512", CKM_SHA512}};
    std::set<std::pair<CK_MECHANISM_TYPE, CK_MECHANISM_TYPE>> pairs;
    // Every file in the directory is read; SHA-224 files are skipped because no mechanism here
    // uses that hash.
    for (const auto& entry : std::filesystem::directory_iterator(rsa_vectors + "oaep-custom")) {
        const std::string file = entry.path().string();
        if (file.find("sha224") != std::string::npos) continue;
        int taken = 0;
        vec::for_each_example(
            vec::read_labelled_hex(file), "Encryption",
            [&](const vec::rsa_key& key, const std::vector<vec::labelled_hex>& fields) {
                // At most three examples per file: taken values 0, 1 and 2 go through, the fourth
                // example onward returns at once.
                if (taken++ >= 3) return;
                std::string title;
                // The example's title is the last field label holding "alg=".
                for (const auto& f : fields)
                    if (f.label.find("alg=") != std::string::npos) title = f.label;
                // Returns the text after tag up to the next space: for "alg=sha256 mgf1=sha1",
                // word("alg=") gives "sha256", and for the final word find returns npos so substr
                // takes the rest of the title.
                const auto word = [&](const std::string& tag) {
                    const std::size_t at = title.find(tag) + tag.size();
                    return title.substr(at, title.find(' ', at) - at);
                };
                // hashes.at throws for a name outside the map, failing the test rather than
                // picking some hash.
                const CK_MECHANISM_TYPE hash = hashes.at(word("alg="));
                const CK_MECHANISM_TYPE mgf_hash = hashes.at(word("mgf1="));
                SCOPED_TRACE(title);
                // Collects each pairing of OAEP hash and MGF1 hash met, counted at the end.
                pairs.insert({hash, mgf_hash});
                const key_pair pair = key_for(key.n, key.e, key.d);
                auto m = mechanism::oaep(hash, mgf_of_hash(mgf_hash));
                // Decryption only: these files supply no seed to script, so encryption could not
                // reproduce the ciphertext.
                const result plain = decrypt(m, pair.priv, vec::field(fields, "Encryption"));
                EXPECT_EQ(plain.rv, CKR_OK);
                EXPECT_EQ(plain.out, vec::field(fields, "Message"));
            });
    }
    // Four hashes times four MGF1 hashes is 16; leaving out SHA-1 with SHA-1 gives 15.
    EXPECT_EQ(pairs.size(),
              15u);  // every pairing but SHA-1 with SHA-1, which the RFC examples cover
}

TEST_F(P11KnownAnswers, Pkcs1v15PublishedSignaturesAndCiphertexts) {
    int signatures = 0;
    vec::for_each_example(
        vec::read_labelled_hex(rsa_vectors + "pkcs1v15sign-vectors.txt"), "Signature",
        [&](const vec::rsa_key& key, const std::vector<vec::labelled_hex>& fields) {
            const bytes& message = vec::field(fields, "Message to be signed");
            const bytes& expected = vec::field(fields, "Signature");
            const key_pair pair = key_for(key.n, key.e, key.d);
            // PKCS#1 v1.5 signature padding is deterministic, so the token's signature must equal
            // the published one without any scripting.
            mechanism m(CKM_SHA1_RSA_PKCS);
            EXPECT_EQ(sign(m, pair.priv, message).out, expected) << "signature " << signatures;
            EXPECT_EQ(verify(m, pair.pub, message, expected), CKR_OK);
            ++signatures;
        });
    EXPECT_EQ(signatures, 300);

    // Encryption padding is random, so the published ciphertexts are only decrypted.
    int ciphertexts = 0;
    vec::for_each_example(
        vec::read_labelled_hex(rsa_vectors + "pkcs1v15crypt-vectors.txt"), "Encryption",
        [&](const vec::rsa_key& key, const std::vector<vec::labelled_hex>& fields) {
            const key_pair pair = key_for(key.n, key.e, key.d);
            mechanism m(CKM_RSA_PKCS);
            const result plain = decrypt(m, pair.priv, vec::field(fields, "Encryption"));
            EXPECT_EQ(plain.rv, CKR_OK) << "ciphertext " << ciphertexts;
            EXPECT_EQ(plain.out, vec::field(fields, "Message"));
            ++ciphertexts;
        });
    EXPECT_EQ(ciphertexts, 300);
}

TEST_F(P11KnownAnswers, Pkcs1v15SignaturesEqualOpenSsl) {
    // Key sizes with k a multiple of eight bits and one without.
    for (const rsa_key* k : {&shared_rsa(1024), &shared_rsa(2048), &rfc_example_key(7)}) {
        const rsa_key& key = *k;
        const int bits = EVP_PKEY_get_bits(key.pkey.get());
        const key_pair pair = import(key.parts);
        // The message pattern is seeded with the bit count, so each key signs a different message.
        const bytes message = pattern(1000, static_cast<std::uint8_t>(bits));
        for (const CK_MECHANISM_TYPE hash : {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
            SCOPED_TRACE(testing::Message() << bits << "-bit key, hash 0x" << std::hex << hash);
            const bytes digest = ossl_digest(md_of_hash(hash), message);
            // OpenSSL's PKCS#1 v1.5 signature over the digest is the reference for both the
            // hashing and the raw mechanism.
            const bytes reference = ossl_sign(key.pkey.get(), pkcs1(md_of_hash(hash)), digest);
            // A signature is exactly k bytes, the modulus length.
            ASSERT_EQ(reference.size(), key.parts.n.size());

            mechanism hashing(pkcs1_mechanism_of(hash));
            EXPECT_EQ(sign(hashing, pair.priv, message).out, reference);
            EXPECT_EQ(verify(hashing, pair.pub, message, reference), CKR_OK);

            // CKM_RSA_PKCS over the DigestInfo, which OpenSSL's own RSA
            // signature recovers from the reference signature.
            bytes recovered(reference.size());
            {
                ossl::pkey_ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr));
                // verify_recover writes the recovered length here, so it starts at the buffer size
                // and the buffer is cut to it afterwards.
                std::size_t length = recovered.size();
                ASSERT_GT(EVP_PKEY_verify_recover_init(ctx.get()), 0);
                ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
                ASSERT_GT(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length,
                                                  reference.data(), reference.size()),
                          0);
                recovered.resize(length);
            }
            // The DigestInfo ends with the digest itself, so its last digest.size() bytes must
            // equal it.
            ASSERT_EQ(bytes(recovered.end() - digest.size(), recovered.end()), digest);
            mechanism raw(CKM_RSA_PKCS);
            // CKM_RSA_PKCS pads the DigestInfo as given; the padding is deterministic, so the
            // signature must be the reference again.
            EXPECT_EQ(sign(raw, pair.priv, recovered).out, reference);
            EXPECT_EQ(verify(raw, pair.pub, recovered, reference), CKR_OK);

            bytes forged = reference;
            // One bit flipped in the middle byte; both the hashing and the raw verify must refuse
            // it.
            forged[forged.size() / 2] ^= 0x40;
            EXPECT_EQ(verify(hashing, pair.pub, message, forged), CKR_SIGNATURE_INVALID);
            EXPECT_EQ(verify(raw, pair.pub, recovered, forged), CKR_SIGNATURE_INVALID);
        }
    }
}

}  // namespace
}  // namespace kr::p11_it
