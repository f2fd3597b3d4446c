/*
 * Checks the parsers that turn token replies into object records, identifier lists, object
 * information and key information, and the helpers that size and write request items. A record
 * reply is a kind byte, 16-bit little-endian flags and an item-count byte, then that many items,
 * each a tag byte, a 16-bit little-endian length and the value; the length 0xFFFF marks a hidden
 * item with no value. The record, list and key parsers refuse any surplus byte, while object
 * information keeps bytes past its sixth as trailing. On failure the record keeps the items read
 * before the fault, and the list and key outputs stay unchanged.
 */
#include "token/object_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kr {
namespace {

using bytes = std::vector<std::uint8_t>;

// --- read-object reply ---

struct record_case {
    const char* name;
    bytes reply;
    bool ok;
    std::size_t items;  // items in the record afterwards
};

class ParseObjectRecordTest : public ::testing::TestWithParam<record_case> {};

TEST_P(ParseObjectRecordTest, ChecksLayout) {
    const record_case& c = GetParam();
    object_record record;
    // A stale item placed before parsing: rows that fail in the header expect zero items, so the
    // record is emptied first.
    record.items.push_back({9, false, {1, 2, 3}});  // stale content must go
    EXPECT_EQ(parse_object_record(c.reply, record), c.ok);
    EXPECT_EQ(record.items.size(), c.items);
}

// Rows that fail with a non-zero item count show that items read before the fault remain, e.g.
// count2_one_item keeps its one complete item.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ParseObjectRecordTest,
    ::testing::Values(
        record_case{"empty_reply", {}, false, 0},
        record_case{"three_bytes", {3, 0x40, 0}, false, 0},
        record_case{"count0_exact", {3, 0x40, 0, 0}, true, 0},
        record_case{"count0_surplus_byte", {3, 0x40, 0, 0, 0}, false, 0},
        // Records that end before the announced items are all there.
        record_case{"count1_header_only", {3, 0x40, 0, 1}, false, 0},
        record_case{"count2_header_only", {3, 0x40, 0, 2}, false, 0},
        record_case{"count255_header_only", {3, 0x40, 0, 255}, false, 0},
        record_case{"count2_one_item", {3, 0, 0, 2, 16, 1, 0, 0xAA}, false, 1},
        record_case{"count2_one_hidden_item", {3, 0, 0, 2, 18, 0xFF, 0xFF}, false, 1},
        record_case{"count2_one_empty_item", {3, 0, 0, 2, 0, 0, 0}, false, 1},
        record_case{"count3_two_items",
                    {3, 0, 0, 3, 0, 1, 0, 0xAA, 2, 1, 0, 0xBB}, false, 2},
        record_case{"count3_two_items_and_a_partial_header",
                    {3, 0, 0, 3, 0, 1, 0, 0xAA, 2, 1, 0, 0xBB, 4, 0}, false, 2},
        record_case{"count1_five_bytes", {3, 0, 0, 1, 16}, false, 0},
        record_case{"count1_six_bytes", {3, 0, 0, 1, 16, 0}, false, 0},
        record_case{"hidden_item", {3, 0, 0, 1, 16, 0xFF, 0xFF}, true, 1},
        record_case{"empty_item", {3, 0, 0, 1, 16, 0x00, 0x00}, true, 1},
        record_case{"value_one_byte_short", {3, 0, 0, 1, 16, 3, 0, 0xAA, 0xBB}, false, 0},
        record_case{"value_exact", {3, 0, 0, 1, 16, 2, 0, 0xAA, 0xBB}, true, 1},
        record_case{"second_item_beyond_count",
                    {3, 0, 0, 1, 0, 1, 0, 0xAA, 2, 1, 0, 0xBB}, false, 1},
        record_case{"trailing_bytes_after_short_item_list",
                    {3, 0, 0, 3, 0, 1, 0, 0xAA, 2, 1}, false, 1},
        record_case{"length_word_past_end_of_large_value",
                    {3, 0, 0, 1, 1, 0xFE, 0xFF, 0xAA}, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseObjectRecord, DeliversHeaderAndItemsInTokenOrder) {
    // Flag bytes 0x84, 0x01 read little-endian give 0x0184; the items are a 3-byte value, a
    // zero-length label and a hidden one.
    const bytes reply = {2, 0x84, 0x01, 3,              // kind, flags 0x0184, three items
                         17, 3, 0, 0x01, 0x00, 0x01,    // public exponent
                         0, 0, 0,                       // empty label
                         18, 0xFF, 0xFF};               // hidden private exponent
    object_record record;
    ASSERT_TRUE(parse_object_record(reply, record));
    EXPECT_EQ(record.kind, 2);
    EXPECT_EQ(record.flags, 0x0184);
    ASSERT_EQ(record.items.size(), 3u);
    EXPECT_EQ(record.items[0].tag, 17);
    EXPECT_FALSE(record.items[0].hidden);
    EXPECT_EQ(record.items[0].data, (bytes{1, 0, 1}));
    EXPECT_EQ(record.items[1].tag, 0);
    EXPECT_FALSE(record.items[1].hidden);
    EXPECT_TRUE(record.items[1].data.empty());
    EXPECT_EQ(record.items[2].tag, 18);
    EXPECT_TRUE(record.items[2].hidden);
    EXPECT_TRUE(record.items[2].data.empty());
}

TEST(ParseObjectRecord, Reads255ItemsAndRefusesOneMore) {
    bytes reply = {1, 0, 0, 255};
    // Each item is 4 bytes: tag i, length 1 as 0x01, 0x00, and value 0x5A, giving 4 + 255 * 4 =
    // 1024 bytes.
    for (int i = 0; i < 255; ++i) reply.insert(reply.end(), {std::uint8_t(i), 1, 0, 0x5A});
    object_record record;
    ASSERT_TRUE(parse_object_record(reply, record));
    ASSERT_EQ(record.items.size(), 255u);
    // The last item has tag 254, its index, so items keep token order.
    EXPECT_EQ(record.items[254].tag, 254);
    EXPECT_EQ(record.items[254].data, bytes{0x5A});

    // A 256th item after the 255 the count byte can announce is surplus.
    reply.insert(reply.end(), {0, 1, 0, 0x5A});
    EXPECT_FALSE(parse_object_record(reply, record));
}

TEST(ParseObjectRecord, LargestValueFitsExactly) {
    // Length bytes 0xFE, 0xFF give 0xFFFE, the largest length that is not the hidden marker;
    // exactly that many value bytes follow.
    bytes reply = {1, 0, 0, 1, 1, 0xFE, 0xFF};
    reply.resize(reply.size() + 0xFFFE, 0x33);
    object_record record;
    ASSERT_TRUE(parse_object_record(reply, record));
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0].data.size(), 0xFFFEu);
    EXPECT_FALSE(record.items[0].hidden);
}

