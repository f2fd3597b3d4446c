// Whatever bytes a request carries, the object and key handlers answer with a
// status: truncated and random payloads never read past the request.
#include <gtest/gtest.h>

#include <random>

#include "key_records.h"
#include "token_fixture.h"

namespace kremu::test {
namespace {

using command_robustness = token_fixture;

// Each listed command gets every prefix of a valid argument list, from empty to complete, and then
// 200 random payloads of 0 to 39 bytes. Whatever the status, a refused request must come back with
// an empty payload.
TEST_F(command_robustness, truncated_and_random_payloads_get_a_status) {
    auto key = generate_ec("P-256");
    const auto priv = create(
        ec_private_record(key.get(), "P-256", record_flag::sign | record_flag::modifiable), user);
    const auto pub = create(ec_public_record(key.get(), "P-256", record_flag::verify), user);
    const auto digest = sha("SHA256", {});

    // The verify arguments are a 16-bit length of 64, then 64 bytes of 1, then the digest of the
    // empty message.
    bytes verify_tail;
    append_le16(verify_tail, 64);
    verify_tail.resize(verify_tail.size() + 64, 1);
    verify_tail.insert(verify_tail.end(), digest.begin(), digest.end());
    const std::vector<std::pair<std::uint8_t, bytes>> requests{
        {16, {}},
        {17, id_args(priv)},
        {19, record_payload(ec_public_record(key.get(), "P-256", record_flag::verify))},
        {20, id_args(priv, {2, item_tag::label, item_tag::value})},
        {21, id_args(priv, {0, 0, 0, 0, 1, item_tag::label, 1, 0, 'x'})},
        {24, id_args(priv, digest)},
        {25, id_args(pub, verify_tail)},
        {26, id_args(pub, digest)},
        {27, id_args(priv, digest)},
        {28, id_args(pub)},
        {18, id_args(pub)},
    };
    // The seed is fixed, so a failing payload recurs on every run.
    std::mt19937 random(12345);
    for (const auto& [code, args] : requests) {
        for (std::size_t len = 0; len <= args.size(); ++len) {
            const bytes prefix(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(len));
            const auto reply = run(code, user, prefix);
            // Replies that succeed may carry data; only refusals are checked for an empty payload.
            if (reply.status != device_status::ok) {
                EXPECT_TRUE(reply.payload.empty()) << int(code) << " " << len;
            }
        }
        for (int round = 0; round < 200; ++round) {
            bytes noise(random() % 40);
            for (auto& b : noise) b = static_cast<std::uint8_t>(random());
            // Zeroing bytes 1 to 3 leaves only byte 0 random, which the trailing comment ties to
            // identifiers; code 19 carries a record rather than an identifier, so its noise stays
            // fully random.
            if (code != 19 && noise.size() >= 4)
                noise[1] = noise[2] = noise[3] = 0;  // mostly real identifiers
            const auto reply = run(code, user, noise);
            if (reply.status != device_status::ok) {
                EXPECT_TRUE(reply.payload.empty()) << int(code);
            }
        }
    }
}

}  // namespace
}  // namespace kremu::test
