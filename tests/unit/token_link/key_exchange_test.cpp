// Session key agreement: the request on the wire, the token's possible
// answers, and the derivation checked against values computed elsewhere.
#include <gtest/gtest.h>

#include <set>

#include "link_fixture.h"
#include "token/command_status.h"
#include "token/secure_channel.h"

namespace kr {
namespace {

using test::bytes;
using test::from_hex;
using test::scripted_link;

// Reference values, computed at authoring time with python3's `cryptography`
// package (OpenSSL underneath) for ECDH on P-256 and hashlib for SHA-256, and
// with `openssl enc -aes-128-ctr -K <block[16..32)> -iv <block[48..64)> -nosalt`
// for the key stream:
//   host private key  = SHA-256("host key") mod (2^256 - 2^224)
//   token private key = SHA-256("token key") mod (2^256 - 2^224)
//   request = 00 || 8 zero bytes || host X || host Y
//   reply   = 5a || nonce 0102030405060708ffffffffffffffff || a0..af || token X || token Y
//   info    = the seven length-prefixed fields, H = SHA-256(token X || Y)[0..8)
//   K       = SHA-256(00000001 || Z || info) || SHA-256(00000002 || Z || info)
//   block   = K[16..64) || nonce
//   cipher  = AES-128-CTR of the bytes 00 01 .. 27 (40 bytes)
constexpr const char* host_private_hex =
    "fb1b291ae5bf3c417fe6aa43333512166f4250dede4297c993e135861e00b0bd";
// The token side's private key for the same vector, used by the simulated token below.
constexpr const char* token_private_hex =
    "1e7d0efae819be11dec08b5e07e94775e6f561a8c9e0648684784d3ae65f7a52";
// 73-byte key exchange request payload: 1 + 8 + 64 bytes, following the layout in the comment
// above.
constexpr const char* request_hex =
    "00000000000000000006b15549fb7efee0d23ed4104ad13d254711f82d2b49894c37e2a7d8951a70b6255a4d"
    "d6e8606fddb825f6990fed5675a9b618a28d1f034e554250e109fa06fb";
// 97-byte reply payload: 1 + 16 + 16 + 64 bytes. The token's point starts at offset 33.
constexpr const char* reply_hex =
    "5a0102030405060708ffffffffffffffffa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0cd4c873c2b006b7325df"
    "deb02e075e54b045d085704ec095cc52cc0a75ae2f8630cdb2530606783dc46b17984d93dbde1328518fcc86"
    "1618db084244a36126";
constexpr const char* z_hex = "6847bb9ece3f0aa2e6888717a50642e61767e7490f6b6a50a9d328cd022014f5";
constexpr const char* info_hex =
    "040909090908000000000000000001001006b15549fb7efee0d23ed4104ad13d2508d8dc3463c19dafdd1001"
    "02030405060708ffffffffffffffff015a";
// 64 bytes of derived key material. The session block uses bytes 16 to 64 of it.
constexpr const char* k64_hex =
    "541106b6084ef1aae18490e198b1723897725579e897d779b2f373cbe57e4e5889b159122ab7a765649b67c0"
    "3152d7bd8d283c21d64fb7a7738e81f600c1fc7e";
// 64-byte session block: 48 bytes of key material followed by the 16-byte nonce.
constexpr const char* block_hex =
    "97725579e897d779b2f373cbe57e4e5889b159122ab7a765649b67c03152d7bd8d283c21d64fb7a7738e81f6"
    "00c1fc7e0102030405060708ffffffffffffffff";
// 40 bytes of key stream applied to 00 … 27, spanning two and a half AES blocks.
constexpr const char* cipher40_hex =
    "7e41eb1dec3c67083b650fddbc1706c6a53edb3689597479e502887f324951f7649162f4f6acd7fa";

bytes counting(std::size_t length)
{
    // Bytes 0, 1, 2, … This differs from the frame-layer helper in having no start value.
    bytes data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(i);
    return data;
}

TEST(SecureChannelVectors, SharedSecretMatches)
{
    const bytes host_private = from_hex(host_private_hex);
    const bytes reply = from_hex(reply_hex);
    // The 0x04 prefix turns the reply's raw X and Y (offset 33 to the end, 64 bytes) into a
    // 65-byte uncompressed point.
    bytes peer = {0x04};
    peer.insert(peer.end(), reply.begin() + 33, reply.end());
    bytes z;
    ASSERT_TRUE(ecdh_agree(host_private.data(), peer.data(), z));
    EXPECT_EQ(z, from_hex(z_hex));
}

TEST(SecureChannelVectors, OtherInformationAndKdfMatch)
{
    const bytes request = from_hex(request_hex);
    const bytes reply = from_hex(reply_hex);
    // Sized by the library constant, so a layout change shows up as a content mismatch.
    bytes info(kdf_other_info_size);
    build_kdf_other_info(request.data(), reply.data(), info.data());
    EXPECT_EQ(info, from_hex(info_hex));

    const bytes z = from_hex(z_hex);
    bytes k(64);
    concat_kdf(k.data(), k.size(), z.data(), z.size(), info.data(), info.size());
    EXPECT_EQ(k, from_hex(k64_hex));

    // A length that is not a whole number of blocks is cut from the same stream.
    bytes k40(40);
    // 40 bytes are not a whole number of SHA-256 outputs. The result must be the first 40 bytes of
    // the 64-byte derivation.
    concat_kdf(k40.data(), k40.size(), z.data(), z.size(), info.data(), info.size());
    EXPECT_EQ(k40, bytes(k.begin(), k.begin() + 40));
}

TEST(SecureChannelVectors, SessionKeyBlockMatches)
{
    const bytes host_private = from_hex(host_private_hex);
    session_keys keys;
    // Runs agreement, other-info construction and KDF in one call, then assembles the block.
    ASSERT_TRUE(derive_session_keys(host_private.data(), from_hex(request_hex).data(),
                                    from_hex(reply_hex).data(), keys));
    EXPECT_EQ(bytes(keys.block.begin(), keys.block.end()), from_hex(block_hex));
}

TEST(SecureChannelVectors, CtrRunsTheCounterAsOne128BitNumber)
{
    // The nonce's low 64 bits are all ones: the second block carries into the high half.
    session_keys keys;
    const bytes block = from_hex(block_hex);
    // Loads the vector block directly, so this test depends only on the cipher.
    std::copy(block.begin(), block.end(), keys.block.begin());
    const bytes plain = counting(40);
    bytes out(40);
    ctr_encrypt(keys, plain.data(), out.data(), out.size());
    EXPECT_EQ(out, from_hex(cipher40_hex));
    // Decrypting in place with the same keys restores the plaintext, since CTR applies the same
    // key stream both ways.
    ctr_decrypt(keys, out.data(), out.data(), out.size());  // in place
    EXPECT_EQ(out, plain);
}

TEST(SecureChannelVectors, EveryPayloadRestartsTheKeyStream)
{
    session_keys keys;
    const bytes block = from_hex(block_hex);
    std::copy(block.begin(), block.end(), keys.block.begin());
    const bytes plain = counting(20);
    bytes first(20), second(20);
    // Two calls with the same keys give the same output, so no counter state carries between
    // payloads.
    ctr_encrypt(keys, plain.data(), first.data(), 20);
    ctr_encrypt(keys, plain.data(), second.data(), 20);
    EXPECT_EQ(first, second);
    const bytes cipher = from_hex(cipher40_hex);
    EXPECT_EQ(first, bytes(cipher.begin(), cipher.begin() + 20));
}

TEST(SecureChannelVectors, PointOffTheCurveIsRejected)
{
    const bytes host_private = from_hex(host_private_hex);
    bytes reply = from_hex(reply_hex);
    // Flips the low bit of the last byte of the token's Y, which moves the point off the curve.
    reply[96] ^= 1;
    session_keys keys;
    keys.block.fill(0x77);
    EXPECT_FALSE(derive_session_keys(host_private.data(), from_hex(request_hex).data(),
                                     reply.data(), keys));
    // On failure the previous key block is left untouched.
    EXPECT_EQ(keys.block[0], 0x77);
}

TEST(SecureChannelVectors, FreshKeyPairsAreValidAndDistinct)
{
    bytes private_a, public_a, private_b, public_b;
    generate_ephemeral_key_pair(private_a, public_a);
    generate_ephemeral_key_pair(private_b, public_b);
    // A 32-byte scalar and a 65-byte uncompressed point.
    ASSERT_EQ(private_a.size(), 32u);
    ASSERT_EQ(public_a.size(), 65u);
    EXPECT_EQ(public_a[0], 0x04);
    EXPECT_NE(private_a, private_b);
    bytes z_ab, z_ba;
    ASSERT_TRUE(ecdh_agree(private_a.data(), public_b.data(), z_ab));
    ASSERT_TRUE(ecdh_agree(private_b.data(), public_a.data(), z_ba));
    // Each side's secret must equal the other's. Equal secrets from distinct key pairs show that
    // both halves of each pair belong together.
    EXPECT_EQ(z_ab, z_ba);
}

// --- the exchange on a link ---

class KeyExchange : public scripted_link {
protected:
    // A token with the vector's key pair: answers with the vector's reply and
    // records the key block it derives from its own side.
    void behave_as_token()
    {
        // Runs on every write, so the reply is queued only after the host's request exists.
        device->on_write = [this](const bytes& request) {
            const bytes reply = from_hex(reply_hex);
            const bytes token_private = from_hex(token_private_hex);
            bytes host_point = {0x04};
            // The host point starts at offset 17: an 8-byte frame header, then the leading byte
            // and 8 zero bytes of the request payload.
            host_point.insert(host_point.end(), request.begin() + 8 + 9, request.end());
            bytes z;
            ASSERT_TRUE(ecdh_agree(token_private.data(), host_point.data(), z));
            bytes info(kdf_other_info_size);
            // `request.data() + 8` skips the frame header, so the token derives from the same
            // payload bytes the host used.
            build_kdf_other_info(request.data() + 8, reply.data(), info.data());
            bytes k(64);
            concat_kdf(k.data(), 64, z.data(), z.size(), info.data(), info.size());
            // Builds the block the same way as the host side: key bytes 16 to 64, then the nonce
            // from reply bytes 1 to 17.
            token_block.assign(k.begin() + 16, k.end());
            token_block.insert(token_block.end(), reply.begin() + 1, reply.begin() + 17);
            // Answers with the request's own sequence byte.
            device->queue_reply(request[4], 0, reply);
        };
    }

