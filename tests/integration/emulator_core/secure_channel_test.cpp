// The key exchange and payload encryption, checked against a host that
// derives the keys on its own from the wire protocol.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// Encrypts one 16-byte block with AES-128 in ECB mode and no padding. The key must hold 16 bytes
// and the block at least 16. The tests use it to rebuild counter-mode key-stream blocks.
bytes aes_ecb_block(const bytes& key, bytes block) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    bytes out(16);
    EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Adds add to the 16-byte counter as a big-endian number, carrying from the last byte. Example: a
// counter ending 0x00FF plus 1 ends 0x0100, because byte 15 sums to 0x100, keeps 0x00 and carries
// 1 into byte 14. The loop stops once nothing is left to add.
bytes plus(bytes counter, unsigned add) {
    for (int i = 15; i >= 0 && add; --i) {
        const unsigned sum = counter[i] + (add & 0xFF);
        counter[i] = static_cast<std::uint8_t>(sum);
        add = (add >> 8) + (sum >> 8);
    }
    return counter;
}

// The fixture neither resets the link nor agrees keys; each test does that itself.
class channel : public ::testing::Test {
protected:
    token_device device;
    test_host host{device};
};

TEST_F(channel, both_sides_derive_the_same_keys) {
    host.reset_link();
    ASSERT_TRUE(host.agree_keys());
    const bytes record = host.status_record();
    // The record must be the full 108 bytes, with the text at bytes 36 to 52 read back intact.
    ASSERT_EQ(record.size(), 108u);
    EXPECT_EQ(std::string(record.begin() + 36, record.begin() + 53), "VELMO CORPORATION");
}

TEST_F(channel, an_off_curve_host_point_is_refused_and_a_later_exchange_succeeds) {
    host.reset_link();
    // 73 bytes: a zero tag, eight zero bytes, and 64 zero bytes as the host point.
    const bytes request = concat({{0}, bytes(8, 0), bytes(64, 0)});  // off the curve
    const auto refused = host.exchange(4, request, false);
    EXPECT_EQ(refused->status, 6);
    host.set_sequence(0x41);
    ASSERT_TRUE(host.agree_keys());
    EXPECT_TRUE(device.state().channel.up());
}

TEST_F(channel, a_host_tag_other_than_zero_is_refused) {
    bytes request(73, 0);
    request[0] = 1;
    // A tag of 1 gets status 6, while 74 bytes gets status 4, so a wrong tag and a wrong length
    // are told apart.
    EXPECT_EQ(host.exchange(4, request, false)->status, 6);
    EXPECT_EQ(host.exchange(4, bytes(74, 0), false)->status, 4);
}

TEST_F(channel, the_key_stream_restarts_at_the_nonce_for_every_payload) {
    host.start();
    const bytes known(40, 0x5C);
    for (int round = 0; round < 2; ++round) {
        device.script_random(known);
        // The device's 40 random bytes come from the known script, so the encrypted payload can be
        // checked byte for byte.
        ASSERT_EQ(host.write(host.frame(15, concat({le16(40), {1}}), true)), xfer_status::ok);
        const bytes raw = host.read_reply().value();
        // Eight bytes of frame header come before the 40-byte encrypted payload.
        ASSERT_EQ(raw.size(), 48u);
        const bytes n = host.initial_counter();
        bytes stream;
        // Three blocks give 48 bytes of key stream, enough for 40, from counter values n, n+1 and
        // n+2. Both rounds build the stream from host.initial_counter(), so the second round
        // passes only if the device starts each payload there again.
        for (unsigned block = 0; block < 3; ++block) {
            const bytes ks = aes_ecb_block(host.aes_key(), plus(n, block));
            stream.insert(stream.end(), ks.begin(), ks.end());
        }
        for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(raw[8 + i], known[i] ^ stream[i]) << i;
    }
}

TEST_F(channel, request_payloads_are_decrypted_with_the_same_restarting_stream) {
    host.start();
    const bytes session = host.open_session();
    const bytes second = host.open_session();  // two requests in a row on one stream start
    EXPECT_NE(session, second);
    // Status 17 (not logged in), rather than 11, shows that the device recognised each session id
    // after decrypting it.
    EXPECT_EQ(host.exchange(11, session)->status, 17);
    EXPECT_EQ(host.exchange(11, second)->status, 17);
}

TEST_F(channel, refused_points_keep_the_channel_down_until_the_plan_is_used_up) {
    // Two refusals are planned: each fails one agreement, and the third agreement finds the count
    // used up.
    device.faults().refused_key_exchange_points = 2;
    host.reset_link();
    EXPECT_FALSE(host.agree_keys());
    EXPECT_FALSE(host.agree_keys());
    EXPECT_FALSE(device.state().channel.up());
    EXPECT_TRUE(host.agree_keys());
    EXPECT_TRUE(device.state().channel.up());
    EXPECT_EQ(device.faults().refused_key_exchange_points, 0u);
}

TEST_F(channel, a_new_key_exchange_replaces_the_keys) {
    host.start();
    const bytes session = host.open_session();
    ASSERT_TRUE(host.agree_keys());
    // The session opened before the new agreement survives it.
    EXPECT_EQ(host.exchange(11, session)->status, 17);  // decrypts under the new keys
}

}  // namespace
}  // namespace kremu::test
