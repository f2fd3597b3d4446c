// Commands 24 to 28 on keys stored through command 19: login, usage bits,
// payload layouts and the key information the host reads.
#include <gtest/gtest.h>

#include <map>

#include <openssl/core_names.h>

#include "key_records.h"
#include "token_fixture.h"

namespace kremu::test {
namespace {

// Default flags for the private RSA key: private and sensitive, plus the sign and decrypt usages
// that commands 24 and 27 check.
constexpr std::uint16_t private_usage =
    record_flag::private_object | record_flag::sensitive | record_flag::sign | record_flag::decrypt;
// Default flags for the public RSA key, giving commands 25 and 26 the verify and encrypt usages
// they need.
constexpr std::uint16_t public_usage = record_flag::verify | record_flag::encrypt;

// Generates each named key once and keeps it in a function-local static map for the rest of the
// process. Every test, and every record built from the same name, shares one EVP_PKEY; the map
// keeps ownership, so callers must not free the pointer. Only the exact name "RSA-2048" makes an
// RSA key, and any other name is passed to generate_ec as a curve name.
EVP_PKEY* shared_key(const std::string& name) {
    static std::map<std::string, ossl::pkey> keys;
    // operator[] inserts an empty pkey the first time a name is asked for, and the null check on
    // the next line fills it.
    auto& key = keys[name];
    if (!key) key = name == "RSA-2048" ? generate_rsa(2048) : generate_ec(name);
    return key.get();
}

// Builds the command 25 arguments after the id: a little-endian 16-bit signature length, the
// signature, then the data. The data has no length of its own and runs to the end of the payload.
// For a 256-byte signature the length bytes are 0x00 0x01.
bytes verify_args(std::uint32_t id, const bytes& signature, const bytes& data) {
    bytes tail;
    append_le16(tail, static_cast<std::uint16_t>(signature.size()));
    tail.insert(tail.end(), signature.begin(), signature.end());
    tail.insert(tail.end(), data.begin(), data.end());
    return id_args(id, tail);
}

class key_commands_test : public token_fixture {
protected:
    EVP_PKEY* rsa() { return shared_key("RSA-2048"); }
    std::uint32_t rsa_private(std::uint16_t flags = private_usage) {
        return create(rsa_private_record(rsa(), flags), user);
    }
    std::uint32_t rsa_public(std::uint16_t flags = public_usage) {
        return create(rsa_public_record(rsa(), flags), user);
    }
    // A 256-byte input, the size of the RSA-2048 modulus, as raw RSA needs. The leading zero keeps
    // it below any 2048-bit modulus, whose top bit is set; an input equal to n is refused in a
    // later test.
    bytes block() const {
        bytes b(256, 0x5A);
        b[0] = 0;
        return b;
    }
};

TEST_F(key_commands_test, key_information_as_the_host_reads_it) {
    struct key_case {
        object_record record;
        bytes expected;
    };
    // Read little-endian, the last two bytes are 0x0100 = 256 for RSA-2048. For the five curves
    // they are 48, 56, 64, 96 and 132, twice each curve's size in bytes (24, 28, 32, 48, 66). The
    // fourth byte is 1 for the RSA cases and 2 for the EC ones.
    const std::vector<key_case> cases{
        {rsa_private_record(rsa(), private_usage), {3, 0x62, 0x02, 1, 0x00, 0x01}},
        {rsa_public_record(rsa(), public_usage), {2, 0x80, 0x01, 1, 0x00, 0x01}},
        {ec_public_record(shared_key("P-192"), "P-192", record_flag::verify),
         {2, 0x80, 0x00, 2, 48, 0}},
        {ec_private_record(shared_key("P-224"), "P-224", record_flag::sign),
         {3, 0x40, 0x00, 2, 56, 0}},
        {ec_private_record(shared_key("P-256"), "P-256", record_flag::sign),
         {3, 0x40, 0x00, 2, 64, 0}},
        {ec_public_record(shared_key("P-384"), "P-384", record_flag::verify),
         {2, 0x80, 0x00, 2, 96, 0}},
        {ec_private_record(shared_key("P-521"), "P-521", record_flag::sign),
         {3, 0x40, 0x00, 2, 132, 0}},
    };
    for (const auto& c : cases) {
        // Each case creates its own object in the user session and reads its information from that
        // same session, so visibility plays no part in these cases.
        const auto reply = run(28, user, id_args(create(c.record, user)));
        ASSERT_EQ(reply.status, device_status::ok);
        EXPECT_EQ(reply.payload, c.expected);
    }
}

TEST_F(key_commands_test, key_information_refusals) {
    const auto priv = rsa_private();
    const auto pub = rsa_public();
    // A certificate is not a key, so command 28 refuses it even though it exists and is visible.
    object_record cert{object_kind::certificate, 0, {{item_tag::value, {1}}}};
    auto broken = rsa_public_record(rsa(), public_usage);
    broken.items.back().value = {0x02};  // even public exponent
    auto no_type = rsa_public_record(rsa(), public_usage);
    // The first item is the key type. Giving it two bytes instead of the one-byte kind leads to
    // key_invalid.
    no_type.items.front().value = {1, 0};

    EXPECT_EQ(run(28, guest, id_args(priv)).status,
              device_status::key_invalid);  // private: not visible
    // A public object's information can be read with no login.
    EXPECT_EQ(run(28, guest, id_args(pub)).status, device_status::ok);
    for (const auto& record : {cert, broken, no_type})
        EXPECT_EQ(run(28, user, id_args(create(record, user))).status, device_status::key_invalid);
    // An id that was never created answers key_invalid, the same as a private key the session
    // cannot see.
    EXPECT_EQ(run(28, user, id_args(0xFFFF)).status, device_status::key_invalid);
    // Any byte after the id is a length error.
    EXPECT_EQ(run(28, user, id_args(pub, {0})).status, device_status::length_invalid);
    // Three bytes are too short to hold the id.
    EXPECT_EQ(run(28, user, {0, 0, 0}).status, device_status::length_invalid);
}

TEST_F(key_commands_test, only_private_key_operations_need_the_user) {
    const auto priv = rsa_private();
    const auto pub = rsa_public();
    // A public key marked private: sessions without the user login get key_invalid for it, as for
    // any object they cannot see.
    const auto private_pub = rsa_public(record_flag::private_object | public_usage);
    // This key carries only the encrypt bit, so a verify with it fails on usage even though verify
    // needs no login.
    const auto encrypt_only = rsa_public(record_flag::encrypt);
    // Signed once as the user, so the verify cases have a real signature to check.
    const auto signed_block = run(24, user, id_args(priv, block()));
    ASSERT_EQ(signed_block.status, device_status::ok);
    struct login_case {
        const char* what;
        std::uint8_t code;
        bytes args;
        device_status status;
    };
    const std::vector<login_case> cases{
        {"sign", 24, id_args(priv, block()), device_status::not_logged_in},
        {"private-key operation", 27, id_args(priv, block()), device_status::not_logged_in},
        {"verify with a public object", 25, verify_args(pub, signed_block.payload, block()),
         device_status::ok},
        {"encrypt with a public object", 26, id_args(pub, block()), device_status::ok},
        {"verify with a private public key", 25,
         verify_args(private_pub, signed_block.payload, block()), device_status::key_invalid},
        {"encrypt with a private public key", 26, id_args(private_pub, block()),
         device_status::key_invalid},
        {"verify without the verify bit", 25,
         verify_args(encrypt_only, signed_block.payload, block()),
         device_status::usage_not_permitted},
    };
    // The guest session and the SO session both count as not logged in for private keys. A refused
    // command must also return an empty payload.
    for (auto* session : {&guest, &so}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto reply = run(c.code, *session, c.args);
            EXPECT_EQ(reply.status, c.status);
            if (c.status != device_status::ok) {
                EXPECT_TRUE(reply.payload.empty());
            }
        }
    }
    // Without a login the answers are the real ones: the signature checks
    // out, and the ciphertext is the user's private key's to undo.
    EXPECT_EQ(run(25, guest, verify_args(pub, signed_block.payload, block())).payload, bytes{1});
    // Flipping one bit of the signature makes the same verify answer 0.
    auto tampered = signed_block.payload;
    tampered.back() ^= 1;
    EXPECT_EQ(run(25, guest, verify_args(pub, tampered, block())).payload, bytes{0});
    // The guest encrypts with the public key, and the user's private operation recovers the
    // original block. Commands 26 and 27 are therefore inverse raw RSA operations.
    const auto encrypted = run(26, guest, id_args(pub, block()));
    ASSERT_EQ(encrypted.payload.size(), 256u);
    EXPECT_EQ(run(27, user, id_args(priv, encrypted.payload)).payload, block());
}

TEST_F(key_commands_test, usage_bits_decide_each_operation) {
    struct usage_case {
        const char* what;
        std::uint8_t code;
        bool private_key;
        std::uint16_t flags;
        device_status status;
    };
    // Command 26 runs with either the encrypt bit or the verify bit. A key of the wrong kind
    // answers key_invalid whatever its flags.
    const std::vector<usage_case> cases{
        {"sign without sign bit", 24, true, record_flag::decrypt,
         device_status::usage_not_permitted},
        {"sign", 24, true, record_flag::sign, device_status::ok},
        {"private operation without decrypt bit", 27, true, record_flag::sign,
         device_status::usage_not_permitted},
        {"private operation", 27, true, record_flag::decrypt, device_status::ok},
        {"public operation without encrypt or verify", 26, false, 0,
         device_status::usage_not_permitted},
        {"public operation for encryption", 26, false, record_flag::encrypt, device_status::ok},
        {"public operation for PSS verification", 26, false, record_flag::verify,
         device_status::ok},
        {"verify without verify bit", 25, false, record_flag::encrypt,
         device_status::usage_not_permitted},
        {"verify", 25, false, record_flag::verify, device_status::ok},
        {"sign with a public key", 24, false, record_flag::sign, device_status::key_invalid},
        {"private operation with a public key", 27, false, record_flag::decrypt,
         device_status::key_invalid},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh key that holds only the case's flags, so no default usage bit
        // affects the result.
        const auto id = c.private_key ? rsa_private(c.flags) : rsa_public(c.flags);
        // Verify is given a made-up all-ones signature. Only the status is checked, and a
        // signature that does not match still reaches ok.
        const auto args =
            c.code == 25 ? verify_args(id, bytes(256, 1), block()) : id_args(id, block());
        EXPECT_EQ(run(c.code, user, args).status, c.status) << c.what;
    }
}

TEST_F(key_commands_test, rsa_commands_give_k_bytes_and_refuse_inputs_not_below_n) {
    const auto priv = rsa_private();
    const auto pub = rsa_public();
    const auto signature = run(24, user, id_args(priv, block()));
    ASSERT_EQ(signature.status, device_status::ok);
    // On RSA, command 24 is the raw private operation: with no padding, its result equals
    // OpenSSL's unpadded private operation on the same block.
    EXPECT_EQ(signature.payload, openssl_rsa_private(rsa(), block()));

    const auto encrypted = run(26, user, id_args(pub, block()));
    ASSERT_EQ(encrypted.status, device_status::ok);
    // The unpadded public operation is deterministic, so the ciphertext can be compared byte for
    // byte.
    EXPECT_EQ(encrypted.payload, openssl_rsa_public(rsa(), block()));
    EXPECT_EQ(run(27, user, id_args(priv, encrypted.payload)).payload, block());

    // n as minimal big-endian bytes, 256 of them here. As an input it is not below the modulus, so
    // each raw operation refuses it with argument_invalid.
    const auto n = bn_param(rsa(), OSSL_PKEY_PARAM_RSA_N);
    for (std::uint8_t code : {24, 27})
        EXPECT_EQ(run(code, user, id_args(priv, n)).status, device_status::argument_invalid);
    EXPECT_EQ(run(26, user, id_args(pub, n)).status, device_status::argument_invalid);
    // Three bytes are too short for an id.
    EXPECT_EQ(run(24, user, {1, 0, 0}).status, device_status::length_invalid);
}

TEST_F(key_commands_test, verify_answers_one_byte_and_checks_its_layout) {
    const auto pub = rsa_public();
    const auto signature = openssl_rsa_private(rsa(), block());
    // The reply is one byte, 1 when the signature matches the data.
    EXPECT_EQ(run(25, user, verify_args(pub, signature, block())).payload, bytes{1});
    auto other = block();
    other[100] ^= 1;
    EXPECT_EQ(run(25, user, verify_args(pub, signature, other)).payload, bytes{0});
    // An empty signature is not a format error: it simply fails to match and answers 0.
    EXPECT_EQ(run(25, user, verify_args(pub, {}, block())).payload, bytes{0});

    // With empty data, dropping the last byte leaves the signature shorter than its announced
    // length. The next case has one byte where the 16-bit length needs two, and four zero bytes
    // carry an id with no length at all.
    auto cut = verify_args(pub, signature, {});
    cut.pop_back();
    for (const auto& args : {cut, id_args(pub, {0x01}), bytes{0, 0, 0, 0}})
        EXPECT_EQ(run(25, user, args).status, device_status::length_invalid) << args.size();
}

TEST_F(key_commands_test, ecdsa_through_the_commands_verifies_with_openssl) {
    for (const std::string curve : {"P-192", "P-224", "P-256", "P-384", "P-521"}) {
        auto* key = shared_key(curve);
        const auto priv = create(
            ec_private_record(key, curve, record_flag::private_object | record_flag::sign), user);
        const auto pub = create(ec_public_record(key, curve, record_flag::verify), user);
        // The same 48-byte SHA-384 digest is signed on every curve, both smaller and larger ones.
        const auto digest = sha("SHA384", {'e', 'c'});
        const auto signature = run(24, user, id_args(priv, digest));
        ASSERT_EQ(signature.status, device_status::ok) << curve;
        // The payload is r followed by s at equal widths; openssl_ecdsa_verify splits it in half
        // and encodes it as DER.
        EXPECT_TRUE(openssl_ecdsa_verify(key, digest, signature.payload)) << curve;
        EXPECT_EQ(run(25, user, verify_args(pub, signature.payload, digest)).payload, bytes{1})
            << curve;
    }
}

TEST_F(key_commands_test, ec_keys_have_no_raw_operations) {
    auto* key = shared_key("P-256");
    // These EC keys carry the encrypt and decrypt bits and are still refused raw operations, so
    // the refusal comes from the key type, not from the usage bits.
    const auto pub = create(ec_public_record(key, "P-256", record_flag::encrypt), user);
    const auto priv = create(ec_private_record(key, "P-256", record_flag::decrypt), user);
    EXPECT_EQ(run(26, user, id_args(pub, {1, 2})).status, device_status::key_invalid);
    EXPECT_EQ(run(27, user, id_args(priv, {1, 2})).status, device_status::key_invalid);
}

TEST_F(key_commands_test, deterministic_token_mode_repeats_ecdsa_signatures) {
    const auto priv =
        create(ec_private_record(shared_key("P-256"), "P-256", record_flag::sign), user);
    const auto digest = sha("SHA256", {'k'});
    const auto first = run(24, user, id_args(priv, digest)).payload;
    // Two signatures over the same digest differ by default.
    EXPECT_NE(run(24, user, id_args(priv, digest)).payload, first);
    // After state.random.seed(1), repeated signatures over one digest must be identical and must
    // still verify with OpenSSL.
    state.random.seed(1);
    const auto det = run(24, user, id_args(priv, digest)).payload;
    EXPECT_EQ(run(24, user, id_args(priv, digest)).payload, det);
    EXPECT_TRUE(openssl_ecdsa_verify(shared_key("P-256"), digest, det));
}

}  // namespace
}  // namespace kremu::test
