// The four key-using operation-start entries against a fake token: their
// checks in order, the parameter checks of OAEP and PSS, and the contexts
// they build.
#include <gtest/gtest.h>

#include "context_harness.h"
#include "mechanisms/rsa_modulus.h"

namespace kr {
namespace {

using namespace test;

// Each handle is the slot plus one. The 65535 slot gives the largest handle the starts accept,
// 65536.
class factories : public ::testing::Test {
protected:
    void SetUp() override {
        token.add_rsa_key(0, rsa_key_of_bits(1024), all_usage);      // handle 1
        token.add_ec_key(1, 64, 0x40 | 0x80);                        // handle 2
        token.add_rsa_key(2, rsa_key_of_bits(1024), 0x80);           // handle 3: verify only
        token.add_rsa_key(65535, rsa_key_of_bits(1024), all_usage);  // handle 65536
    }

    // Keeps only the return code; the record is destroyed at once.
    CK_RV init(init_entry entry, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key,
               void* parameter = nullptr, CK_ULONG length = 0) {
        CK_RV rv = CKR_OK;
        start(token, entry, type, key, &rv, parameter, length);
        return rv;
    }

    fake_token token;
};

// The operation flag is checked first: a mechanism that does not offer this operation is refused
// before any token request. CKM_SHA256 is a digest, and CKM_ECDSA_SHA224 is not offered at all.
TEST_F(factories, mechanism_must_carry_the_operation_flag) {
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS_OAEP, 1), CKR_MECHANISM_INVALID);
    EXPECT_EQ(init(driver_encrypt_init, CKM_SHA256_RSA_PKCS, 1), CKR_MECHANISM_INVALID);
    EXPECT_EQ(init(driver_verify_init, CKM_ECDSA_SHA224, 2), CKR_MECHANISM_INVALID);
    EXPECT_EQ(init(driver_decrypt_init, CKM_SHA256, 1), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(token.requests.empty());
}

// Handles 0 and 65537 are refused without token traffic. Handle h asks the token about key id h -
// 1.
TEST_F(factories, handle_range) {
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 0), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 65537), CKR_KEY_HANDLE_INVALID);
    EXPECT_TRUE(token.requests.empty());
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 1), CKR_OK);
    EXPECT_EQ(token.last(command::key_info).key_id(), 0u);
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 65536), CKR_OK);
    EXPECT_EQ(token.last(command::key_info).key_id(), 65535u);
}

TEST_F(factories, key_information_and_usage) {
    // Slot 49 holds no key, so the key-information request fails and gives CKR_KEY_HANDLE_INVALID.
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 50), CKR_KEY_HANDLE_INVALID);
    // The usage bit is tested before the key family.
    EXPECT_EQ(init(driver_sign_init, CKM_ECDSA, 3), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(init(driver_encrypt_init, CKM_RSA_PKCS, 2), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(init(driver_verify_init, CKM_RSA_PKCS, 3), CKR_OK);
}

// A modulus below 11 bytes cannot carry a type-1 block: CKM_RSA_PKCS is
// refused at the start instead of signing an all-zero block later.
TEST_F(factories, pkcs1_v15_signatures_need_an_11_byte_modulus) {
    // Sizes are modulus bytes: 11 is the smallest that fits 00 01, eight FF bytes and 00. Both
    // sign and verify apply the rule.
    const struct {
        std::uint16_t size;
        CK_RV expected;
    } rows[] = {{0, CKR_KEY_SIZE_RANGE}, {1, CKR_KEY_SIZE_RANGE}, {10, CKR_KEY_SIZE_RANGE},
                {11, CKR_OK}, {12, CKR_OK}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        token_key key;
        key.flags = all_usage;
        key.type = 1;
        key.size = r.size;
        key.rsa = &rsa_key_of_bits(1024);
        // keys[7] is handle 8; each row overwrites it.
        token.keys[7] = key;
        EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 8), r.expected);
        EXPECT_EQ(init(driver_verify_init, CKM_RSA_PKCS, 8), r.expected);
        // The other RSA mechanisms are not judged by this rule here.
        EXPECT_EQ(init(driver_sign_init, CKM_RSA_X_509, 8), CKR_OK);
    }
    // Only starts run here, so no sign command should reach the token.
    EXPECT_EQ(token.count(command::sign), 0u);
}

