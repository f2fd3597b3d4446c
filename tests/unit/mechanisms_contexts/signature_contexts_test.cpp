// Raw, PKCS#1 v1.5, hash-then-sign and ECDSA signature contexts through a
// fake token; RSASSA-PKCS1-v1_5 signatures checked by Crypto++'s verifier.
#include <gtest/gtest.h>

#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "context_harness.h"
#include "unit/mechanisms_support/vector_files.h"

namespace kr {
namespace {

using namespace test;

// Each test gets a fresh fixture and so a fresh fake token; counts of sign and verify commands
// start from zero in every test, and handles 1 to 3 mean the same keys throughout.
class signatures : public ::testing::Test {
protected:
    // The tests pick keys by handle: 1 is the full-size RSA key, 2 the RSA key too short for the
    // SHA-384 and SHA-512 encodings, 3 the EC key whose signatures the tests expect to be 64
    // bytes.
    void SetUp() override {
        token.add_rsa_key(0, rsa_key_of_bits(2048), all_usage);  // handle 1, k = 256
        token.add_rsa_key(1, rsa_key_of_bits(512), all_usage);   // handle 2, k = 64
        token.add_ec_key(2, 64, all_usage);                      // handle 3
    }

    // Uses EXPECT_TRUE, not ASSERT_TRUE, because gtest's ASSERT macros only work in functions
    // returning void; a failed start is recorded and the record is returned as it is.
    record_ptr signer(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        record_ptr r = start(token, driver_sign_init, type, key);
        EXPECT_TRUE(r);
        return r;
    }
    record_ptr verifier(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        record_ptr r = start(token, driver_verify_init, type, key);
        EXPECT_TRUE(r);
        return r;
    }
    // Installs a hook that replies with the canned reply only to requests carrying this command
    // byte and returns nullopt for every other one; the hook stays until intercept is reset.
    void answer(std::uint8_t code, token_reply reply) {
        token.intercept = [code, reply](const token_request& r) -> std::optional<token_reply> {
            if (r.command == code) return reply;
            return std::nullopt;
        };
    }

