// Raw, PKCS#1 v1.5 and OAEP encryption and decryption through a fake token
// that performs textbook RSA; OAEP also against Crypto++'s own RSAES-OAEP.
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "context_harness.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using namespace test;

// Two RSA keys with every usage bit set. Each handle is one more than the slot given to
// add_rsa_key.
class encryption : public ::testing::Test {
protected:
    void SetUp() override {
        token.add_rsa_key(0, rsa_key_of_bits(2048), all_usage);  // handle 1, k = 256
        token.add_rsa_key(1, rsa_key_of_bits(1024), all_usage);  // handle 2, k = 128
    }

    // Starts the operation with the given parameters and reports a failed start, but still returns
    // the empty record.
    record_ptr encryptor(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, void* params = nullptr,
                         CK_ULONG length = 0) {
        record_ptr r = start(token, driver_encrypt_init, type, key, nullptr, params, length);
        EXPECT_TRUE(r);
        return r;
    }
    record_ptr decryptor(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, void* params = nullptr,
                         CK_ULONG length = 0) {
        record_ptr r = start(token, driver_decrypt_init, type, key, nullptr, params, length);
        EXPECT_TRUE(r);
        return r;
    }

    // Replaces the token's answer to one command.
    void answer(std::uint8_t code, token_reply reply) {
        // Only one intercept is active: each call replaces the previous one. Commands other than
        // code fall through to the fake's normal handling, and the captured reply is given for
        // every matching request.
        token.intercept = [code, reply](const token_request& r) -> std::optional<token_reply> {
            if (r.command == code) return reply;
            return std::nullopt;
        };
    }

    fake_token token;
};

// --- CKM_RSA_X_509 ---

TEST_F(encryption, raw_sends_data_unchanged_and_returns_k_bytes) {
    // Handle 1, so k = 256. output_length is k for any input length. The token receives the data
    // with no padding, and the result is always k bytes.
    auto record = encryptor(CKM_RSA_X_509, 1);
    auto& context = context_of<encryptor_context>(record);
    for (std::size_t length : {std::size_t{1}, std::size_t{256}}) {
        byte_buffer data(length, 0x42);
        data[0] = 0x01;
        EXPECT_EQ(context.output_length(length), 256u);
        const crypt_result c = encrypt_with(context, data, 256);
        ASSERT_EQ(c.rv, CKR_OK);
        EXPECT_EQ(token.last(command::public_key_operation).data(), data);
        EXPECT_EQ(c.output.size(), 256u);
    }
}

TEST_F(encryption, raw_length_limits) {
    auto record = encryptor(CKM_RSA_X_509, 1);
    auto& context = context_of<encryptor_context>(record);
    // output_length does not reject 257, but encrypt does. Over k and empty inputs give
    // CKR_DATA_LEN_RANGE, and a capacity of k - 1 gives CKR_BUFFER_TOO_SMALL.
    EXPECT_EQ(context.output_length(257), 256u);
    EXPECT_EQ(encrypt_with(context, byte_buffer(257, 1), 300).rv, CKR_DATA_LEN_RANGE);
    EXPECT_EQ(encrypt_with(context, byte_buffer{}, 300).rv, CKR_DATA_LEN_RANGE);
    EXPECT_EQ(encrypt_with(context, byte_buffer(5, 1), 255).rv, CKR_BUFFER_TOO_SMALL);
    // All three refusals happen before any token traffic.
    EXPECT_TRUE(token.requests.size() == 1);  // only the key information
}