    // Key block derived on the token side, filled when the request is written.
    bytes token_block;
};

TEST_F(KeyExchange, RequestOnTheWireAndKeysAgreedWithTheToken)
{
    behave_as_token();
    ASSERT_EQ(link.agree_keys(), command_result::ok);
    ASSERT_EQ(device->writes.size(), 1u);
    const bytes& request = device->writes[0];
    // 81 = 8-byte header + 73-byte payload.
    ASSERT_EQ(request.size(), 81u);
    // Command 4 with length 0x49 = 73, then the payload's leading zero byte and eight zero bytes.
    EXPECT_EQ(bytes(request.begin(), request.begin() + 17),
              (bytes{0x4B, 0x52, 0x56, 0x57, 1, 0x04, 0x49, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(link.keys);
    EXPECT_EQ(link.secure, 1);
    // Host and token derive the same block independently, which checks the whole agreement end to
    // end.
    EXPECT_EQ(bytes(link.keys->block.begin(), link.keys->block.end()), token_block);
}

TEST_F(KeyExchange, NextCommandTravelsEncrypted)
{
    behave_as_token();
    ASSERT_EQ(link.agree_keys(), command_result::ok);
    // Removes the token behaviour so the next write does not trigger another key reply.
    device->on_write = nullptr;
    // Sequence 2, because key agreement used 1.
    device->queue_reply(2, 0, bytes{1, 0, 0, 0});
    std::uint32_t state = 0;
    ASSERT_EQ(link.query_link_state(state), command_result::ok);
    const bytes& request = device->writes.back();
    // The command goes out with the encryption flag set.
    EXPECT_EQ(request[5], 0x80 | 3);
    bytes payload(request.begin() + 8, request.end());
    // Decrypting with the link's own keys recovers the plaintext request payload.
    ctr_decrypt(*link.keys, payload.data(), payload.data(), payload.size());
    EXPECT_EQ(payload, (bytes{3, 0, 0, 0}));
}

TEST_F(KeyExchange, RejectedPointsGetANewKeyPairAndSequenceUntilTheTenthGivesUp)
{
    bytes bad = from_hex(reply_hex);
    // Every byte of X and Y set to 1 makes the point (0x0101…, 0x0101…), matching the inline
    // remark.
    std::fill(bad.begin() + 33, bad.end(), 0x01);  // (1, 1) is not on the curve
    device->answer_every_request(0, bad);
    EXPECT_EQ(link.agree_keys(), command_result::malformed_reply);
    ASSERT_EQ(device->writes.size(), 10u);
    std::set<bytes> host_points;
    for (std::size_t i = 0; i < device->writes.size(); ++i) {
        // Each attempt takes the next sequence number, 1 through 10.
        EXPECT_EQ(device->writes[i][4], i + 1);
        // Ten distinct host points show a fresh key pair per attempt.
        host_points.insert(bytes(device->writes[i].begin() + 17, device->writes[i].end()));
    }
    EXPECT_EQ(host_points.size(), 10u);
    EXPECT_FALSE(link.keys);
    EXPECT_EQ(link.secure, 0);
}

TEST_F(KeyExchange, AGoodPointAfterRejectionsSucceeds)
{
    bytes bad = from_hex(reply_hex);
    std::fill(bad.begin() + 33, bad.end(), 0x01);
    int requests = 0;
    device->on_write = [&](const bytes& request) {
        // Replies 1 to 3 carry the bad point and the fourth the good one, so success comes on
        // sequence 4.
        device->queue_reply(request[4], 0, ++requests < 4 ? bad : from_hex(reply_hex));
    };
    EXPECT_EQ(link.agree_keys(), command_result::ok);
    EXPECT_EQ(link.sequence, 4u);
    EXPECT_EQ(link.secure, 1);
}

struct bad_reply {
    // Case name, also used as the gtest parameter name.
    const char* name;
    // Status byte of the reply, including the encryption flag bit.
    std::uint8_t status_byte;
    // Reply payload length. A well-formed reply has 97 bytes.
    std::size_t length;
    // Result `agree_keys` must return.
    command_status expected;
};

class KeyExchangeReply : public scripted_link,
                         public ::testing::WithParamInterface<bad_reply> {};

TEST_P(KeyExchangeReply, EndsWithoutAnotherAttempt)
{
    const bad_reply& c = GetParam();
    bytes payload = from_hex(reply_hex);
    // Cuts the vector reply short or pads it with zeros to the case's length.
    payload.resize(c.length, 0);
    device->answer_every_request(c.status_byte, payload);
    EXPECT_EQ(link.agree_keys(), c.expected);
    // None of these replies leads to a second attempt, unlike an off-curve point.
    EXPECT_EQ(device->writes.size(), 1u);
    EXPECT_FALSE(link.keys);
    EXPECT_EQ(link.secure, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KeyExchangeReply,
    ::testing::Values(bad_reply{"Short96", 0, 96, command_result::length_error},
                      bad_reply{"Long98", 0, 98, command_result::length_error},
                      bad_reply{"EmptyOk", 0, 0, command_result::length_error},
                      bad_reply{"Status5Empty", 5, 0, 9},
                      bad_reply{"Status15WithPayload", 15, 97, 16},
                      bad_reply{"FlaggedEncrypted", 0x80, 97, command_result::malformed_reply}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyExchange, DropsOldKeysFirstAndARefusedWriteBreaksTheLink)
{
    // Sets up keys first, so the test shows that they are discarded before the request is sent.
    raise_secure_channel(bytes(64, 1));
    device->write_ok = false;
    EXPECT_EQ(link.agree_keys(), command_result::transfer_failed);
    EXPECT_FALSE(link.keys);
    EXPECT_EQ(link.secure, 0);
    EXPECT_EQ(link.link_broken, 1);
}

TEST_F(KeyExchange, FailedReplyReadBreaksTheLink)
{
    // Only a failing read is scripted. The write succeeds and the reply header read fails.
    device->reads.push_back({false, {}});
    EXPECT_EQ(link.agree_keys(), command_result::transfer_failed);
    EXPECT_EQ(link.link_broken, 1);
}

TEST_F(KeyExchange, WrongSequenceByteIsMalformedAndItsPayloadIsReadAway)
{
    // The reply carries sequence 9 where 1 is expected.
    device->queue_reply(9, 0, from_hex(reply_hex));
    EXPECT_EQ(link.agree_keys(), command_result::malformed_reply);
    EXPECT_EQ(device->writes.size(), 1u);
    // The reply payload was read away, leaving nothing scripted.
    EXPECT_TRUE(device->reads.empty());
    // A wrong sequence byte breaks neither the link nor its stream, and no retry follows.
    EXPECT_EQ(link.link_broken, 0);
    EXPECT_FALSE(link.keys);
}

}  // namespace
}  // namespace kr