    fake_token token;
};

// Checks a signature apart from the code under test: Crypto++ hashes the message with H itself and
// checks the PKCS#1 v1.5 encoding under the public half of rsa_key_of_bits(2048), which SetUp also
// installed as handle 1.
template <class H>
bool cryptopp_accepts(const byte_buffer& message, const byte_buffer& signature) {
    const rsa_key_pair& pair = rsa_key_of_bits(2048);
    CryptoPP::RSA::PublicKey key;
    key.Initialize(pair.n, pair.e);
    typename CryptoPP::RSASS<CryptoPP::PKCS1v15, H>::Verifier verifier(key);
    return verifier.VerifyMessage(message.data(), message.size(), signature.data(),
                                  signature.size());
}

// --- hash-then-sign, PKCS#1 v1.5 ---

TEST_F(signatures, pkcs1_with_hashing_verifies_independently) {
    const byte_buffer message = bytes_of("The quick brown fox");
    // Pairs each hash-then-sign mechanism with the Crypto++ check for the same hash, through a
    // function pointer to one instance of the template.
    struct row {
        CK_MECHANISM_TYPE type;
        bool (*accepts)(const byte_buffer&, const byte_buffer&);
    };
    const row rows[] = {{CKM_SHA1_RSA_PKCS, cryptopp_accepts<CryptoPP::SHA1>},
                        {CKM_SHA256_RSA_PKCS, cryptopp_accepts<CryptoPP::SHA256>},
                        {CKM_SHA384_RSA_PKCS, cryptopp_accepts<CryptoPP::SHA384>},
                        {CKM_SHA512_RSA_PKCS, cryptopp_accepts<CryptoPP::SHA512>}};
    // For each hash, the signature must have k = 256 bytes, pass Crypto++ and the context's own
    // verifier, and fail verification once a single letter of the message changes.
    for (const auto& r : rows) {
        auto record = signer(r.type, 1);
        auto& context = context_of<signer_context>(record);
        EXPECT_TRUE(context.supports_multi_part());
        EXPECT_EQ(context.signature_length(), 256u);
        const signed_result s = sign_with(context, &message);
        ASSERT_EQ(s.rv, CKR_OK);
        ASSERT_EQ(s.signature.size(), 256u);
        EXPECT_TRUE(r.accepts(message, s.signature)) << r.type;

        auto check = verifier(r.type, 1);
        EXPECT_EQ(verify_with(context_of<verifier_context>(check), &message, s.signature), CKR_OK);
        auto wrong = verifier(r.type, 1);
        const byte_buffer other = bytes_of("The quick brown fix");
        EXPECT_EQ(verify_with(context_of<verifier_context>(wrong), &other, s.signature),
                  CKR_SIGNATURE_INVALID);
    }
}

// The token must receive the whole padded block, so padding is done before the command: 00 01, 202
// bytes of FF, then the 52-byte tail (a 00, a 19-byte prefix and the 32-byte digest of abc), 2 +
// 202 + 52 = 256 = k.
TEST_F(signatures, sha256_block_sent_to_the_token) {
    auto record = signer(CKM_SHA256_RSA_PKCS, 1);
    const byte_buffer abc = bytes_of("abc");
    ASSERT_EQ(sign_with(context_of<signer_context>(record), &abc).rv, CKR_OK);
    byte_buffer expected = {0x00, 0x01};
    expected.insert(expected.end(), 202, 0xFF);
    const byte_buffer tail =
        hex("00 3031300d060960864801650304020105000420"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(token.last(command::sign).data(), expected);
}

// Three one-byte updates must hash to the same block as "abc" given at once, since only the final
// digest reaches the token.
TEST_F(signatures, parts_sign_like_one_piece_and_empty_data_signs_the_empty_message) {
    auto whole = signer(CKM_SHA1_RSA_PKCS, 1);
    const byte_buffer abc = bytes_of("abc");
    ASSERT_EQ(sign_with(context_of<signer_context>(whole), &abc).rv, CKR_OK);
    const byte_buffer one_piece = token.last(command::sign).data();

    auto parts = signer(CKM_SHA1_RSA_PKCS, 1);
    auto& context = context_of<signer_context>(parts);
    for (char c : std::string("abc")) {
        const auto byte = static_cast<std::uint8_t>(c);
        context.update(&byte, 1);
    }
    // nullptr adds no further data here, so only the three updated bytes are hashed.
    ASSERT_EQ(sign_with(context, nullptr).rv, CKR_OK);
    EXPECT_EQ(token.last(command::sign).data(), one_piece);

    auto empty = signer(CKM_SHA1_RSA_PKCS, 1);
    ASSERT_EQ(sign_with(context_of<signer_context>(empty), nullptr).rv, CKR_OK);
    const byte_buffer block = token.last(command::sign).data();
    // The last 20 bytes of the block are the SHA-1 digest, which for no data at all must be the
    // digest of the empty message.
    EXPECT_EQ(byte_buffer(block.end() - 20, block.end()),
              hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// Smallest k per hash: 46, 62, 78, 94 bytes. A 64-byte key fits SHA-256 but
// not SHA-384 or SHA-512, and the refusal sends nothing.
TEST_F(signatures, modulus_too_small_for_the_digest_info) {
    const byte_buffer data = bytes_of("data");
    struct row {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
    };
    const row rows[] = {{CKM_SHA1_RSA_PKCS, CKR_OK},
                        {CKM_SHA256_RSA_PKCS, CKR_OK},
                        {CKM_SHA384_RSA_PKCS, CKR_FUNCTION_FAILED},
                        {CKM_SHA512_RSA_PKCS, CKR_FUNCTION_FAILED}};
    // For each hash, k stays 64 even when the encoding cannot fit. A refusal returns
    // CKR_FUNCTION_FAILED and leaves both command counts where they were, while the fitting hashes
    // send exactly one command each.
    for (const auto& r : rows) {
        auto record = signer(r.type, 2);
        const std::size_t sent = token.count(command::sign);
        EXPECT_EQ(context_of<signer_context>(record).signature_length(), 64u);
        EXPECT_EQ(sign_with(context_of<signer_context>(record), &data).rv, r.rv) << r.type;
        EXPECT_EQ(token.count(command::sign), sent + (r.rv == CKR_OK ? 1 : 0));
        auto check = verifier(r.type, 2);
        const std::size_t checked = token.count(command::verify);
        // The 64-byte all-ones signature is arbitrary, so its verdict for a fitting hash is not
        // checked; only whether CKR_FUNCTION_FAILED appears, and whether a command was sent.
        const CK_RV v = verify_with(context_of<verifier_context>(check), &data, byte_buffer(64, 1));
        EXPECT_EQ(v == CKR_FUNCTION_FAILED, r.rv != CKR_OK);
        EXPECT_EQ(token.count(command::verify), checked + (r.rv == CKR_OK ? 1 : 0));
    }
}

// --- CKM_RSA_PKCS without hashing ---

TEST_F(signatures, pkcs1_data_length_boundary_k_minus_11) {
    // Without hashing, the data is padded as it is, so this mechanism is single-part and takes at
    // most k - 11 = 245 bytes; SIZE_MAX checks the limit at the very top of the size_t range.
    auto record = signer(CKM_RSA_PKCS, 1);
    auto& context = context_of<signer_context>(record);
    EXPECT_FALSE(context.supports_multi_part());
    EXPECT_TRUE(context.accepts_data_length(245));
    EXPECT_FALSE(context.accepts_data_length(246));
    EXPECT_FALSE(context.accepts_data_length(SIZE_MAX));
    EXPECT_EQ(context.signature_length(), 256u);
    const byte_buffer too_long(246, 1);
    // The refused 246-byte update leaves the context usable: the 245-byte sign that follows still
    // succeeds.
    EXPECT_EQ(context.update(too_long.data(), too_long.size()), CKR_DATA_LEN_RANGE);
    const byte_buffer fits(245, 0x61);
    const signed_result s = sign_with(context, &fits);
    ASSERT_EQ(s.rv, CKR_OK);
    const byte_buffer block = token.last(command::sign).data();
    // With 245 bytes of data the padding is as short as it gets: 256 - 245 - 3 = 8 bytes of FF
    // between 00 01 and the 00 separator.
    EXPECT_EQ(byte_buffer(block.begin(), block.begin() + 11), hex("0001ffffffffffffffff00"));

    auto check = verifier(CKM_RSA_PKCS, 1);
    auto& verify = context_of<verifier_context>(check);
    // The verifier takes only signatures of exactly k bytes.
    EXPECT_TRUE(verify.accepts_signature_length(256));
    EXPECT_FALSE(verify.accepts_signature_length(255));
    EXPECT_EQ(verify_with(verify, &fits, s.signature), CKR_OK);
}

// --- finishing without data, and the total of the parts ---

// The mechanisms that sign the data itself refuse to finish without any,
// as C_Sign refuses empty data, and send nothing.
TEST_F(signatures, finishing_without_data_is_refused_without_a_token_command) {
    // Each row gives the key and the signature length k that the context must announce even though
    // it will never sign.
    const struct {
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        std::size_t signature_length;
    } rows[] = {
        {CKM_RSA_PKCS, 1, 256},
        {CKM_RSA_X_509, 1, 256},
        {CKM_ECDSA, 3, 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << r.type);
        auto record = signer(r.type, r.key);
        auto& sign = context_of<signer_context>(record);
        EXPECT_EQ(sign.signature_length(), r.signature_length);
        // sign() with nothing fed must fail before anything is produced, so produced_length stays
        // 0.
        EXPECT_EQ(sign.sign(), CKR_DATA_LEN_RANGE);
        EXPECT_EQ(sign.produced_length(), 0u);
        auto check = verifier(r.type, r.key);
        // A signature of the right length is given, so only the missing data can cause this
        // refusal.
        EXPECT_EQ(context_of<verifier_context>(check).verify(byte_buffer(r.signature_length, 1).data(),
                                                             r.signature_length),
                  CKR_DATA_LEN_RANGE);
    }
    // Counted over all rows: not one command may have reached the token.
    EXPECT_EQ(token.count(command::sign), 0u);
    EXPECT_EQ(token.count(command::verify), 0u);
}

// A zero-length update feeds nothing, so it does not count as data either.
TEST_F(signatures, an_empty_part_is_still_no_data) {
    const std::uint8_t byte = 0x01;
    auto raw = signer(CKM_RSA_X_509, 1);
    // The zero-length update itself succeeds; it just does not mark any data as present.
    EXPECT_EQ(context_of<signer_context>(raw).update(&byte, 0), CKR_OK);
    EXPECT_EQ(context_of<signer_context>(raw).sign(), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token.count(command::sign), 0u);
}

// The hash-then-sign mechanisms still sign the empty message (see above).
TEST_F(signatures, hashing_mechanisms_still_finish_without_data) {
    // One RSA and one ECDSA hashing mechanism, each with its own key, and both must send a
    // command, two in all.
    for (const CK_MECHANISM_TYPE type : {CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256}) {
        auto record = signer(type, type == CKM_ECDSA_SHA256 ? 3 : 1);
        EXPECT_EQ(sign_with(context_of<signer_context>(record), nullptr).rv, CKR_OK);
    }
    EXPECT_EQ(token.count(command::sign), 2u);
}

// Raw RSA holds the running total of all parts to k = 256, on both the sign and the verify side.
// 128 + 128 and 1 + 255 reach k exactly; 200 + 57 = 257 goes one past it.
TEST_F(signatures, raw_rsa_parts_are_held_to_k_in_total) {
    struct row {
        const char* name;
        std::vector<std::size_t> parts;
        // A value of 2 in a two-part row means no part is refused.
        std::size_t refused_at;  // index of the refused part; parts.size() when none is
    };
    const row rows[] = {
        {"two parts of 128 make k", {128, 128}, 2},
        {"1 + 255 make k", {1, 255}, 2},
        {"one byte past k", {200, 57}, 1},
        {"two parts of 200", {200, 200}, 1},
        {"k, then one byte", {256, 1}, 1},
        {"the largest length after one byte", {1, SIZE_MAX}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const bool signing : {true, false}) {
            auto record = signing ? signer(CKM_RSA_X_509, 1) : verifier(CKM_RSA_X_509, 1);
            byte_buffer fed;
            for (std::size_t i = 0; i < r.parts.size(); ++i) {
                const std::size_t n = r.parts[i];
                // The SIZE_MAX part is allocated with one byte while update is told SIZE_MAX; each
                // part's bytes equal its index plus one, so parts can be told apart in fed.
                const byte_buffer part(n == SIZE_MAX ? 1 : n, static_cast<std::uint8_t>(i + 1));
                const CK_RV rv = signing
                                     ? context_of<signer_context>(record).update(part.data(), n)
                                     : context_of<verifier_context>(record).update(part.data(), n);
                EXPECT_EQ(rv, i == r.refused_at ? CKR_DATA_LEN_RANGE : CKR_OK);
                if (rv == CKR_OK) fed.insert(fed.end(), part.begin(), part.end());
            }
            // What was accepted is what the token sees: a refused part adds nothing.
            if (signing) {
                ASSERT_EQ(context_of<signer_context>(record).sign(), CKR_OK);
                EXPECT_EQ(token.last(command::sign).data(), fed);
            } else {
                // The verdict is ignored; the point is the data the token received with the verify
                // command.
                context_of<verifier_context>(record).verify(byte_buffer(256, 1).data(), 256);
                EXPECT_EQ(token.last(command::verify).verify_data(), fed);
            }
        }
    }
}

// --- CKM_RSA_X_509 and CKM_ECDSA ---

TEST_F(signatures, raw_rsa_sends_the_data_unchanged) {
    // With no padding the limit is k itself: 256 bytes fit, 257 do not. The 5 bytes of "short"
    // reach the token unchanged, yet the signature still has k bytes.
    auto record = signer(CKM_RSA_X_509, 1);
    auto& context = context_of<signer_context>(record);
    EXPECT_TRUE(context.accepts_data_length(256));
    EXPECT_FALSE(context.accepts_data_length(257));
    const byte_buffer data = bytes_of("short");
    const signed_result s = sign_with(context, &data);
    ASSERT_EQ(s.rv, CKR_OK);
    EXPECT_EQ(token.last(command::sign).data(), data);
    EXPECT_EQ(s.signature.size(), 256u);

    // Parts beyond k in total are refused (raw_rsa_parts_are_held_to_k_in_total).
    auto parts = signer(CKM_RSA_X_509, 1);
    const byte_buffer part(200, 0x00);
    EXPECT_EQ(context_of<signer_context>(parts).update(part.data(), part.size()), CKR_OK);
    // 200 + 200 = 400 exceeds 256, so the second part is refused and the sign that follows covers
    // only the first 200 bytes.
    EXPECT_EQ(context_of<signer_context>(parts).update(part.data(), part.size()),
              CKR_DATA_LEN_RANGE);
    ASSERT_EQ(context_of<signer_context>(parts).sign(), CKR_OK);
    EXPECT_EQ(token.last(command::sign).data().size(), 200u);
}

// Raw ECDSA has no padding and sets no small limit (1000 bytes are accepted); the data goes to the
// token unchanged and the signature must equal what the fake token derives from the data and
// length 64.
TEST_F(signatures, ecdsa_signs_and_verifies_the_data_or_digest) {
    auto raw = signer(CKM_ECDSA, 3);
    auto& context = context_of<signer_context>(raw);
    EXPECT_TRUE(context.accepts_data_length(1000));
    EXPECT_EQ(context.signature_length(), 64u);
    const byte_buffer data = bytes_of("any length at all");
    const signed_result s = sign_with(context, &data);
    ASSERT_EQ(s.rv, CKR_OK);
    EXPECT_EQ(token.last(command::sign).data(), data);
    EXPECT_EQ(s.signature, fake_token::ec_signature(data, 64));

    auto check = verifier(CKM_ECDSA, 3);
    EXPECT_FALSE(context_of<verifier_context>(check).accepts_signature_length(63));
    EXPECT_EQ(verify_with(context_of<verifier_context>(check), &data, s.signature), CKR_OK);
    auto reject = verifier(CKM_ECDSA, 3);
    // An all-zero signature of the right length gets past the length check, so the token's verdict
    // decides and must be CKR_SIGNATURE_INVALID.
    EXPECT_EQ(verify_with(context_of<verifier_context>(reject), &data, byte_buffer(64, 0)),
              CKR_SIGNATURE_INVALID);

    // With SHA-384 the token sees the 48-byte digest instead of the data. A signature made over
    // that digest verifies against the original data, so the verifier hashes before it asks the
    // token.
    auto hashed = signer(CKM_ECDSA_SHA384, 3);
    ASSERT_EQ(sign_with(context_of<signer_context>(hashed), &data).rv, CKR_OK);
    const byte_buffer digest = token.last(command::sign).data();
    EXPECT_EQ(digest.size(), 48u);
    auto hashed_check = verifier(CKM_ECDSA_SHA384, 3);
    EXPECT_EQ(verify_with(context_of<verifier_context>(hashed_check), &data,
                          fake_token::ec_signature(digest, 64)),
              CKR_OK);
}

// 65515 bytes are the most that raw ECDSA takes. One byte more fails with CKR_GENERAL_ERROR before
// any command is sent.
TEST_F(signatures, ecdsa_payload_limit) {
    auto fits = signer(CKM_ECDSA, 3);
    const byte_buffer largest(65515, 0x01);
    EXPECT_EQ(sign_with(context_of<signer_context>(fits), &largest).rv, CKR_OK);
    auto too_big = signer(CKM_ECDSA, 3);
    const std::size_t sent = token.count(command::sign);
    const byte_buffer larger(65516, 0x01);
    EXPECT_EQ(sign_with(context_of<signer_context>(too_big), &larger).rv, CKR_GENERAL_ERROR);
    EXPECT_EQ(token.count(command::sign), sent);
}

// A signature longer than announced is never handed on; an RSA signature
// shorter than k is brought to k bytes; an ECDSA one is kept as it came.
TEST_F(signatures, token_signature_length_is_held_to_the_announced_length) {
    // Each row replaces the token's signature with reply_length bytes of 9C and gives the expected
    // result and produced length. Replies longer than k (257, 300) or longer than 64 for ECDSA
    // (65, 200) are errors with nothing produced; shorter RSA replies (255, 1) come out as 256
    // bytes, and a 62-byte ECDSA reply stays 62.
    struct row {
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        std::size_t reply_length;
        CK_RV rv;
        std::size_t produced;
    };
    const row rows[] = {
        {CKM_RSA_PKCS, 1, 257, CKR_DEVICE_ERROR, 0},
        {CKM_SHA256_RSA_PKCS, 1, 300, CKR_DEVICE_ERROR, 0},
        {CKM_RSA_X_509, 1, 257, CKR_DEVICE_ERROR, 0},
        {CKM_ECDSA, 3, 65, CKR_DEVICE_ERROR, 0},
        {CKM_ECDSA_SHA256, 3, 200, CKR_DEVICE_ERROR, 0},
        {CKM_RSA_PKCS, 1, 255, CKR_OK, 256},
        {CKM_SHA512_RSA_PKCS, 1, 1, CKR_OK, 256},
        {CKM_ECDSA, 3, 62, CKR_OK, 62},
    };
    const byte_buffer data = bytes_of("data");
    for (const auto& r : rows) {
        auto record = signer(r.type, r.key);
        // The hook is installed after the operation has started, so only the sign command's reply
        // is replaced.
        answer(command::sign, {0, byte_buffer(r.reply_length, 0x9C)});
        auto& context = context_of<signer_context>(record);
        context.update(data.data(), data.size());
        EXPECT_EQ(context.sign(), r.rv) << r.type << "/" << r.reply_length;
        EXPECT_EQ(context.produced_length(), r.produced) << r.type << "/" << r.reply_length;
        EXPECT_LE(context.produced_length(), context.signature_length());
        // Cleared so that this row's hook does not carry over into the next row.
        token.intercept = nullptr;
    }
    // A 255-byte reply is widened to 256 by one leading 00, with the token's bytes shifted right
    // by one, as a big-endian number is padded.
    auto padded = signer(CKM_RSA_PKCS, 1);
    answer(command::sign, {0, byte_buffer(255, 0x9C)});
    const signed_result s = sign_with(context_of<signer_context>(padded), &data);
    EXPECT_EQ(s.signature[0], 0x00);
    EXPECT_EQ(s.signature[1], 0x9C);
}

// Device status codes come back as CK_RV values: not_logged_in as CKR_USER_NOT_LOGGED_IN and
// key_invalid as CKR_KEY_HANDLE_INVALID. A failed sign leaves produced_length at 0.
TEST_F(signatures, token_failures_go_through_the_status_table) {
    const byte_buffer data = bytes_of("data");
    auto record = signer(CKM_SHA256_RSA_PKCS, 1);
    answer(command::sign, {device_status::not_logged_in, {}});
    EXPECT_EQ(sign_with(context_of<signer_context>(record), &data).rv, CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(context_of<signer_context>(record).produced_length(), 0u);
    auto check = verifier(CKM_ECDSA, 3);
    answer(command::verify, {device_status::key_invalid, {}});
    EXPECT_EQ(verify_with(context_of<verifier_context>(check), &data, byte_buffer(64, 1)),
              CKR_KEY_HANDLE_INVALID);
    auto broken = signer(CKM_RSA_PKCS, 1);
    answer(command::sign, {0, {}});  // an empty signature breaks the reply rule
    EXPECT_EQ(sign_with(context_of<signer_context>(broken), &data).rv, CKR_DEVICE_ERROR);
}

}  // namespace
}  // namespace kr