TEST_F(encryption, raw_decrypt_roundtrip_and_capacity) {
    auto enc = encryptor(CKM_RSA_X_509, 1);
    auto dec = decryptor(CKM_RSA_X_509, 1);
    auto& decrypt = context_of<decryptor_context>(dec);
    byte_buffer plain(256, 0x00);
    plain[255] = 0x07;  // small integer: the private-key result has leading zeros
    const crypt_result c = encrypt_with(context_of<encryptor_context>(enc), plain, 256);
    ASSERT_EQ(c.rv, CKR_OK);
    // For decryption, an input of k bytes reports k, and any longer input reports 0.
    EXPECT_EQ(decrypt.output_length(256), 256u);
    EXPECT_EQ(decrypt.output_length(257), 0u);

    // The capacity check comes before the private-key operation is sent.
    const std::size_t before = token.requests.size();
    EXPECT_EQ(decrypt_with(decrypt, c.output, 255).rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(token.requests.size(), before);

    token.strip_leading_zeros = true;  // the token sends the bare integer 7
    const crypt_result m = decrypt_with(decrypt, c.output, 256);
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(m.output, plain);  // brought back to k bytes
}

// RSA results shorter than k are left-padded (I2OSP); longer ones refused.
TEST_F(encryption, short_results_padded_long_results_refused) {
    struct row {
        CK_MECHANISM_TYPE type;
    };
    // For both raw and PKCS#1 encryption, a 255-byte token result (k - 1) gets one leading zero,
    // and a 257-byte one becomes CKR_DEVICE_ERROR.
    for (CK_MECHANISM_TYPE type : {CKM_RSA_X_509, CKM_RSA_PKCS}) {
        auto record = encryptor(type, 1);
        auto& context = context_of<encryptor_context>(record);
        answer(command::public_key_operation, {0, byte_buffer(255, 0xAB)});
        const crypt_result c = encrypt_with(context, bytes_of("x"), 256);
        ASSERT_EQ(c.rv, CKR_OK);
        ASSERT_EQ(c.output.size(), 256u);
        EXPECT_EQ(c.output[0], 0x00);
        EXPECT_EQ(c.output[1], 0xAB);

        answer(command::public_key_operation, {0, byte_buffer(257, 0xAB)});
        EXPECT_EQ(encrypt_with(context, bytes_of("x"), 300).rv, CKR_DEVICE_ERROR);
    }
    // Raw decryption applies the same upper limit.
    auto dec = decryptor(CKM_RSA_X_509, 1);
    answer(command::private_key_operation, {0, byte_buffer(257, 0xAB)});
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), byte_buffer(256, 1), 300).rv,
              CKR_DEVICE_ERROR);
}

TEST_F(encryption, token_failure_goes_through_the_status_table) {
    auto record = encryptor(CKM_RSA_X_509, 1);
    // The token's not_logged_in status must come back as CKR_USER_NOT_LOGGED_IN.
    answer(command::public_key_operation, {device_status::not_logged_in, {}});
    EXPECT_EQ(encrypt_with(context_of<encryptor_context>(record), bytes_of("x"), 256).rv,
              CKR_USER_NOT_LOGGED_IN);
}

// --- CKM_RSA_PKCS ---

TEST_F(encryption, pkcs_block_has_non_zero_random_padding) {
    // Handle 2, so k = 128. For the 3-byte message, EM is 00 02, then 128 - 3 - 3 = 122 non-zero
    // bytes at indices 2 to 123, the 00 separator at 124, and the message at 125 to 127.
    auto record = encryptor(CKM_RSA_PKCS, 2);
    auto& context = context_of<encryptor_context>(record);
    const byte_buffer message = bytes_of("abc");
    ASSERT_EQ(encrypt_with(context, message, 128).rv, CKR_OK);
    // The token's public-key operation received EM itself.
    const byte_buffer em = token.last(command::public_key_operation).data();
    ASSERT_EQ(em.size(), 128u);
    EXPECT_EQ(em[0], 0x00);
    EXPECT_EQ(em[1], 0x02);
    for (std::size_t i = 2; i < 124; ++i) EXPECT_NE(em[i], 0x00) << i;
    EXPECT_EQ(em[124], 0x00);
    EXPECT_EQ(byte_buffer(em.begin() + 125, em.end()), message);

    // The same message gives a different EM the second time, which shows the padding is drawn
    // fresh each time.
    ASSERT_EQ(encrypt_with(context, message, 128).rv, CKR_OK);
    EXPECT_NE(token.last(command::public_key_operation).data(), em);
}

TEST_F(encryption, pkcs_message_length_boundary_k_minus_11) {
    auto record = encryptor(CKM_RSA_PKCS, 2);
    auto& context = context_of<encryptor_context>(record);
    // With k = 128 the limit is 128 - 11 = 117 bytes; output_length still answers 128 for 118.
    EXPECT_EQ(context.output_length(118), 128u);
    EXPECT_EQ(encrypt_with(context, byte_buffer(117, 0x61), 128).rv, CKR_OK);
    EXPECT_EQ(encrypt_with(context, byte_buffer(118, 0x61), 128).rv, CKR_DATA_LEN_RANGE);
    const crypt_result empty = encrypt_with(context, byte_buffer{}, 128);
    // An empty message is allowed: the padding then runs through index 126, leaving em[127] as the
    // separator.
    EXPECT_EQ(empty.rv, CKR_OK);
    const byte_buffer em = token.last(command::public_key_operation).data();
    EXPECT_EQ(em[127], 0x00);

    // A length that would wrap an addition is still refused.
    std::uint8_t out[128];
    std::size_t length = 0;
    const std::uint8_t in = 0;
    // SIZE_MAX - 5 plus the 11 bytes of padding wraps to 5, so a check written as length + 11 <= k
    // would pass it; refusal is expected here.
    EXPECT_EQ(context.encrypt(&in, SIZE_MAX - 5, out, sizeof out, &length), CKR_DATA_LEN_RANGE);
}