TEST(ParseObjectRecord, ParsesFromAViewThatEndsBeforeTheBackingBytes) {
    // The parser must bound itself by the span, not by what lies after it.
    const bytes backing = {3, 0, 0, 1, 16, 4, 0, 1, 2, 3, 4};
    object_record record;
    // first(9) cuts the declared 4-byte value to 2 bytes, so the view must fail although the
    // backing vector holds all 4.
    EXPECT_FALSE(parse_object_record(std::span(backing).first(9), record));
    EXPECT_TRUE(parse_object_record(std::span(backing), record));
}

// --- list, object information, key information ---

TEST(ParseObjectList, ChecksCountAgainstLength) {
    // Seeded with 7: a zero count with no identifiers must leave the list empty.
    std::vector<std::uint32_t> ids = {7};
    EXPECT_TRUE(parse_object_list(bytes{0, 0, 0, 0}, ids));
    EXPECT_TRUE(ids.empty());

    // Identifiers are 4 bytes little-endian each, so 0x01, 0x02, 0x03, 0x04 reads as 0x04030201.
    ASSERT_TRUE(parse_object_list(bytes{2, 0, 0, 0, 5, 0, 0, 0, 0x01, 0x02, 0x03, 0x04}, ids));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{5, 0x04030201}));

    // Every malformed reply below must leave ids equal to this copy.
    const std::vector<std::uint32_t> before = ids;
    const bytes malformed[] = {
        {},
        {0, 0, 0},
        {2, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3},        // 11 bytes for two identifiers
        {1, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4},     // surplus identifier
        {0, 0, 0, 0, 1},                          // count 0 with trailing byte
        {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0},     // count that would wrap 4 + 4n
        {0x01, 0x00, 0x00, 0x40},                 // 4n wraps to 4 in 32 bits
    };
    for (const bytes& reply : malformed) {
        EXPECT_FALSE(parse_object_list(reply, ids)) << reply.size();
        EXPECT_EQ(ids, before);
    }
}

