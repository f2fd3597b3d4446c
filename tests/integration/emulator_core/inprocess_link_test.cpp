// The module's own token link against the emulator through the in-process
// adapter: two independent implementations of the protocol meeting.
#include <gtest/gtest.h>

#include <cstring>

#include "emu_usb_device.h"
#include "emu_usb_enumerator.h"
#include "inprocess_token.h"
#include "token/device_manager.h"
#include "token/token_link.h"

namespace kremu::test {
namespace {

using kr::command_status;

// Options for a token already set up with SO and user PINs and the label linked, at the given
// packet size.
token_options ready(std::uint16_t packet_size = 64) {
    token_options options;
    options.packet_size = packet_size;
    options.profile = token_profile::ready("so-pin-1", "user-1", "linked");
    return options;
}

// Parameterised on packet size. Each instance owns an in-process token that the device manager's
// scan finds, plus a module token_link opened against it.
class module_link : public ::testing::TestWithParam<std::uint16_t> {
protected:
    kr::usb_open_result open() {
        // When the scan finds nothing, the open is not tried.
        if (!kr::device_manager::instance().scan()) return kr::usb_open_result::no_device;
        return kr::device_manager::instance().open_device(0, link);
    }
    // What the module does when it opens a token.
    void start() {
        ASSERT_EQ(open(), kr::usb_open_result::opened);
        ASSERT_TRUE(link.set_transfer_timeout(10000));
        // Reset, then key agreement, then the status record read; each must succeed, and the
        // link's commands report success as 0.
        ASSERT_TRUE(link.reset());
        ASSERT_EQ(link.agree_keys(), 0u);
        ASSERT_EQ(link.read_status_record(link.status_record), 0u);
    }
    command_status login(bool so, const char* pin) {
        // The PIN goes as raw bytes with its strlen length, so no terminator is sent.
        return link.login(link.session_id, so, reinterpret_cast<const std::uint8_t*>(pin), std::strlen(pin));
    }