TEST_F(encryption, pkcs_roundtrip_through_the_token) {
    auto enc = encryptor(CKM_RSA_PKCS, 1);
    auto dec = decryptor(CKM_RSA_PKCS, 1);
    auto& decrypt = context_of<decryptor_context>(dec);
    // Handle 1: 256 - 11 = 245 is the largest message, and also the capacity given below.
    EXPECT_EQ(decrypt.output_length(256), 245u);
    EXPECT_EQ(decrypt.output_length(257), 0u);
    token.strip_leading_zeros = true;  // EM begins 00 02: the token may drop the 00
    // The messages cover a short one, an empty one and the 245-byte maximum.
    for (const byte_buffer& message : {bytes_of("hello"), byte_buffer{}, byte_buffer(245, 0x5A)}) {
        const crypt_result c = encrypt_with(context_of<encryptor_context>(enc), message, 256);
        ASSERT_EQ(c.rv, CKR_OK);
        const crypt_result m = decrypt_with(decrypt, c.output, 245);
        ASSERT_EQ(m.rv, CKR_OK) << message.size();
        EXPECT_EQ(m.output, message);
    }
}

// Concatenates the parts in order.
byte_buffer join(std::initializer_list<byte_buffer> parts) {
    byte_buffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Blocks of type 0 and 1, short padding and a missing separator are all
// decryption errors; the token's reply is the decrypted EM.
TEST_F(encryption, pkcs_decryption_accepts_only_type2_blocks) {
    auto dec = decryptor(CKM_RSA_PKCS, 2);
    auto& decrypt = context_of<decryptor_context>(dec);
    const byte_buffer abc = bytes_of("abc");
    auto padded = [](std::uint8_t type, std::size_t ps_length, std::uint8_t ps_byte,
                     const byte_buffer& tail) {
        byte_buffer em = {0x00, type};
        em.insert(em.end(), ps_length, ps_byte);
        em.insert(em.end(), tail.begin(), tail.end());
        return em;
    };
    // 2 + 122 + 1 + 3 = 128 bytes, exactly k for handle 2.
    const byte_buffer good = padded(2, 122, 0x33, join({{0x00}, abc}));
    struct row {
        const char* what;
        byte_buffer reply;
        CK_RV rv;
    };
    // A 127-byte reply is left-padded back to k and still parses, but dropping two bytes moves the
    // 02 out of place. Any reply of k + 1 is a device error rather than a padding error.
    const row rows[] = {
        {"type 2", good, CKR_OK},
        {"type 2, leading 00 dropped by the token", byte_buffer(good.begin() + 1, good.end()),
         CKR_OK},
        {"type 2, one byte short of a block", byte_buffer(good.begin() + 2, good.end()),
         CKR_ENCRYPTED_DATA_INVALID},
        {"type 1 block", padded(1, 122, 0xFF, join({{0x00}, abc})), CKR_ENCRYPTED_DATA_INVALID},
        {"type 0 block", padded(0, 122, 0x00, join({{0x41}, abc})), CKR_ENCRYPTED_DATA_INVALID},
        {"seven padding bytes", padded(2, 7, 0x33, join({{0x00}, byte_buffer(117, 0x41)})),
         CKR_ENCRYPTED_DATA_INVALID},
        {"no separator", padded(2, 126, 0x33, {}), CKR_ENCRYPTED_DATA_INVALID},
        {"type 3", padded(3, 122, 0x33, join({{0x00}, abc})), CKR_ENCRYPTED_DATA_INVALID},
        {"ten bytes", byte_buffer(10, 0x02), CKR_ENCRYPTED_DATA_INVALID},
        {"empty reply", byte_buffer{}, CKR_ENCRYPTED_DATA_INVALID},
        {"k + 1 bytes", byte_buffer(129, 0x00), CKR_DEVICE_ERROR},
    };
    for (const auto& r : rows) {
        answer(command::private_key_operation, {0, r.reply});
        // The ciphertext bytes do not matter, since the intercept fixes the decrypted EM. The
        // capacity is k - 11 = 117.
        const crypt_result m = decrypt_with(decrypt, byte_buffer(128, 0x01), 117);
        EXPECT_EQ(m.rv, r.rv) << r.what;
        if (m.rv == CKR_OK) {
            EXPECT_EQ(m.output, abc) << r.what;
        }
    }
}

TEST_F(encryption, pkcs_decryption_respects_the_capacity) {
    auto dec = decryptor(CKM_RSA_PKCS, 2);
    // EM with the smallest padding of 8 bytes: 2 + 8 + 1 + 117 = 128. The message length is known
    // only after unpadding, so the capacity check follows the token call.
    byte_buffer em = {0x00, 0x02};
    em.insert(em.end(), 8, 0x33);
    em.push_back(0x00);
    em.insert(em.end(), 117, 0x41);
    answer(command::private_key_operation, {0, em});
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), byte_buffer(128, 1), 116).rv,
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), byte_buffer(128, 1), 117).output,
              byte_buffer(117, 0x41));
}

