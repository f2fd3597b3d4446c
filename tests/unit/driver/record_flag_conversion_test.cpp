/*
 * Checks the two-way mapping between the entry-level object flags and the stored record flags. A
 * clear token bit maps to the record's session-object bit, and the listed pairs map one to one.
 * Object bits with no record counterpart are dropped on the way in, and record bits with no object
 * counterpart are dropped on the way out.
 */
#include <gtest/gtest.h>

#include "driver/record_flag_conversion.h"

namespace kr {
namespace {

// One row of the mapping table: an object flag word and the record word it must map to, in both
// directions.
struct flag_case {
    object_flags object;
    record_flags record;
};

// TOKEN clear gives the session-object bit; every other pair maps one to one.
const flag_case single_bits[] = {
    {0, record_flag::session_object},
    {object_flag::token, 0},
    {object_flag::token | object_flag::private_, 0x2},
    {object_flag::token | object_flag::modifiable, 0x4},
    {object_flag::token | object_flag::destroyable, 0x10},
    {object_flag::token | object_flag::sensitive, 0x20},
    {object_flag::token | object_flag::sign, 0x40},
    {object_flag::token | object_flag::verify, 0x80},
    {object_flag::token | object_flag::encrypt, 0x100},
    {object_flag::token | object_flag::decrypt, 0x200},
};

TEST(RecordFlagConversion, EachBitMapsBothWays) {
    for (const flag_case& c : single_bits) {
        // The reverse direction must rebuild exactly the same object word, including the token
        // bit.
        EXPECT_EQ(record_flags_from_object_flags(c.object), c.record) << std::hex << c.object;
        EXPECT_EQ(object_flags_from_record_flags(c.record), c.object) << std::hex << c.record;
    }
}

TEST(RecordFlagConversion, BitsWithoutARecordBitAreDroppedAtCreation) {
    const object_flags unstored =
        object_flag::copyable | object_flag::trusted | object_flag::extractable |
        object_flag::sign_recover | object_flag::verify_recover | object_flag::wrap |
        object_flag::wrap_with_trusted | object_flag::unwrap | object_flag::always_authenticate;
    // With token set and only unstored bits added, nothing at all remains.
    EXPECT_EQ(record_flags_from_object_flags(object_flag::token | unstored), 0);
    // A clear token bit adds the session-object bit, sign maps across, and sign_recover is
    // dropped.
    EXPECT_EQ(record_flags_from_object_flags(object_flag::sign | object_flag::sign_recover),
              record_flag::session_object | record_flag::sign);
}

TEST(RecordFlagConversion, RecordBitsWithoutCounterpartAreDroppedOnRead) {
    // None of these record bits maps back to an object bit. The session-object bit is absent, so
    // token is the only bit the reverse mapping sets.
    EXPECT_EQ(object_flags_from_record_flags(0x8 | 0x400 | 0x8000), object_flag::token);
}

TEST(RecordFlagConversion, FullWordRoundTrips) {
    const object_flags all = object_flag::token | object_flag::private_ | object_flag::modifiable |
                             object_flag::destroyable | object_flag::sensitive |
                             object_flag::encrypt | object_flag::decrypt | object_flag::sign |
                             object_flag::verify;
    // The mapped bits are 0x2+0x4+0x10+0x20+0x40+0x80+0x100+0x200, which gives 0x3F6. Token adds
    // nothing, since it only clears the session-object bit.
    EXPECT_EQ(record_flags_from_object_flags(all), 0x3F6);
    EXPECT_EQ(object_flags_from_record_flags(record_flags_from_object_flags(all)), all);
}

}  // namespace
}  // namespace kr
