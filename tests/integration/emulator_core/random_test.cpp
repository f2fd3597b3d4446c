// Random bytes: scripted exactly, reproducible from a seed, or from the
// system generator.
#include <gtest/gtest.h>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// Sends command 15 with a 16-bit little-endian count followed by one byte 1. Returns the payload,
// or nothing if the exchange fails.
bytes draw(test_host& host, std::uint16_t count) {
    const auto reply = host.exchange(15, concat({le16(count), {1}}));
    EXPECT_TRUE(reply && reply->status == 0);
    return reply ? reply->payload : bytes{};
}

// A fixed seed makes the generated bytes repeat across devices.
token_options seeded(std::uint64_t seed) {
    token_options options;
    options.random_seed = seed;
    return options;
}

TEST(random_bytes, scripted_bytes_come_first_and_span_requests) {
    token_device device{seeded(1)};
    test_host host{device};
    host.start();
    const bytes script{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    device.script_random(script);
    EXPECT_EQ(draw(host, 4), (bytes{1, 2, 3, 4}));
    EXPECT_EQ(draw(host, 4), (bytes{5, 6, 7, 8}));
    // The first two bytes finish the script; the other four come from the seeded generator and are
    // not compared.
    const bytes mixed = draw(host, 6);
    EXPECT_EQ(bytes(mixed.begin(), mixed.begin() + 2), (bytes{9, 10}));
    EXPECT_EQ(device.state().random.scripted_pending(), 0u);
}

TEST(random_bytes, opening_sessions_does_not_consume_the_script) {
    token_device device;
    test_host host{device};
    host.start();
    device.script_random(bytes(32, 0xEE));
    (void)host.open_session();
    // Opening a session leaves all 32 scripted bytes for the draw.
    EXPECT_EQ(draw(host, 32), bytes(32, 0xEE));
}

TEST(random_bytes, the_same_seed_gives_the_same_stream_whatever_the_chunking) {
    token_device a{seeded(42)};
    token_device b{seeded(42)};
    token_device c{seeded(43)};
    test_host ha{a}, hb{b}, hc{c};
    for (auto* h : {&ha, &hb, &hc}) h->start();
    const bytes whole = draw(ha, 100);
    const bytes first = draw(hb, 33);
    const bytes rest = draw(hb, 67);
    // 100 bytes from one draw equal 33 then 67 bytes drawn from a second device with the same
    // seed, while seed 43 gives different bytes.
    EXPECT_EQ(whole, concat({first, rest}));
    EXPECT_NE(whole, draw(hc, 100));
}

TEST(random_bytes, counts_from_zero_to_the_payload_limit) {
    token_device device;
    test_host host{device};
    host.start();
    EXPECT_TRUE(draw(host, 0).empty());
    EXPECT_EQ(draw(host, 8192).size(), 8192u);
    // 65535 is the largest count a 16-bit field can carry.
    EXPECT_EQ(draw(host, 65535).size(), 65535u);
}

}  // namespace
}  // namespace kremu::test