TEST_F(encryption, pkcs_decryption_with_a_key_too_small_for_any_block) {
    // keys[1] is handle 2; with a size of 11 bytes, k - 11 leaves room for no message, so
    // output_length is 0.
    token.keys[1].size = 11;
    auto dec = decryptor(CKM_RSA_PKCS, 2);
    EXPECT_EQ(context_of<decryptor_context>(dec).output_length(11), 0u);
}

// --- CKM_RSA_PKCS_OAEP ---

CK_RSA_PKCS_OAEP_PARAMS oaep(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf,
                             byte_buffer* label = nullptr) {
    // Without a label, the pointer is null and the length 0.
    return {hash, mgf, CKZ_DATA_SPECIFIED, label ? label->data() : nullptr,
            label ? label->size() : 0};
}

// All 16 pairings of OAEP hash and MGF1 hash, each a roundtrip on handle 1 with the label "label".
TEST_F(encryption, oaep_roundtrip_for_every_hash_pairing) {
    const CK_MECHANISM_TYPE hashes[] = {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512};
    const CK_RSA_PKCS_MGF_TYPE mgfs[] = {CKG_MGF1_SHA1, CKG_MGF1_SHA256, CKG_MGF1_SHA384,
                                         CKG_MGF1_SHA512};
    byte_buffer label = bytes_of("label");
    token.strip_leading_zeros = true;  // EM begins 00: the token may drop it
    for (auto hash : hashes)
        for (auto mgf : mgfs) {
            auto params = oaep(hash, mgf, &label);
            auto enc = encryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
            auto dec = decryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
            const crypt_result c =
                encrypt_with(context_of<encryptor_context>(enc), bytes_of("secret"), 256);
            ASSERT_EQ(c.rv, CKR_OK);
            const crypt_result m = decrypt_with(context_of<decryptor_context>(dec), c.output, 256);
            ASSERT_EQ(m.rv, CKR_OK) << hash << "/" << mgf;
            EXPECT_EQ(m.output, bytes_of("secret"));
        }
}

