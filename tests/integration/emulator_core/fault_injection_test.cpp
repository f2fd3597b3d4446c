// The fault plan: each reply fault as the host sees it on the wire, the
// counting of skip and times, the status fault, vanishing, and the text
// form the runner passes in.
#include <gtest/gtest.h>

#include <functional>

#include "test_host.h"
#include "token_device.h"

namespace kremu::test {
namespace {

// Command code 3, sent with selector 6 by raw_serial_reply.
constexpr std::uint8_t query = 3;

// Builds a reply fault rule. skip lets that many matching replies pass first, and times limits how
// many are spoiled after them, with 0 meaning all. The defaults spoil the next matching reply
// once.
reply_fault_rule rule(reply_fault kind, std::optional<std::uint8_t> command = std::nullopt,
                      std::uint32_t skip = 0, std::uint32_t times = 1) {
    reply_fault_rule r;
    r.kind = kind;
    r.command = command;
    r.skip = skip;
    r.times = times;
    return r;
}

// Each test gets a device in its default profile and a host wired to it; the serial query works on
// it without a channel.
class faults : public ::testing::Test {
protected:
    // The raw reply to a serial query (8-byte payload) in the clear.
    std::optional<bytes> raw_serial_reply() {
        // A write that does not complete gives nullopt instead of a reply.
        if (host.write(host.frame(query, le32(6), false)) != xfer_status::ok) return std::nullopt;
        return host.read_reply();
    }
    token_device device;
    test_host host{device};
};

TEST_F(faults, each_reply_fault_shows_on_the_wire) {
    // The whole reply is 16 bytes: an 8-byte header and the 8-byte serial.
    const bytes good = raw_serial_reply().value();
    ASSERT_EQ(good.size(), 16u);
    // Byte 6 is the low length byte. short_payload keeps 16 bytes but announces 9, long_reply
    // sends 17 and announces 9, and short_reply sends 15 and announces 7.
    const struct {
        reply_fault kind;
        std::function<void(const bytes&)> check;
    } cases[] = {
        {reply_fault::bad_magic, [&](const bytes& r) { EXPECT_EQ(r[3], 'X'); EXPECT_EQ(r.size(), 16u); }},
        {reply_fault::bad_sequence, [&](const bytes& r) { EXPECT_EQ(r[4], static_cast<std::uint8_t>(host.next_sequence())); }},
        {reply_fault::short_header, [&](const bytes& r) {
             // short_header cuts the reply to 5 bytes, and the first four still match the good
             // reply.
             ASSERT_EQ(r.size(), 5u);
             EXPECT_EQ(bytes(r.begin(), r.begin() + 4), bytes(good.begin(), good.begin() + 4));
         }},
        {reply_fault::short_payload, [&](const bytes& r) { EXPECT_EQ(r.size(), 16u); EXPECT_EQ(r[6], 9); }},
        {reply_fault::long_reply, [&](const bytes& r) { EXPECT_EQ(r.size(), 17u); EXPECT_EQ(r[6], 9); }},
        {reply_fault::short_reply, [&](const bytes& r) { EXPECT_EQ(r.size(), 15u); EXPECT_EQ(r[6], 7); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Each kind is set alone in place of the previous list and applies to the query only.
        device.faults().replies = {rule(c.kind, query)};
        const auto reply = raw_serial_reply();
        ASSERT_TRUE(reply);
        c.check(*reply);
        EXPECT_EQ(raw_serial_reply()->size(), 16u);  // used up: the next reply is whole
    }
}

TEST_F(faults, a_failed_reply_is_an_io_error_and_a_dropped_one_never_comes) {
    // Two rules for the same command are used in list order, one reply each.
    device.faults().replies = {rule(reply_fault::fail, query), rule(reply_fault::drop, query)};
    ASSERT_EQ(host.write(host.frame(query, le32(6), false)), xfer_status::ok);
    // The failed reply reports an error and is then gone, so the next read finds no data.
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::error);
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::no_data);
    ASSERT_EQ(host.write(host.frame(query, le32(6), false)), xfer_status::ok);
    // The dropped reply never arrives; the query after it is whole because both rules are spent.
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::no_data);
    EXPECT_EQ(raw_serial_reply()->size(), 16u);
}

TEST_F(faults, skip_and_times_select_the_replies_that_are_spoiled) {
    device.faults().replies = {rule(reply_fault::bad_magic, query, 2, 2)};
    std::vector<bool> spoiled;
    // With skip 2 and times 2, replies 1 and 2 pass, 3 and 4 are spoiled, and 5 and 6 pass again.
    for (int i = 0; i < 6; ++i) spoiled.push_back(raw_serial_reply().value()[3] == 'X');
    EXPECT_EQ(spoiled, (std::vector<bool>{false, false, true, true, false, false}));
}

TEST_F(faults, times_zero_spoils_every_matching_reply_and_others_pass) {
    // The rule targets command 15, so each query (command 3) decodes with status 0 however many
    // times it is sent.
    device.faults().replies = {rule(reply_fault::bad_sequence, 15, 0, 0)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.exchange(query, le32(6), false)->status, 0);
}

TEST_F(faults, a_status_fault_answers_without_running_the_command) {
    // The ready profile has SO and user PINs, so a session and a login can exist.
    token_options options;
    options.profile = token_profile::ready("so-pin-1", "user-1");
    token_device ready{options};
    test_host h{ready};
    h.start();
    const bytes session = h.open_session();
    // The rule answers command 10, the login, with pin_locked, which the host sees as status 23.
    reply_fault_rule r = rule(reply_fault::status, 10);
    r.status = device_status::pin_locked;
    ready.faults().replies = {r};
    EXPECT_EQ(h.login(session, 1, "user-1"), 23);
    EXPECT_EQ(h.exchange(11, session)->status, 17);  // the login did not happen
    // The rule was for one reply only, so the next login runs and succeeds.
    EXPECT_EQ(h.login(session, 1, "user-1"), 0);
}

TEST_F(faults, the_device_vanishes_at_the_chosen_transfer) {
    // Writes and reads both count as transfers from 1, so the third transfer is the second write.
    device.faults().vanish_at_transfer = 3;
    EXPECT_EQ(host.write(host.frame(query, le32(6), false)), xfer_status::ok);  // 1
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::ok);                      // 2
    EXPECT_FALSE(device.vanished());
    EXPECT_EQ(host.write(host.frame(query, le32(6), false)), xfer_status::disconnected);  // 3
    EXPECT_TRUE(device.vanished());
    bytes none;
    const std::uint8_t setup[8] = {0x80, 0, 0, 0, 0, 0, 2, 0};
    // Once vanished, control, clear-halt and bulk reads all report disconnected as well.
    EXPECT_EQ(device.control(setup, none), xfer_status::disconnected);
    EXPECT_EQ(device.clear_halt(0x81), xfer_status::disconnected);
    EXPECT_EQ(device.bulk_in(512).status, xfer_status::disconnected);
}