TEST(ParseObjectInfo, NeedsSixBytesAndKeepsTrailing) {
    object_info info;
    // Preset so the 5-byte failure can be seen to leave trailing alone.
    info.trailing = {9, 9};
    EXPECT_FALSE(parse_object_info(bytes{3, 0x24, 0, 7, 0}, info));
    EXPECT_EQ(info.trailing, (bytes{9, 9}));

    // Kind is byte 0, flags bytes 1-2 (0x24, 0x02 gives 0x0224), aux_value bytes 3-4 (0x34, 0x12
    // gives 0x1234); with exactly 6 bytes nothing is trailing.
    ASSERT_TRUE(parse_object_info(bytes{3, 0x24, 0x02, 0x34, 0x12, 0xEE}, info));
    EXPECT_EQ(info.kind, 3);
    EXPECT_EQ(info.flags, 0x0224);
    EXPECT_EQ(info.aux_value, 0x1234);
    EXPECT_TRUE(info.trailing.empty());

    // Bytes past the sixth go into trailing.
    ASSERT_TRUE(parse_object_info(bytes{1, 0, 0, 0, 0, 0, 0xAB, 0xCD}, info));
    EXPECT_EQ(info.trailing, (bytes{0xAB, 0xCD}));
}

TEST(ParseKeyInfo, ExactlySixBytes) {
    key_info info;
    // Lead byte 0, flags 0x40, 0x00 as 0x0040, key type byte 0x01, key size 0x00, 0x01 read
    // little-endian as 256.
    ASSERT_TRUE(parse_key_info(bytes{0x00, 0x40, 0x00, 0x01, 0x00, 0x01}, info));
    EXPECT_EQ(info.flags, record_flag::sign);
    EXPECT_EQ(info.key_type, token_key_type::rsa);
    EXPECT_EQ(info.key_size, 256);

    // Distinct presets in every field show that a refused reply of 0, 5 or 7 bytes writes none of
    // them.
    info = key_info{0x11, 0x2222, 0x33, 0x4444};
    for (const bytes& reply : {bytes{}, bytes{0, 0x40, 0, 1, 0}, bytes{0, 0x40, 0, 1, 0, 1, 0}}) {
        EXPECT_FALSE(parse_key_info(reply, info));
        EXPECT_EQ(info.lead_byte, 0x11);
        EXPECT_EQ(info.flags, 0x2222);
        EXPECT_EQ(info.key_type, 0x33);
        EXPECT_EQ(info.key_size, 0x4444);
    }
}

// --- request items ---

