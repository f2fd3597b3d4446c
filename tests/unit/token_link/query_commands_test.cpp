// The query command and its fixed-length readers.
#include <gtest/gtest.h>

#include <cstring>

#include "link_fixture.h"
#include "token/command_status.h"

namespace kr {
namespace {

using test::bytes;
using test::scripted_link;

// Uses the scripted link as it is; each reply is queued with the sequence number the request is
// expected to carry, starting at 1.
class QueryCommands : public scripted_link {};

// The selector is sent as four little-endian bytes after the 8-byte header. A reply of any length
// replaces the output: the empty one wipes the {9} that was already there.
TEST_F(QueryCommands, QuerySendsTheSelectorAndAcceptsAnyLength)
{
    device->queue_reply(1, 0, {});
    device->queue_reply(2, 0, {1, 2, 3});
    bytes reply = {9};
    ASSERT_EQ(link.query(6, reply), command_result::ok);
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(link.query(0x11223344, reply), command_result::ok);
    EXPECT_EQ(reply, (bytes{1, 2, 3}));
    EXPECT_EQ(device->writes[0], (bytes{0x4B, 0x52, 0x56, 0x57, 1, 3, 4, 0, 6, 0, 0, 0}));
    EXPECT_EQ(bytes(device->writes[1].begin() + 8, device->writes[1].end()),
              (bytes{0x44, 0x33, 0x22, 0x11}));
}

// The record is filled with 1, 2, ... 108, so each field shows its offset. mode is the first byte
// (1), fw_minor the 104th and tail[3] the last (108). The request uses selector 16.
TEST_F(QueryCommands, StatusRecordOfTheRightLengthIsCopiedWhole)
{
    bytes record(108);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i + 1);
    device->queue_reply(1, 0, record);
    ASSERT_EQ(link.read_status_record(link.status_record), command_result::ok);
    EXPECT_EQ(std::memcmp(&link.status_record, record.data(), 108), 0);
    EXPECT_EQ(link.status_record.tail[3], 108);
    EXPECT_EQ(link.status_record.mode, 1);
    EXPECT_EQ(link.status_record.fw_minor, 104);
    EXPECT_EQ(bytes(device->writes[0].begin() + 8, device->writes[0].end()),
              (bytes{16, 0, 0, 0}));
}

// Each reader needs an exact length: 108 for the status record, 4 for the link state, 8 for the
// feature values. Shorter or longer replies give malformed_reply and leave the outputs untouched.
TEST_F(QueryCommands, WrongLengthRepliesLeaveTheOutputsUntouched)
{
    link.status_record.mode = 0x5A;
    device->queue_reply(1, 0, bytes(104, 1));
    EXPECT_EQ(link.read_status_record(link.status_record), command_result::malformed_reply);
    EXPECT_EQ(link.status_record.mode, 0x5A);

    std::uint32_t state = 77;
    device->queue_reply(2, 0, {});
    EXPECT_EQ(link.query_link_state(state), command_result::malformed_reply);
    device->queue_reply(3, 0, {1, 0, 0, 0, 0});
    EXPECT_EQ(link.query_link_state(state), command_result::malformed_reply);
    EXPECT_EQ(state, 77u);

    std::uint32_t first = 5, second = 6;
    device->queue_reply(4, 0, bytes(7, 1));
    EXPECT_EQ(link.query_hw_feature_values(first, second), command_result::malformed_reply);
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(second, 6u);
}

// The link state is read with selector 3, the feature values with selector 17; the 8-byte reply
// holds two 32-bit values in order.
TEST_F(QueryCommands, FixedLengthReadersDecodeLittleEndian)
{
    device->queue_reply(1, 0, {0x01, 0x00, 0x00, 0x80});
    device->queue_reply(2, 0, {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89});
    std::uint32_t state = 0, first = 0, second = 0;
    ASSERT_EQ(link.query_link_state(state), command_result::ok);
    EXPECT_EQ(state, 0x80000001u);
    ASSERT_EQ(link.query_hw_feature_values(first, second), command_result::ok);
    EXPECT_EQ(first, 0x12345678u);
    EXPECT_EQ(second, 0x89ABCDEFu);
    EXPECT_EQ(bytes(device->writes[0].begin() + 8, device->writes[0].end()), (bytes{3, 0, 0, 0}));
    EXPECT_EQ(bytes(device->writes[1].begin() + 8, device->writes[1].end()),
              (bytes{17, 0, 0, 0}));
}

// A nonzero device status (21) is returned as the result itself, and the record is not copied,
// even though the length is right.
TEST_F(QueryCommands, DeviceStatusWinsOverTheReplyLength)
{
    device->queue_reply(1, 21, bytes(108, 0));
    link.status_record.mode = 9;
    EXPECT_EQ(link.read_status_record(link.status_record), 21u);
    EXPECT_EQ(link.status_record.mode, 9);
}

// Once the channel is up, byte 5 becomes 0x83 and the payload no longer carries the selector as
// plain bytes.
TEST_F(QueryCommands, QueriesAreEncryptedOnceTheChannelIsUp)
{
    raise_secure_channel(bytes(64, 0x42));
    device->queue_reply(1, 0, {});
    bytes reply;
    ASSERT_EQ(link.query(6, reply), command_result::ok);
    EXPECT_EQ(device->writes[0][5], 0x83);
    EXPECT_NE(bytes(device->writes[0].begin() + 8, device->writes[0].end()),
              (bytes{6, 0, 0, 0}));
}

}  // namespace
}  // namespace kr