TEST_F(faults, open_refusals_are_counted_down) {
    device.faults().busy_opens = 1;
    device.faults().denied_opens = 2;
    // Busy refusals are used before denied ones: 1 busy, then 2 denied, then none.
    EXPECT_EQ(device.take_open_refusal(), open_refusal::busy);
    EXPECT_EQ(device.take_open_refusal(), open_refusal::access_denied);
    EXPECT_EQ(device.take_open_refusal(), open_refusal::access_denied);
    EXPECT_EQ(device.take_open_refusal(), open_refusal::none);
}

TEST(fault_text, accepted_forms) {
    fault_plan plan;
    std::string error;
    // Of these 16 forms, the first 10 describe reply faults and add one rule each to plan.replies
    // in the order given; the other 6 set plan fields.
    for (const char* text : {"drop", "fail:cmd=16", "bad-magic:cmd=3:skip=2:times=0", "bad-sequence",
                             "short-header:times=3", "short-payload", "long-reply:cmd=0x1c",
                             "short-reply:cmd=15", "status=15:cmd=10", "status=0x17", "refuse-points=3",
                             "never-halt", "never-clear", "vanish-at=40", "busy-opens=1", "denied-opens=2"})
        EXPECT_TRUE(parse_fault(text, plan, error)) << text << ": " << error;
    // Index 2 is the bad-magic form, index 6 the long-reply one and index 8 the first status form.
    ASSERT_EQ(plan.replies.size(), 10u);
    EXPECT_EQ(plan.replies[2].kind, reply_fault::bad_magic);
    EXPECT_EQ(plan.replies[2].command, 3);
    EXPECT_EQ(plan.replies[2].skip, 2u);
    EXPECT_EQ(plan.replies[2].times, 0u);
    // Command values accept hex, so cmd=0x1c is stored as 0x1c.
    EXPECT_EQ(plan.replies[6].command, 0x1c);
    // status=15 is stored as device_status::pin_incorrect.
    EXPECT_EQ(plan.replies[8].status, device_status::pin_incorrect);
    EXPECT_EQ(plan.replies[8].command, 10);
    EXPECT_EQ(plan.refused_key_exchange_points, 3u);
    EXPECT_TRUE(plan.never_halt);
    EXPECT_TRUE(plan.never_clear);
    EXPECT_EQ(plan.vanish_at_transfer, 40u);
    EXPECT_EQ(plan.busy_opens, 1u);
    EXPECT_EQ(plan.denied_opens, 2u);
}