    // Declared before link, so the emulated token exists before any test opens the link.
    inprocess_token token{ready(GetParam())};
    kr::token_link link;
};

TEST_P(module_link, opens_resets_agrees_keys_and_reads_the_status_record) {
    start();
    EXPECT_EQ(link.secure, 1);
    EXPECT_EQ(link.status_record.mode, 2);
    EXPECT_EQ(link.status_record.state_flags, 0x03);
    // The 7 bytes include the space after linked, so the label must be padded right after its
    // text.
    EXPECT_EQ(std::memcmp(link.status_record.label, "linked ", 7), 0);
    EXPECT_EQ(std::memcmp(link.status_record.manufacturer, "VELMO CORPORATION", 18), 0);
    EXPECT_EQ(link.status_record.fw_major, 3);
}

TEST_P(module_link, random_chunks_cross_every_packet_boundary) {
    start();
    const std::size_t m = GetParam();
    // With an 8-byte header the whole reply is total bytes. For m = 64 that is 63, 64, 65, 128 and
    // 184, asking for 55, 56, 57, 120 and 176 random bytes.
    for (const std::size_t total : {m - 1, m, m + 1, 2 * m, 3 * m - 8}) {
        kr::byte_buffer reply;
        token.device().script_random(std::vector<std::uint8_t>(total - 8, 0x3C));
        ASSERT_EQ(link.generate_random(total - 8, reply), 0u) << total;
        EXPECT_EQ(reply, kr::byte_buffer(total - 8, 0x3C)) << total;
    }
    kr::byte_buffer big;
    // No bytes are scripted for this large request, so only its length is checked.
    EXPECT_EQ(link.generate_random(8192, big), 0u);
    EXPECT_EQ(big.size(), 8192u);
}

TEST_P(module_link, sessions_login_and_pins_round_trip) {
    start();
    ASSERT_EQ(link.open_device_session(link.session_id), 0u);
    EXPECT_EQ(login(false, "wrong"), 16u);  // CKR_PIN_INCORRECT's command status
    EXPECT_EQ(login(false, "user-1"), 0u);
    EXPECT_EQ(link.logout(link.session_id), 0u);
    // The first logout ended the login, so a second one on the same session fails with 19.
    EXPECT_EQ(link.logout(link.session_id), 19u);
    EXPECT_EQ(login(true, "so-pin-1"), 0u);
    const char* pin = "fresh-user";
    EXPECT_EQ(link.init_pin(link.session_id, reinterpret_cast<const std::uint8_t*>(pin), 10), 0u);
    EXPECT_EQ(link.close_device_session(link.session_id), 0u);
    kr::device_session_id stale = link.session_id;
    // The id is kept after the close, and using it again is refused with 11.
    EXPECT_EQ(link.logout(stale), 11u);
}

TEST_P(module_link, a_reply_of_the_wrong_length_is_malformed_and_the_link_stays_usable) {
    start();
    for (const reply_fault kind : {reply_fault::long_reply, reply_fault::short_reply}) {
        reply_fault_rule rule;
        rule.kind = kind;
        rule.command = 3;
        // Each rule replaces the list and spoils one status-record reply (command 3), failing that
        // read with 2. The rule is then spent, so the last read succeeds.
        token.device().faults().replies = {rule};
        EXPECT_EQ(link.read_status_record(link.status_record), 2u) << static_cast<int>(kind);
        EXPECT_EQ(link.link_broken, 0);
    }
    EXPECT_EQ(link.read_status_record(link.status_record), 0u);
}

// The spoiled reply's payload is read away, so the next command finds its own.
TEST_P(module_link, a_reply_with_a_wrong_sequence_byte_is_malformed_and_the_link_stays_in_step) {
    start();
    reply_fault_rule rule;
    rule.kind = reply_fault::bad_sequence;
    rule.command = 15;
    token.device().faults().replies = {rule};
    kr::byte_buffer reply;
    // A request of three packets' worth fails as a whole with 2, and the link is not marked
    // broken.
    EXPECT_EQ(link.generate_random(3 * GetParam(), reply), 2u);
    EXPECT_EQ(link.link_broken, 0);
    // Lengths below, at and well above one packet show that later replies are read from the right
    // place.
    for (const std::size_t length : {std::size_t{16}, std::size_t{GetParam()}, std::size_t{8192}}) {
        token.device().script_random(std::vector<std::uint8_t>(length, 0x5A));
        ASSERT_EQ(link.generate_random(length, reply), 0u) << length;
        EXPECT_EQ(reply, kr::byte_buffer(length, 0x5A)) << length;
    }
    EXPECT_EQ(link.read_status_record(link.status_record), 0u);
}

// A header that cannot be trusted leaves the link out of step for good.
TEST_P(module_link, a_bad_magic_or_a_short_header_breaks_the_link) {
    const struct {
        reply_fault kind;
        command_status status;
    } cases[] = {{reply_fault::bad_magic, 2u}, {reply_fault::short_header, 3u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Each case opens its own link against the same token, so one case's broken state does not
        // carry into the next.
        kr::token_link fresh;
        ASSERT_TRUE(kr::device_manager::instance().scan());
        ASSERT_EQ(kr::device_manager::instance().open_device(0, fresh), kr::usb_open_result::opened);
        ASSERT_TRUE(fresh.reset());
        ASSERT_EQ(fresh.agree_keys(), 0u);
        reply_fault_rule rule;
        rule.kind = c.kind;
        token.device().faults().replies = {rule};
        EXPECT_EQ(fresh.read_status_record(fresh.status_record), c.status);
        EXPECT_EQ(fresh.link_broken, 1);
        // Once broken, the link answers 3 without any transfer, and the device's transfer count
        // does not move.
        const std::uint64_t seen = token.device().transfer_count();
        EXPECT_EQ(fresh.read_status_record(fresh.status_record), 3u);
        EXPECT_EQ(token.device().transfer_count(), seen);
    }
}

TEST_P(module_link, a_failed_dropped_or_short_reply_breaks_the_link) {
    // A failed, dropped or short-payload reply each break a fresh link, with status 3.
    for (const reply_fault kind : {reply_fault::fail, reply_fault::drop, reply_fault::short_payload}) {
        kr::token_link fresh;
        ASSERT_TRUE(kr::device_manager::instance().scan());
        ASSERT_EQ(kr::device_manager::instance().open_device(0, fresh), kr::usb_open_result::opened);
        ASSERT_TRUE(fresh.reset());
        ASSERT_EQ(fresh.agree_keys(), 0u);
        reply_fault_rule rule;
        rule.kind = kind;
        token.device().faults().replies = {rule};
        EXPECT_EQ(fresh.read_status_record(fresh.status_record), 3u);
        EXPECT_EQ(fresh.link_broken, 1) << static_cast<int>(kind);
    }
}

TEST_P(module_link, a_status_fault_arrives_as_its_mapped_command_status) {
    start();
    reply_fault_rule rule;
    rule.kind = reply_fault::status;
    rule.command = 15;
    rule.status = device_status::memory_full;
    token.device().faults().replies = {rule};
    kr::byte_buffer reply;
    // The faulted status replaces the random request's reply, so generate_random returns the
    // mapped status instead of data.
    EXPECT_EQ(link.generate_random(4, reply), 23u);
}

TEST_P(module_link, refused_points_are_retried_by_the_host) {
    token.device().faults().refused_key_exchange_points = 3;
    start();
    // start succeeds and the counter is back to 0, so the host retried past all three refusals.
    EXPECT_EQ(token.device().faults().refused_key_exchange_points, 0u);
}

TEST_P(module_link, ten_refused_points_fail_the_agreement) {
    token.device().faults().refused_key_exchange_points = 10;
    ASSERT_EQ(open(), kr::usb_open_result::opened);
    ASSERT_TRUE(link.reset());
    // Ten refusals are more than the host retries, so agree_keys gives up with 2.
    EXPECT_EQ(link.agree_keys(), 2u);
}

TEST_P(module_link, busy_denied_and_vanished_tokens_refuse_to_open) {
    token.device().faults().busy_opens = 1;
    token.device().faults().denied_opens = 1;
    // Refusals are used one per open, busy first, and the third open goes through.
    EXPECT_EQ(open(), kr::usb_open_result::busy);
    EXPECT_EQ(open(), kr::usb_open_result::access_denied);
    EXPECT_EQ(open(), kr::usb_open_result::opened);
    ASSERT_TRUE(link.reset());

    // The device vanishes at the very next transfer, so key agreement fails with 3 and the next
    // scan finds no device.
    token.device().faults().vanish_at_transfer = token.device().transfer_count() + 1;
    EXPECT_EQ(link.agree_keys(), 3u);
    EXPECT_FALSE(kr::device_manager::instance().scan());
}

TEST_P(module_link, a_token_that_never_halts_fails_the_reset) {
    token.device().faults().never_halt = true;
    ASSERT_EQ(open(), kr::usb_open_result::opened);
    std::uint64_t clock = 0;
    // reset_environment supplies a clock and a kernel version string. Each clock read moves 100
    // forward, so the reset's wait for a halt that never comes runs out and fails.
    kr::reset_environment environment{[&] { return clock += 100; }, [] { return std::string("6.1.0"); }};
    EXPECT_FALSE(link.reset(environment));
}

TEST_P(module_link, an_old_kernel_sync_header_does_not_disturb_the_reset) {
    ASSERT_EQ(open(), kr::usb_open_result::opened);
    // A clock that stays at 0 and an older kernel version string; the reset must still succeed and
    // keys still be agreed after it.
    kr::reset_environment environment{[] { return std::uint64_t{0}; }, [] { return std::string("4.16.0-generic"); }};
    ASSERT_TRUE(link.reset(environment));
    EXPECT_EQ(link.agree_keys(), 0u);
}

// Every module_link test runs at packet sizes 64 and 512.
INSTANTIATE_TEST_SUITE_P(packet_sizes, module_link, ::testing::Values(64, 512));

TEST(inprocess_token_fixture, lists_one_slot_per_token_and_drops_vanished_ones) {
    // Two tokens, one at each packet size, show up as two slots.
    inprocess_token tokens{std::vector<token_options>{ready(), ready(512)}};
    ASSERT_TRUE(kr::device_manager::instance().scan());
    EXPECT_EQ(kr::device_manager::instance().device_count(), 2u);
    tokens.device(0).faults().vanish_at_transfer = 1;
    std::vector<std::uint8_t> none;
    const std::uint8_t setup[8] = {0x80, 0, 0, 0, 0, 0, 2, 0};
    (void)tokens.device(0).control(setup, none);
    ASSERT_TRUE(kr::device_manager::instance().scan());
    EXPECT_EQ(kr::device_manager::instance().device_count(), 1u);
}

TEST(emu_usb_device, reports_the_endpoints_of_the_descriptors) {
    auto token = std::make_shared<shared_token>(ready(512));
    emu_usb_device device{token};
    EXPECT_FALSE(device.is_open());
    ASSERT_TRUE(device.open(nullptr, 1));
    ASSERT_EQ(device.in_endpoint_count(), 1u);
    ASSERT_EQ(device.out_endpoint_count(), 1u);
    EXPECT_EQ(device.in_endpoint_address(0), 0x81);
    EXPECT_EQ(device.out_endpoint_address(0), 0x01);
    // There is only one IN endpoint, so index 1 throws std::out_of_range.
    EXPECT_THROW(device.in_endpoint_address(1), std::out_of_range);
    EXPECT_FALSE(device.is_halted(0x81));
    // The status bytes start at 9 so the test can see get_device_status write 0.
    std::uint8_t status[2] = {9, 9};
    EXPECT_TRUE(device.get_device_status(status));
    EXPECT_EQ(status[0], 0);
    device.close();
    EXPECT_FALSE(device.is_open());
    // After close, control transfers fail.
    EXPECT_FALSE(device.control_transfer(0x80, 0, 0, 0, 2, status));
}

}  // namespace
}  // namespace kremu::test