TEST(ItemsWireSize, SumsHeaderAndLengthWithoutWrapping) {
    const std::uint8_t v[2] = {1, 2};
    const std::vector<object_item_view> items = {{0, 0, nullptr}, {1, 2, v}};
    // Each item costs 3 header bytes plus its length: 0 + 3 + 2 + 3 = 8; an empty list costs 0.
    EXPECT_EQ(items_wire_size(items), 3u + 5u);
    EXPECT_EQ(items_wire_size({}), 0u);

    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // (max - 2) + 3 + 10 + 3 would wrap; the sum stops at max, so a later limit check still sees
    // it as too large.
    const std::vector<object_item_view> huge = {{0, max - 2, v}, {1, 10, v}};
    EXPECT_EQ(items_wire_size(huge), max);
    const std::vector<object_item_view> huge_single = {{0, max, v}};
    EXPECT_EQ(items_wire_size(huge_single), max);
}

TEST(WriteItems, WritesTagLittleEndianLengthAndValue) {
    const std::uint8_t v[3] = {0xA1, 0xA2, 0xA3};
    const std::vector<object_item_view> items = {{3, 1, v}, {0, 0, nullptr}, {25, 3, v}};
    // Prefilled with 0xEE so any byte the writer skipped would show in the comparison.
    bytes out(items_wire_size(items), 0xEE);
    ASSERT_TRUE(write_items(items, out.data()));
    // Each item is tag, length low byte, length high byte, value; the empty item writes just 0, 0,
    // 0.
    EXPECT_EQ(out, (bytes{3, 1, 0, 0xA1, 0, 0, 0, 25, 3, 0, 0xA1, 0xA2, 0xA3}));

    const bytes value(0x1234, 0x77);
    const std::vector<object_item_view> long_item = {{1, value.size(), value.data()}};
    bytes big(items_wire_size(long_item));
    ASSERT_EQ(big.size(), 3u + 0x1234u);
    ASSERT_TRUE(write_items(long_item, big.data()));
    // Length 0x1234 is written low byte first.
    EXPECT_EQ(big[1], 0x34);
    EXPECT_EQ(big[2], 0x12);
    EXPECT_EQ(big.back(), 0x77);
}

TEST(WriteItems, RefusesValuelessItemWithLength) {
    // Null with length 0 passes; length 4 with a null pointer makes the whole write fail.
    const std::vector<object_item_view> items = {{0, 0, nullptr}, {1, 4, nullptr}};
    bytes out(items_wire_size(items));
    EXPECT_FALSE(write_items(items, out.data()));
}

// --- attribute_change_set ---

TEST(AttributeChangeSet, AddItemPointsIntoTheAttribute) {
    std::uint8_t label[] = {'a', 'b'};
    CK_ATTRIBUTE with_value{CKA_LABEL, label, sizeof label};
    CK_ATTRIBUTE emptied{CKA_ID, label, 0};
    CK_ATTRIBUTE valueless{CKA_SUBJECT, nullptr, 4};
    CK_ATTRIBUTE null_empty{CKA_SUBJECT, nullptr, 0};

    attribute_change_set changes;
    // add_item stores a pointer into the attribute's buffer, as the data == label check shows;
    // null is refused only with a non-zero length, and a refused attribute adds no item.
    EXPECT_EQ(changes.add_item(&with_value, item_tag::label), CKR_OK);
    EXPECT_EQ(changes.add_item(&emptied, item_tag::id), CKR_OK);
    EXPECT_EQ(changes.add_item(&valueless, item_tag::subject), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(changes.add_item(&null_empty, item_tag::subject), CKR_OK);

    ASSERT_EQ(changes.items.size(), 3u);
    EXPECT_EQ(changes.items[0].tag, item_tag::label);
    EXPECT_EQ(changes.items[0].length, 2u);
    EXPECT_EQ(changes.items[0].data, label);
    EXPECT_EQ(changes.items[1].tag, item_tag::id);
    EXPECT_EQ(changes.items[1].length, 0u);
    EXPECT_EQ(changes.items[2].tag, item_tag::subject);
    EXPECT_EQ(changes.items[2].length, 0u);
}

}  // namespace
}  // namespace kr