// Record faults cut whole items from a read-object reply and keep its count,
// so the record ends before the items it announces.
TEST(record_faults, cut_items_and_keep_the_count) {
    const bytes two_items = {2, 0x80, 0, 2, 16, 2, 0, 0xC3, 0x01, 18, 0xFF, 0xFF};
    const struct {
        reply_fault kind;
        bytes payload;
        bytes expected;
    } cases[] = {
        {reply_fault::short_record, two_items, {2, 0x80, 0, 2, 16, 2, 0, 0xC3, 0x01}},
        {reply_fault::bare_record, two_items, {2, 0x80, 0, 2}},
        {reply_fault::short_record, {1, 0, 0, 1, 0, 0, 0}, {1, 0, 0, 1}},
        // Nothing to cut, or not a whole record: left as it is.
        {reply_fault::short_record, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {reply_fault::bare_record, {1, 0, 0}, {1, 0, 0}},
        {reply_fault::short_record, {1, 0, 0, 1, 0, 5, 0, 1}, {1, 0, 0, 1, 0, 5, 0, 1}},
        {reply_fault::short_record, {1, 0, 0, 1, 0, 0, 0, 9}, {1, 0, 0, 1, 0, 0, 0, 9}},
        {reply_fault::short_reply, two_items, two_items},
    };
    // Each case works on a copy, and a kind that is not a record fault, such as short_reply, must
    // leave the payload unchanged.
    for (const auto& c : cases) {
        bytes payload = c.payload;
        cut_record_items(c.kind, payload);
        EXPECT_EQ(payload, c.expected) << static_cast<int>(c.kind) << " on " << c.payload.size();
    }
}

TEST(record_faults, match_read_object_replies_only) {
    fault_plan plan;
    std::string error;
    // Record kinds are given no command in their text, yet they match only read-object replies
    // (command 20 here), so the query gets no fault.
    ASSERT_TRUE(parse_fault("short-record", plan, error)) << error;
    ASSERT_TRUE(parse_fault("bare-record:skip=1:times=0", plan, error)) << error;
    EXPECT_EQ(plan.replies[1].kind, reply_fault::bare_record);
    EXPECT_EQ(plan.take_reply_fault(query).kind, reply_fault::none);
    EXPECT_EQ(plan.take_reply_fault(20).kind, reply_fault::short_record);
    EXPECT_EQ(plan.take_reply_fault(20).kind, reply_fault::none);  // the skipped one
    // times=0 keeps the bare-record rule in force for every later read-object reply, while
    // short-record was spent after one.
    EXPECT_EQ(plan.take_reply_fault(20).kind, reply_fault::bare_record);
    EXPECT_EQ(plan.take_reply_fault(20).kind, reply_fault::bare_record);
}

TEST(fault_text, refused_forms) {
    // busy-opens=4294967296 is one past the 32-bit range and must be refused, not wrapped; cmd=64
    // and status=64 are likewise out of range.
    for (const char* text : {"", "explode", "drop:cmd=64", "drop:cmd=", "drop:foo=1", "status=0", "status=64",
                             "status", "refuse-points", "refuse-points=x", "never-halt=1", "vanish-at=-1",
                             "drop=1", "never-halt:cmd=3", "busy-opens=4294967296"}) {
        // Each form gets a fresh plan, so a refused form is shown to add no rule and to fill in
        // error.
        fault_plan plan;
        std::string error;
        EXPECT_FALSE(parse_fault(text, plan, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_TRUE(plan.replies.empty()) << text;
    }
}

}  // namespace
}  // namespace kremu::test