TEST_F(factories, mechanism_must_fit_the_key_family) {
    struct row {
        init_entry entry;
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    };
    // Handle 2, the EC key, gets every usage bit, so only the key family can refuse these rows.
    token.keys[1].flags = all_usage;
    const row rows[] = {
        {driver_sign_init, CKM_ECDSA, 1, CKR_MECHANISM_INVALID},
        {driver_verify_init, CKM_ECDSA_SHA256, 1, CKR_MECHANISM_INVALID},
        {driver_sign_init, CKM_RSA_PKCS, 2, CKR_MECHANISM_INVALID},
        {driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 2, CKR_MECHANISM_INVALID},
        {driver_encrypt_init, CKM_RSA_X_509, 2, CKR_MECHANISM_INVALID},
        {driver_decrypt_init, CKM_RSA_PKCS, 2, CKR_MECHANISM_INVALID},
        {driver_sign_init, CKM_ECDSA_SHA512, 2, CKR_OK},
        {driver_sign_init, CKM_RSA_X_509, 1, CKR_OK},
    };
    for (const auto& r : rows) EXPECT_EQ(init(r.entry, r.type, r.key), r.rv) << r.type;
    // Type 3 is neither RSA nor EC, so ECDSA is refused on it.
    token.keys[1].type = 3;
    EXPECT_EQ(init(driver_sign_init, CKM_ECDSA, 2), CKR_MECHANISM_INVALID);
}

// A null link is reported as CKR_TOKEN_NOT_PRESENT before the other arguments are looked at. A
// null mechanism or a null output pointer gives CKR_ARGUMENTS_BAD, with no token traffic.
TEST_F(factories, argument_checks) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    operation_record* record = nullptr;
    for (init_entry entry :
         {driver_encrypt_init, driver_decrypt_init, driver_sign_init, driver_verify_init}) {
        EXPECT_EQ(entry(nullptr, nullptr, 1, nullptr), CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(entry(&token.link, nullptr, 1, &record), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(entry(&token.link, &mechanism, 1, nullptr), CKR_ARGUMENTS_BAD);
    }
    EXPECT_TRUE(token.requests.empty());
}

TEST_F(factories, record_carries_kind_mechanism_and_destroy) {
    struct row {
        init_entry entry;
        CK_MECHANISM_TYPE type;
        CK_OBJECT_HANDLE key;
        std::uint32_t kind;
    };
    // The record kind follows the entry: 1 encrypt, 2 decrypt, 3 sign, 4 verify.
    const row rows[] = {{driver_encrypt_init, CKM_RSA_X_509, 1, 1},
                        {driver_decrypt_init, CKM_RSA_PKCS, 1, 2},
                        {driver_sign_init, CKM_SHA384_RSA_PKCS, 1, 3},
                        {driver_verify_init, CKM_ECDSA_SHA1, 2, 4}};
    for (const auto& r : rows) {
        record_ptr record = start(token, r.entry, r.type, r.key);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->kind, r.kind);
        EXPECT_EQ(record->mechanism, r.type);
        EXPECT_NE(record->context, nullptr);
        EXPECT_EQ(record->destroy, &destroy_operation_record);
    }
}

// Mechanisms that take no parameter ignore any pointer and length given with them.
TEST_F(factories, ignores_parameters_of_mechanisms_without_them) {
    int junk = 7;
    EXPECT_EQ(init(driver_sign_init, CKM_RSA_PKCS, 1, &junk, 3), CKR_OK);
    EXPECT_EQ(init(driver_verify_init, CKM_ECDSA, 2, &junk, 99), CKR_OK);
}

// --- OAEP parameters ---

CK_RSA_PKCS_OAEP_PARAMS oaep(CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf,
                             void* label = nullptr, CK_ULONG label_length = 0,
                             CK_ULONG source = CKZ_DATA_SPECIFIED) {
    // Fields in struct order: hash, MGF, source, label pointer, label length.
    return {hash, mgf, source, label, label_length};
}