// Crypto++'s own RSAES-OAEP (SHA-1 and SHA-256, MGF1 over the same hash)
// reads what the contexts write, and the contexts read what it writes.
template <class H>
void interoperate_with_cryptopp(fake_token& token, encryption* fixture, CK_MECHANISM_TYPE hash,
                                CK_RSA_PKCS_MGF_TYPE mgf) {
    // Crypto++ gets the same n, e and d as the fake token's 2048-bit key, which is handle 1.
    const rsa_key_pair& pair = rsa_key_of_bits(2048);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(pair.n, pair.e, pair.d);
    typename CryptoPP::RSAES<CryptoPP::OAEP<H>>::Decryptor their_decryptor(key);
    typename CryptoPP::RSAES<CryptoPP::OAEP<H>>::Encryptor their_encryptor(key);

    auto params = oaep(hash, mgf);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &params, sizeof params};
    // Both starts share raw. Each result is moved into its own record_ptr before the next start
    // overwrites raw.
    operation_record* raw = nullptr;
    ASSERT_EQ(driver_encrypt_init(&token.link, &mechanism, 1, &raw), CKR_OK);
    record_ptr enc(raw);
    ASSERT_EQ(driver_decrypt_init(&token.link, &mechanism, 1, &raw), CKR_OK);
    record_ptr dec(raw);

    const byte_buffer message = bytes_of("interoperable message");
    const crypt_result ours = encrypt_with(context_of<encryptor_context>(enc), message, 256);
    ASSERT_EQ(ours.rv, CKR_OK);
    // MaxPlaintextLength bounds the buffer, and messageLength then trims it to the recovered
    // message.
    byte_buffer recovered(their_decryptor.MaxPlaintextLength(ours.output.size()));
    const auto result =
        their_decryptor.Decrypt(rng, ours.output.data(), ours.output.size(), recovered.data());
    ASSERT_TRUE(result.isValidCoding);
    recovered.resize(result.messageLength);
    EXPECT_EQ(recovered, message);

    // The other direction: Crypto++ encrypts, and our decryptor must recover the message.
    byte_buffer theirs(their_encryptor.CiphertextLength(message.size()));
    their_encryptor.Encrypt(rng, message.data(), message.size(), theirs.data());
    const crypt_result back = decrypt_with(context_of<decryptor_context>(dec), theirs, 256);
    ASSERT_EQ(back.rv, CKR_OK);
    EXPECT_EQ(back.output, message);
    (void)fixture;
}

TEST_F(encryption, oaep_interoperates_with_an_independent_implementation) {
    interoperate_with_cryptopp<CryptoPP::SHA1>(token, this, CKM_SHA_1, CKG_MGF1_SHA1);
    interoperate_with_cryptopp<CryptoPP::SHA256>(token, this, CKM_SHA256, CKG_MGF1_SHA256);
}

// k = 256 and hLen = 32 for SHA-256, so the largest message is 256 - 64 - 2 = 190 bytes; 191 is
// refused.
TEST_F(encryption, oaep_message_length_boundary_k_minus_2hlen_minus_2) {
    auto params = oaep(CKM_SHA256, CKG_MGF1_SHA256);
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    auto dec = decryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    auto& encrypt = context_of<encryptor_context>(enc);
    const crypt_result c = encrypt_with(encrypt, byte_buffer(190, 0x77), 256);
    ASSERT_EQ(c.rv, CKR_OK);
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), c.output, 256).output,
              byte_buffer(190, 0x77));
    EXPECT_EQ(encrypt_with(encrypt, byte_buffer(191, 0x77), 256).rv, CKR_DATA_LEN_RANGE);
    std::uint8_t out[256];
    std::size_t length = 0;
    const std::uint8_t in = 0;
    // A SIZE_MAX length must be refused even though adding the overhead would wrap.
    EXPECT_EQ(encrypt.encrypt(&in, SIZE_MAX, out, sizeof out, &length), CKR_DATA_LEN_RANGE);
}

TEST_F(encryption, oaep_with_a_modulus_too_small_for_the_hash) {
    auto params = oaep(CKM_SHA512, CKG_MGF1_SHA512);
    // SHA-512 needs 2 × 64 + 2 = 130 bytes, but k is only 128. The start still succeeds and
    // output_length still reports k; the failure appears as CKR_FUNCTION_FAILED at encrypt and
    // decrypt.
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 2, &params, sizeof params);  // k = 128 < 130
    auto dec = decryptor(CKM_RSA_PKCS_OAEP, 2, &params, sizeof params);
    EXPECT_EQ(context_of<encryptor_context>(enc).output_length(1), 128u);
    EXPECT_EQ(encrypt_with(context_of<encryptor_context>(enc), bytes_of("x"), 128).rv,
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), byte_buffer(128, 1), 128).rv,
              CKR_FUNCTION_FAILED);
}

