// Each command's reply rule: what a reply with device status 0 must hold,
// what a malformed one gives, and that outputs stay untouched on failure.
#include <functional>
#include <limits>

#include "command_fixture.h"
#include "token/object_record.h"

namespace kr::testing {
namespace {

const bytes pin4 = {'1', '2', '3', '4'};
const bytes label32(32, 'L');
const bytes data3 = {1, 2, 3};

// --- commands whose successful reply is empty ---

struct empty_reply_case {
    const char* name;
    std::function<command_status(token_link&)> run;
};

class EmptyReplyTest : public CommandTest,
                       public ::testing::WithParamInterface<empty_reply_case> {};

// Exactly zero bytes is success; a single zero byte is already malformed.
TEST_P(EmptyReplyTest, AcceptsOnlyAnEmptyReply) {
    script_ok();
    EXPECT_EQ(GetParam().run(link), command_result::ok);
    script_ok({0});
    EXPECT_EQ(GetParam().run(link), command_result::malformed_reply);
}

TEST_P(EmptyReplyTest, DeviceStatusIsMappedWhateverThePayload) {
    // A non-zero device status decides the result even with a payload, and what returns is the
    // mapped number, not the device byte: 15 gives 16, 21 gives 21.
    script({15, {1, 2, 3}, false});  // wrong PIN
    EXPECT_EQ(GetParam().run(link), 16u);
    script({21, {}, false});  // unknown object
    EXPECT_EQ(GetParam().run(link), 21u);
}

TEST_P(EmptyReplyTest, TransferFailureIsReported) {
    // No reply scripted: the header read fails.
    EXPECT_EQ(GetParam().run(link), command_result::transfer_failed);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EmptyReplyTest,
    ::testing::Values(
        empty_reply_case{"factory_reset",
                         [](token_link& l) { return l.factory_reset(pin4.data(), 4); }},
        empty_reply_case{"init_token",
                         [](token_link& l) {
                             return l.init_token(pin4.data(), 4, label32.data());
                         }},
        empty_reply_case{"init_token_with_data",
                         [](token_link& l) {
                             return l.init_token_with_data(pin4.data(), 4, label32.data(),
                                                           data3.data(), 3);
                         }},
        empty_reply_case{"close_device_session",
                         [](token_link& l) { return l.close_device_session(test_session); }},
        empty_reply_case{"login",
                         [](token_link& l) {
                             return l.login(test_session, false, pin4.data(), 4);
                         }},
        empty_reply_case{"logout", [](token_link& l) { return l.logout(test_session); }},
        empty_reply_case{"init_pin",
                         [](token_link& l) { return l.init_pin(test_session, pin4.data(), 4); }},
        empty_reply_case{"set_pin",
                         [](token_link& l) {
                             return l.set_pin(test_session, pin4.data(), 4, pin4.data(), 4);
                         }},
        empty_reply_case{"destroy_object",
                         [](token_link& l) { return l.destroy_object(test_session, 1); }},
        empty_reply_case{"modify_object",
                         [](token_link& l) {
                             // An empty change set still sends a command whose only good reply is
                             // empty.
                             return l.modify_object(test_session, 1, attribute_change_set{});
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- fixed-length replies ---

TEST_F(CommandTest, OpenDeviceSessionNeedsExactly16Bytes) {
    device_session_id id{};
    // Filled with 0x77 so a refused reply that wrote into id would show.
    id.fill(0x77);
    const device_session_id before = id;
    // 0, 15 and 17 bytes all fail; only exactly 16 bytes makes a session identifier.
    for (const bytes& reply : {bytes{}, bytes(15, 1), bytes(17, 1)}) {
        script_ok(reply);
        EXPECT_EQ(link.open_device_session(id), command_result::malformed_reply) << reply.size();
        EXPECT_EQ(id, before);
    }
    // A non-zero device status leaves id unchanged even with a full 16-byte payload; 18 is
    // returned as 17.
    script({18, session_bytes(), false});
    EXPECT_EQ(link.open_device_session(id), 17u);
    EXPECT_EQ(id, before);
}

TEST_F(CommandTest, CreateObjectNeedsExactlyFourBytes) {
    const object_record_view view{object_kind::certificate, 0, {}};
    std::uint32_t id = 0xDEAD;
    // The four reply bytes are the new identifier, little-endian: 5, 0, 0, 0 gives 5.
    script_ok({5, 0, 0, 0});
    ASSERT_EQ(link.create_object(test_session, view, id), command_result::ok);
    EXPECT_EQ(id, 5u);

    // 0, 3 and 8 bytes are refused, and id keeps 0xDEAD each time.
    for (const bytes& reply : {bytes{}, bytes{1, 0, 0}, bytes{5, 0, 0, 0, 0, 0, 0, 0}}) {
        id = 0xDEAD;
        script_ok(reply);
        EXPECT_EQ(link.create_object(test_session, view, id), command_result::malformed_reply);
        EXPECT_EQ(id, 0xDEADu);
    }
}

TEST_F(CommandTest, ObjectInfoNeedsSixBytes) {
    object_info info;
    // Preset kind 9 shows the 5-byte reply writes nothing.
    info.kind = 9;
    script_ok({3, 0x24, 0, 7, 0});
    EXPECT_EQ(link.get_object_info(test_session, 1, info), command_result::malformed_reply);
    EXPECT_EQ(info.kind, 9);

    script_ok({3, 0x24, 0, 7, 0, 0});
    ASSERT_EQ(link.get_object_info(test_session, 1, info), command_result::ok);
    EXPECT_EQ(info.kind, 3);
    // 0x24, 0x00 read little-endian give flags 0x24.
    EXPECT_EQ(info.flags, 0x24);
    EXPECT_TRUE(info.trailing.empty());
}

TEST_F(CommandTest, KeyInfoNeedsExactlySixBytes) {
    key_info info;
    script_ok({0x00, 0x40, 0x00, 0x01, 0x00, 0x01});
    ASSERT_EQ(link.get_key_info(test_session, 0, info), command_result::ok);
    EXPECT_EQ(info.flags, record_flag::sign);
    EXPECT_EQ(info.key_type, token_key_type::rsa);
    EXPECT_EQ(info.key_size, 256);

    for (const bytes& reply : {bytes{}, bytes(5, 0), bytes(7, 0)}) {
        script_ok(reply);
        EXPECT_EQ(link.get_key_info(test_session, 0, info), command_result::malformed_reply);
        // key_size keeps 256 from the good call, so a failed parse writes nothing.
        EXPECT_EQ(info.key_size, 256);
    }
}

TEST_F(CommandTest, ListObjectsChecksCountAgainstLength) {
    std::vector<std::uint32_t> ids = {42};
    // Two identifiers need 4 + 8 = 12 bytes; 11 is one short.
    script_ok({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0});  // two announced, 11 bytes
    EXPECT_EQ(link.list_objects(test_session, ids), command_result::malformed_reply);
    EXPECT_EQ(ids, std::vector<std::uint32_t>{42});

    // A count whose byte total overflows 32 bits must not wrap to a total that matches the reply.
    script_ok({0xFF, 0xFF, 0xFF, 0x3F, 1, 0, 0, 0});  // 4 + 4n wraps 32 bits to 8
    EXPECT_EQ(link.list_objects(test_session, ids), command_result::malformed_reply);
    EXPECT_EQ(ids, std::vector<std::uint32_t>{42});

    // The second identifier 0xFF, 0xFF, 0, 0 reads as 0xFFFF.
    script_ok({2, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0});
    ASSERT_EQ(link.list_objects(test_session, ids), command_result::ok);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 0xFFFF}));

    // A zero count replaces the earlier two identifiers with an empty list.
    script_ok({0, 0, 0, 0});
    ASSERT_EQ(link.list_objects(test_session, ids), command_result::ok);
    EXPECT_TRUE(ids.empty());
}

// --- key operations ---

TEST_F(CommandTest, VerifyReplyDecides) {
    struct {
        bytes reply;
        command_status expected;
    } const cases[] = {
        {{1}, command_result::ok},
        {{0}, command_result::signature_invalid},
        {{2}, command_result::signature_invalid},
        {{1, 1}, command_result::malformed_reply},
        {{}, command_result::malformed_reply},
    };
    // Only the single byte 1 is ok; any other single byte is signature_invalid, and any other
    // length is malformed_reply.
    for (const auto& c : cases) {
        script_ok(c.reply);
        EXPECT_EQ(link.verify(test_session, 1, data3.data(), 3, pin4.data(), 4), c.expected)
            << c.reply.size();
    }
}

TEST_F(CommandTest, SignNeedsAtLeastOneByte) {
    // Preset {9}: the 256-byte reply must replace it whole.
    byte_buffer sig = {9};
    script_ok();
    // An empty reply cannot hold a signature.
    EXPECT_EQ(link.sign(test_session, 1, data3.data(), 3, sig), command_result::malformed_reply);
    script_ok(bytes(256, 0xAB));
    ASSERT_EQ(link.sign(test_session, 1, data3.data(), 3, sig), command_result::ok);
    EXPECT_EQ(sig, bytes(256, 0xAB));
}

TEST_F(CommandTest, KeyOperationsPassAnyReplyOn) {
    byte_buffer out = {9, 9};
    script_ok();
    ASSERT_EQ(link.public_key_operation(test_session, 1, data3.data(), 3, out), command_result::ok);
    // An empty reply is passed on too, clearing the old {9, 9}.
    EXPECT_TRUE(out.empty());
    script_ok({7, 8});
    ASSERT_EQ(link.decrypt(test_session, 1, data3.data(), 3, out), command_result::ok);
    EXPECT_EQ(out, (bytes{7, 8}));
    script({9, {}, false});
    // Device status 9 comes back as the mapped 22.
    EXPECT_EQ(link.decrypt(test_session, 1, data3.data(), 3, out), 22u);
}

// --- random bytes ---

TEST_F(CommandTest, RandomReplyOfAnyLengthIsPassedOnForTheCallerToCheck) {
    byte_buffer out;
    // The link does not compare the reply with the requested count; a 5-byte answer to 32 is ok.
    script_ok({1, 2, 3, 4, 5});  // shorter than asked
    ASSERT_EQ(link.generate_random(32, out), command_result::ok);
    EXPECT_EQ(out, (bytes{1, 2, 3, 4, 5}));
    // Request payload: the count as 16-bit little-endian, 32 as 32, 0, then the byte 1.
    EXPECT_EQ(last_payload(), (bytes{32, 0, 1}));

    script_ok();
    ASSERT_EQ(link.generate_random(16, out), command_result::ok);
    EXPECT_TRUE(out.empty());

    // 0xFFFF is the largest count that fits the 16-bit field.
    script_ok(bytes(0xFFFF, 0x11));
    ASSERT_EQ(link.generate_random(0xFFFF, out), command_result::ok);
    EXPECT_EQ(last_payload(), (bytes{0xFF, 0xFF, 1}));
    EXPECT_EQ(out.size(), 0xFFFFu);
}

// --- read object ---

TEST_F(CommandTest, ReadObjectDeliversTheRecord) {
    object_record record;
    // Kind 3, flags 0x60, 0x02 as 0x0260, then tag 16 with the 2-byte value 0xC3, 0x01 and tag 18
    // hidden.
    script_ok({3, 0x60, 0x02, 2, 16, 2, 0, 0xC3, 0x01, 18, 0xFF, 0xFF});
    const std::uint8_t tag = 16;
    ASSERT_EQ(link.read_object(test_session, 4, &tag, 1, record), command_result::ok);
    EXPECT_EQ(record.kind, object_kind::private_key);
    EXPECT_EQ(record.flags, 0x0260);
    ASSERT_EQ(record.items.size(), 2u);
    EXPECT_EQ(record.items[0].data, (bytes{0xC3, 0x01}));
    EXPECT_TRUE(record.items[1].hidden);
}

TEST_F(CommandTest, ReadObjectMalformedReplyGivesStatus2) {
    object_record record;
    // A short header, a surplus byte after count 0, a cut length word, a value one byte short, a
    // surplus item, and replies ending before the announced items.
    for (const bytes& reply : {bytes{3, 0, 0}, bytes{3, 0, 0, 0, 0}, bytes{3, 0, 0, 1, 16, 0},
                               bytes{3, 0, 0, 1, 16, 3, 0, 1, 2},
                               bytes{3, 0, 0, 1, 0, 0, 0, 1, 0, 0},
                               // ends before the announced items
                               bytes{3, 0, 0, 1}, bytes{3, 0, 0, 2, 16, 1, 0, 0xAA}}) {
        script_ok(reply);
        // A null pointer with 0 tags is a valid request, so each failure comes from the reply.
        EXPECT_EQ(link.read_object(test_session, 4, nullptr, 0, record),
                  command_result::malformed_reply)
            << reply.size();
    }
}

TEST_F(CommandTest, ReadObjectEmptiesTheRecordBeforeSending) {
    object_record record;
    record.items.push_back({1, false, {1, 2}});
    // No reply is scripted, so the transfer fails, yet the record is emptied because clearing
    // comes before sending.
    EXPECT_EQ(link.read_object(test_session, 4, nullptr, 0, record),
              command_result::transfer_failed);
    EXPECT_TRUE(record.items.empty());

    // An argument failure leaves it alone: nothing was attempted.
    record.items.push_back({1, false, {1, 2}});
    EXPECT_EQ(link.read_object(test_session, 4, nullptr, 1, record),
              command_result::bad_arguments);
    EXPECT_EQ(record.items.size(), 1u);
}

TEST_F(CommandTest, ReadObjectTakes255TagsNotMore) {
    const bytes tags(256, 16);
    object_record record;
    script_ok({3, 0, 0, 0});
    ASSERT_EQ(link.read_object(test_session, 4, tags.data(), 255, record), command_result::ok);
    // 20 fixed bytes, a count byte, then 255 tags: 20 + 1 + 255 = 276, with the count at offset
    // 20.
    EXPECT_EQ(announced_length(), 276u);
    EXPECT_EQ(last_payload()[20], 255);

    EXPECT_EQ(link.read_object(test_session, 4, tags.data(), 256, record),
              command_result::bad_arguments);
    // The 256-tag call was refused before sending, so only the first frame exists.
    EXPECT_EQ(frames_sent(), 1u);
}

// --- record limits of create and modify ---

TEST_F(CommandTest, RecordsCarryAt255Items) {
    object_record_view view{object_kind::certificate, 0, {}};
    // 255 empty items, each only a 3-byte header.
    view.items.assign(255, object_item_view{0, 0, nullptr});
    std::uint32_t id = 0;
    script_ok({0, 0, 0, 0});
    ASSERT_EQ(link.create_object(test_session, view, id), command_result::ok);
    // The count byte is the last of 20 bytes before the items, at offset 19: 20 + 255 * 3 = 785.
    EXPECT_EQ(announced_length(), 20u + 255u * 3u);
    EXPECT_EQ(last_payload()[19], 255);

    view.items.push_back({0, 0, nullptr});
    // A 256th item cannot fit in the count byte; create and modify both give too_long and send
    // nothing.
    EXPECT_EQ(link.create_object(test_session, view, id), command_result::too_long);

    attribute_change_set changes;
    changes.items.assign(256, object_item_view{0, 0, nullptr});
    EXPECT_EQ(link.modify_object(test_session, 0, changes), command_result::too_long);
    EXPECT_EQ(frames_sent(), 1u);
}

TEST_F(CommandTest, RecordPayloadLimitCountsEveryItemByte) {
    const bytes value(0x10000, 0x42);
    // Two items: 2 * 3 header bytes + values = 65535 - fixed.
    const std::size_t create_room = 65535 - 20 - 6;
    object_record_view view{object_kind::certificate, 0,
                            {{0, 1000, value.data()}, {1, create_room - 1000, value.data()}}};
    std::uint32_t id = 0;
    script_ok({0, 0, 0, 0});
    ASSERT_EQ(link.create_object(test_session, view, id), command_result::ok);
    EXPECT_EQ(announced_length(), 0xFFFFu);

    // One byte over: 65536.
    view.items[1].length += 1;
    EXPECT_EQ(link.create_object(test_session, view, id), command_result::too_long);
    // A length that would wrap the sum back into range.
    view.items[1].length = std::numeric_limits<std::size_t>::max() - 2;
    EXPECT_EQ(link.create_object(test_session, view, id), command_result::too_long);

    // Modify has 25 fixed bytes; one item's 3-byte header leaves 65535 - 28 = 65507.
    const std::size_t modify_room = 65535 - 25 - 3;
    attribute_change_set changes;
    changes.items = {{1, modify_room, value.data()}};
    script_ok();
    ASSERT_EQ(link.modify_object(test_session, 0, changes), command_result::ok);
    EXPECT_EQ(announced_length(), 0xFFFFu);
    changes.items[0].length += 1;
    EXPECT_EQ(link.modify_object(test_session, 0, changes), command_result::too_long);
    // Only the two accepted calls sent frames.
    EXPECT_EQ(frames_sent(), 2u);
}

}  // namespace
}  // namespace kr::testing