TEST_F(factories, oaep_parameter_checks) {
    std::uint8_t label[4] = {1, 2, 3, 4};
    struct row {
        const char* what;
        CK_RSA_PKCS_OAEP_PARAMS params;
        CK_ULONG length;
        CK_RV rv;
    };
    // 40 is the full struct size these rows assume, and 39 is one byte short. Mixed hashes are
    // allowed, but SHA-224 in either place, a source other than CKZ_DATA_SPECIFIED, an over-long
    // SHA-1 label and a null label with a length are refused.
    const row rows[] = {
        {"good", oaep(CKM_SHA256, CKG_MGF1_SHA256), sizeof(CK_RSA_PKCS_OAEP_PARAMS), CKR_OK},
        {"mixed hashes", oaep(CKM_SHA512, CKG_MGF1_SHA1), 40, CKR_OK},
        {"label", oaep(CKM_SHA_1, CKG_MGF1_SHA1, label, 4), 40, CKR_OK},
        {"short length", oaep(CKM_SHA256, CKG_MGF1_SHA256), 39, CKR_MECHANISM_PARAM_INVALID},
        {"source 0", oaep(CKM_SHA256, CKG_MGF1_SHA256, nullptr, 0, 0), 40,
         CKR_MECHANISM_PARAM_INVALID},
        {"mgf SHA-224", oaep(CKM_SHA256, CKG_MGF1_SHA224), 40, CKR_MECHANISM_PARAM_INVALID},
        {"hash SHA-224", oaep(CKM_SHA224, CKG_MGF1_SHA256), 40, CKR_MECHANISM_PARAM_INVALID},
        {"SHA-1 label beyond its limit", oaep(CKM_SHA_1, CKG_MGF1_SHA1, label, 1ULL << 60), 40,
         CKR_MECHANISM_PARAM_INVALID},
        {"NULL label with a length", oaep(CKM_SHA256, CKG_MGF1_SHA256, nullptr, 4), 40,
         CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& r : rows) {
        auto params = r.params;
        EXPECT_EQ(init(driver_encrypt_init, CKM_RSA_PKCS_OAEP, 1, &params, r.length), r.rv)
            << r.what;
        EXPECT_EQ(init(driver_decrypt_init, CKM_RSA_PKCS_OAEP, 1, &params, r.length), r.rv)
            << r.what;
    }
    // A null parameter is refused even when its length looks right.
    EXPECT_EQ(init(driver_encrypt_init, CKM_RSA_PKCS_OAEP, 1, nullptr, 40),
              CKR_MECHANISM_PARAM_INVALID);
}

// The label is copied at init: the application may reuse its memory.
TEST_F(factories, oaep_label_is_copied_when_the_operation_starts) {
    byte_buffer label = bytes_of("my label");
    auto params = oaep(CKM_SHA256, CKG_MGF1_SHA1, label.data(), label.size());
    record_ptr encryption =
        start(token, driver_encrypt_init, CKM_RSA_PKCS_OAEP, 1, nullptr, &params, sizeof params);
    record_ptr decryption =
        start(token, driver_decrypt_init, CKM_RSA_PKCS_OAEP, 1, nullptr, &params, sizeof params);
    ASSERT_TRUE(encryption && decryption);
    // The application's label buffer is zeroed and freed after both starts. A roundtrip must still
    // succeed with the label the contexts took.
    std::fill(label.begin(), label.end(), 0);
    label.clear();
    label.shrink_to_fit();

    const crypt_result c =
        encrypt_with(context_of<encryptor_context>(encryption), bytes_of("hi"), 128);
    ASSERT_EQ(c.rv, CKR_OK);
    const crypt_result m = decrypt_with(context_of<decryptor_context>(decryption), c.output, 128);
    ASSERT_EQ(m.rv, CKR_OK);
    EXPECT_EQ(m.output, bytes_of("hi"));
}

// --- PSS parameters ---

TEST_F(factories, pss_parameter_checks) {
    struct row {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        CK_RSA_PKCS_PSS_PARAMS params;
        CK_ULONG length;
        CK_RV rv;
    };
    // 24 is the struct size these rows assume. A hash-specific PSS mechanism needs its own hash,
    // plain PSS takes any supported hash, and SHA-224 is refused as hash or MGF1. The salt is not
    // checked at the start.
    const row rows[] = {
        {"matching hash", CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, 24, CKR_OK},
        {"any MGF1 hash", CKM_SHA1_RSA_PKCS_PSS, {CKM_SHA_1, CKG_MGF1_SHA512, 20}, 24, CKR_OK},
        {"other hash",
         CKM_SHA256_RSA_PKCS_PSS,
         {CKM_SHA_1, CKG_MGF1_SHA256, 20},
         24,
         CKR_MECHANISM_PARAM_INVALID},
        {"plain PSS, any hash", CKM_RSA_PKCS_PSS, {CKM_SHA384, CKG_MGF1_SHA1, 0}, 24, CKR_OK},
        {"plain PSS, SHA-224",
         CKM_RSA_PKCS_PSS,
         {CKM_SHA224, CKG_MGF1_SHA1, 0},
         24,
         CKR_MECHANISM_PARAM_INVALID},
        {"mgf SHA-224",
         CKM_RSA_PKCS_PSS,
         {CKM_SHA256, CKG_MGF1_SHA224, 0},
         24,
         CKR_MECHANISM_PARAM_INVALID},
        {"huge salt is judged later",
         CKM_RSA_PKCS_PSS,
         {CKM_SHA256, CKG_MGF1_SHA256, ~0UL},
         24,
         CKR_OK},
    };
    for (const auto& r : rows) {
        auto params = r.params;
        EXPECT_EQ(init(driver_sign_init, r.mechanism, 1, &params, r.length), r.rv) << r.what;
        EXPECT_EQ(init(driver_verify_init, r.mechanism, 1, &params, r.length), r.rv) << r.what;
    }
}

TEST_F(factories, pss_parameter_length_is_checked_before_the_modulus_read) {
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    // A 16-byte parameter fails after the key-information request but before any object read. A
    // null parameter of length 24 also fails.
    EXPECT_EQ(init(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, &params, 16),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(token.count(command::key_info), 1u);
    EXPECT_EQ(token.count(command::read_object), 0u);
    EXPECT_EQ(init(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, nullptr, 24),
              CKR_MECHANISM_PARAM_INVALID);
}

// Each modulus read failure gives CKR_KEY_HANDLE_INVALID: no item, a first item with another tag,
// an all-zero modulus, or a failed read.
TEST_F(factories, pss_modulus_read_failures) {
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    token.keys[0].first_item_tag = std::nullopt;  // no item at all
    EXPECT_EQ(init(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, &params, 24),
              CKR_KEY_HANDLE_INVALID);
    token.keys[0].first_item_tag = 17;  // another item first
    EXPECT_EQ(init(driver_verify_init, CKM_SHA256_RSA_PKCS_PSS, 1, &params, 24),
              CKR_KEY_HANDLE_INVALID);
    token.keys[0].first_item_tag = 16;
    token.keys[0].modulus_override = byte_buffer(4, 0x00);  // all zero
    EXPECT_EQ(init(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, &params, 24),
              CKR_KEY_HANDLE_INVALID);
    token.intercept = [](const token_request& r) -> std::optional<token_reply> {
        if (r.command == command::read_object) return token_reply{device_status::not_logged_in, {}};
        return std::nullopt;
    };
    EXPECT_EQ(init(driver_sign_init, CKM_SHA256_RSA_PKCS_PSS, 1, &params, 24),
              CKR_KEY_HANDLE_INVALID);
}

TEST_F(factories, pss_takes_the_exact_modulus_bit_length) {
    struct row {
        byte_buffer modulus;
        std::size_t signature_length;
    };
    byte_buffer top80(256, 0x11), top7f(256, 0x11);
    top80[0] = 0x80;
    top7f[0] = 0x7F;
    // The signature length follows the modulus bits, not its stored bytes: 00 00 01 FF has 9 bits,
    // so 2 bytes, and a top byte of 0x7F (2047 bits) still needs 256.
    const row rows[] = {{{0x00, 0x00, 0x01, 0xFF}, 2}, {top80, 256}, {top7f, 256}};
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA_1, CKG_MGF1_SHA1, 0};
    for (const auto& r : rows) {
        token.keys[0].modulus_override = r.modulus;
        record_ptr record = start(token, driver_sign_init, CKM_SHA1_RSA_PKCS_PSS, 1, nullptr,
                                  &params, sizeof params);
        ASSERT_TRUE(record);
        EXPECT_EQ(context_of<signer_context>(record).signature_length(), r.signature_length);
    }
}

TEST(modulus_bit_length, counts_from_the_first_non_zero_byte) {
    struct row {
        byte_buffer modulus;
        std::size_t bits;
    };
    byte_buffer top80(256, 0), top7f(256, 0xFF), top01(257, 0);
    top80[0] = 0x80;
    top7f[0] = 0x7F;
    top01[0] = 0x01;
    // Leading zero bytes are skipped. For example, 0x7F then 255 bytes gives 7 + 255 × 8 = 2047,
    // 0x01 then 256 bytes gives 1 + 2048 = 2049, and empty or all-zero input gives 0.
    const row rows[] = {{{0x00, 0x00, 0x01, 0xFF}, 9},
                        {top80, 2048},
                        {top7f, 2047},
                        {top01, 2049},
                        {{}, 0},
                        {{0, 0}, 0},
                        {{1}, 1}};
    for (const auto& r : rows) EXPECT_EQ(modulus_bit_length(r.modulus), r.bits);
}

TEST_F(factories, plain_pss_takes_the_data_as_the_hash) {
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA384, CKG_MGF1_SHA256, 48};
    record_ptr record =
        start(token, driver_sign_init, CKM_RSA_PKCS_PSS, 1, nullptr, &params, sizeof params);
    ASSERT_TRUE(record);
    auto& signer = context_of<signer_context>(record);
    // Plain PSS signs one part only, and the data must be exactly the hash length: 48 bytes for
    // SHA-384, whatever the MGF1 hash or salt.
    EXPECT_FALSE(signer.supports_multi_part());
    EXPECT_TRUE(signer.accepts_data_length(48));
    EXPECT_FALSE(signer.accepts_data_length(47));
    EXPECT_FALSE(signer.accepts_data_length(32));
}

}  // namespace
}  // namespace kr