TEST_F(encryption, oaep_decryption_input_and_capacity) {
    auto params = oaep(CKM_SHA_1, CKG_MGF1_SHA1);
    auto dec = decryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    auto& decrypt = context_of<decryptor_context>(dec);
    // output_length answers k for a 255-byte input and 0 for one over k.
    EXPECT_EQ(decrypt.output_length(257), 0u);
    EXPECT_EQ(decrypt.output_length(255), 256u);
    const std::size_t before = token.requests.size();
    // OAEP ciphertext must be exactly k bytes. The capacity must also be the full k: 255 is
    // refused even though a SHA-1 message holds at most 256 - 42 = 214 bytes. Neither call reaches
    // the token.
    EXPECT_EQ(decrypt_with(decrypt, byte_buffer(255, 1), 256).rv, CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(decrypt_with(decrypt, byte_buffer(256, 1), 255).rv, CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(token.requests.size(), before);
}

// A ciphertext made with the label "one" and SHA-256 on both sides. A different label, MGF1 hash
// or OAEP hash each make decryption fail with CKR_FUNCTION_FAILED.
TEST_F(encryption, oaep_ciphertext_under_other_parameters_fails) {
    byte_buffer label = bytes_of("one"), other_label = bytes_of("two");
    auto made = oaep(CKM_SHA256, CKG_MGF1_SHA256, &label);
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 1, &made, sizeof made);
    const crypt_result c = encrypt_with(context_of<encryptor_context>(enc), bytes_of("m"), 256);
    ASSERT_EQ(c.rv, CKR_OK);
    for (auto params :
         {oaep(CKM_SHA256, CKG_MGF1_SHA256, &other_label), oaep(CKM_SHA256, CKG_MGF1_SHA1, &label),
          oaep(CKM_SHA384, CKG_MGF1_SHA256, &label)}) {
        auto dec = decryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
        EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), c.output, 256).rv,
                  CKR_FUNCTION_FAILED);
    }
}

TEST_F(encryption, oaep_seed_comes_from_the_token_and_its_failure_is_fixed) {
    auto params = oaep(CKM_SHA256, CKG_MGF1_SHA256);
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    auto& encrypt = context_of<encryptor_context>(enc);
    const crypt_result first = encrypt_with(encrypt, bytes_of("m"), 256);
    const crypt_result second = encrypt_with(encrypt, bytes_of("m"), 256);
    // The seed is requested from the token, 32 bytes for SHA-256, and two encryptions of the same
    // message differ.
    EXPECT_EQ(token.last(command::random).random_count(), 32u);
    EXPECT_NE(first.output, second.output);

    // A failed random request and a 31-byte one both fail the encryption before any public-key
    // operation, so only the first two encryptions reach the token.
    answer(command::random, {device_status::not_logged_in, {}});
    EXPECT_EQ(encrypt_with(encrypt, bytes_of("m"), 256).rv, CKR_FUNCTION_FAILED);
    answer(command::random, {0, byte_buffer(31, 1)});
    EXPECT_EQ(encrypt_with(encrypt, bytes_of("m"), 256).rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(token.count(command::public_key_operation), 2u);
}

TEST_F(encryption, oaep_results_longer_than_k_are_refused) {
    auto params = oaep(CKM_SHA_1, CKG_MGF1_SHA1);
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    auto dec = decryptor(CKM_RSA_PKCS_OAEP, 1, &params, sizeof params);
    // A 257-byte result is refused as CKR_DEVICE_ERROR, both after encryption and after
    // decryption.
    answer(command::public_key_operation, {0, byte_buffer(257, 1)});
    EXPECT_EQ(encrypt_with(context_of<encryptor_context>(enc), bytes_of("m"), 300).rv,
              CKR_DEVICE_ERROR);
    token.intercept = [](const token_request& r) -> std::optional<token_reply> {
        if (r.command == command::private_key_operation) return token_reply{0, byte_buffer(257, 0)};
        return std::nullopt;
    };
    EXPECT_EQ(decrypt_with(context_of<decryptor_context>(dec), byte_buffer(256, 1), 300).rv,
              CKR_DEVICE_ERROR);
}

// Handle 2, so k = 128. A null pointer with length 0 is a valid empty message; the ciphertext
// fills out exactly, and decryption yields nothing.
TEST_F(encryption, oaep_empty_message) {
    auto params = oaep(CKM_SHA_1, CKG_MGF1_SHA1);
    auto enc = encryptor(CKM_RSA_PKCS_OAEP, 2, &params, sizeof params);
    auto dec = decryptor(CKM_RSA_PKCS_OAEP, 2, &params, sizeof params);
    byte_buffer out(128);
    std::size_t length = 0;
    // Calls the context directly, because encrypt_with would pass a buffer's data pointer rather
    // than null.
    ASSERT_EQ(context_of<encryptor_context>(enc).encrypt(nullptr, 0, out.data(), 128, &length),
              CKR_OK);
    const crypt_result m = decrypt_with(context_of<decryptor_context>(dec), out, 128);
    EXPECT_EQ(m.rv, CKR_OK);
    EXPECT_TRUE(m.output.empty());
}

}  // namespace
}  // namespace kr
