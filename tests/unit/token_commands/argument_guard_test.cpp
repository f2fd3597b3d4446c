// Argument checks made before anything is sent: payload limits that must not
// wrap, and pointers that must not be read through.
#include <functional>
#include <limits>

#include "command_fixture.h"
#include "token/object_record.h"

namespace kr::testing {
namespace {

// Largest size_t; lengths near it check that size arithmetic refuses them instead of wrapping to a
// small sum.
constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
const bytes label32(32, 'L');
const bytes pin4 = {'1', '2', '3', '4'};
// 0x10000 bytes is one more than the largest payload 0xFFFF, so every length a test expects to be
// sent, and 0x10000 itself, stays inside this buffer.
const bytes big(0x10000, 0x42);  // enough bytes for every payload at its limit

// A command run with one variable length; the other inputs are fixed and valid.
using length_run = std::function<command_status(token_link&, const std::uint8_t*, std::size_t)>;

// One row of the payload-limit table: the command to call, its largest accepted length, and the
// reply to script for the accepted call.
struct length_case {
    const char* name;
    length_run run;
    // 65535 minus the bytes the command adds itself; for example init_token adds a 32-byte label,
    // so its largest PIN is 65535 - 32 = 65503.
    std::size_t largest;  // the largest length whose payload is 65535 bytes
    // Empty where success needs an empty reply; sign needs at least one byte and verify the single
    // byte 1, as reply_rule_test shows.
    bytes reply;          // a reply the command accepts
};

class PayloadLimitTest : public CommandTest, public ::testing::WithParamInterface<length_case> {};

// At the exact limit the command must go out as a single frame whose announced length and actual
// payload are both 65535.
TEST_P(PayloadLimitTest, LargestLengthIsSent) {
    const length_case& c = GetParam();
    script_ok(c.reply);
    EXPECT_EQ(c.run(link, big.data(), c.largest), command_result::ok);
    ASSERT_EQ(frames_sent(), 1u);
    EXPECT_EQ(announced_length(), 0xFFFFu);
    EXPECT_EQ(last_payload().size(), 0xFFFFu);
}

// Tests the first refused length, then 0x10000, then two values that would wrap if fixed bytes
// were added before comparing; each must give too_long.
TEST_P(PayloadLimitTest, OneMoreByteOrAWrappingLengthIsRefused) {
    const length_case& c = GetParam();
    for (std::size_t length : {c.largest + 1, std::size_t{0x10000}, size_max - 16, size_max}) {
        // The pointer is valid for no more than 64 KiB: a wrapped check would
        // read far past it.
        EXPECT_EQ(c.run(link, big.data(), length), command_result::too_long) << length;
    }
    // Checked after the loop, so none of the four calls in any row may have sent a frame.
    expect_nothing_sent();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PayloadLimitTest,
    ::testing::Values(
        length_case{"factory_reset",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // The payload is the PIN alone, so the limit is 65535 itself and largest +
                        // 1 equals 0x10000.
                        return l.factory_reset(p, n);
                    },
                    65535, {}},
        length_case{"init_token",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        return l.init_token(p, n, label32.data());
                    },
                    65503, {}},
        length_case{"init_token_with_data_pin",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // Null data with zero length is accepted here, so only the PIN and the
                        // 32-byte label share the room, and the limit is 4 below init_token's.
                        return l.init_token_with_data(p, n, label32.data(), nullptr, 0);
                    },
                    65499, {}},
        length_case{"init_token_with_data_data",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // The fixed 4-byte PIN takes four more bytes: 65499 - 4 = 65495.
                        return l.init_token_with_data(pin4.data(), 4, label32.data(), p, n);
                    },
                    65495, {}},
        length_case{"login",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // 65535 - 65518 leaves 17 payload bytes that are not the PIN.
                        return l.login(test_session, false, p, n);
                    },
                    65518, {}},
        length_case{"init_pin",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        return l.init_pin(test_session, p, n);
                    },
                    65519, {}},
        length_case{"set_pin_old",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // The old PIN varies with an empty new PIN, leaving 20 other bytes; in
                        // set_pin_new the 4-byte old PIN lowers the limit to 65511.
                        return l.set_pin(test_session, p, n, nullptr, 0);
                    },
                    65515, {}},
        length_case{"set_pin_new",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        return l.set_pin(test_session, pin4.data(), 4, p, n);
                    },
                    65511, {}},
        length_case{"sign",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        byte_buffer out;
                        // out is discarded; only the status counts. 65535 - 65515 = 20 fixed
                        // bytes, the same as for the two key operations below.
                        return l.sign(test_session, 1, p, n, out);
                    },
                    65515, {0x5A}},
        length_case{"public_key_operation",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        byte_buffer out;
                        return l.public_key_operation(test_session, 1, p, n, out);
                    },
                    65515, {}},
        length_case{"private_key_operation",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        byte_buffer out;
                        return l.decrypt(test_session, 1, p, n, out);
                    },
                    65515, {}},
        length_case{"verify_data",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // Data and the 4-byte signature share the room: 65509 + 4 leaves 22 fixed
                        // bytes.
                        return l.verify(test_session, 1, p, n, pin4.data(), 4);
                    },
                    65509, {1}},
        length_case{"verify_signature",
                    [](token_link& l, const std::uint8_t* p, std::size_t n) {
                        // A signature above 65535 bytes is a bad argument of
                        // its own; below that it counts against the payload.
                        const command_status s = l.verify(test_session, 1, pin4.data(), 4, p, n);
                        // verify gives bad_arguments for a signature over 65535, so mapping that
                        // case to too_long lets this row pass the shared refusal test; shorter
                        // signatures keep verify's own status.
                        return n > 0xFFFF && s == command_result::bad_arguments
                                   ? command_result::too_long
                                   : s;
                    },
                    65509, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that commands with two lengths add them without wrapping and limit their sum, not each
// length alone.
TEST_F(CommandTest, TwoLengthsThatWrapTogetherAreRefused) {
    // Each length alone fits; their sum wraps size_t back to a small value.
    const std::size_t second = size_max - 8;
    EXPECT_EQ(link.set_pin(test_session, big.data(), 10, big.data(), second),
              command_result::too_long);
    // Twice size_max wraps to size_max - 1, so this pair also needs a check that cannot overflow.
    EXPECT_EQ(link.set_pin(test_session, big.data(), size_max, big.data(), size_max),
              command_result::too_long);
    EXPECT_EQ(link.init_token_with_data(big.data(), 10, label32.data(), big.data(), second),
              command_result::too_long);
    EXPECT_EQ(link.verify(test_session, 1, big.data(), second, big.data(), 10),
              command_result::too_long);
    // Both halves at the limit together.
    EXPECT_EQ(link.set_pin(test_session, big.data(), 32758, big.data(), 32758),
              command_result::too_long);
    // Five refused calls, none of which may reach the device.
    expect_nothing_sent();

    script_ok();
    // 32757 + 32758 = 65515, the set_pin limit from the table, so this pair fills 0xFFFF exactly
    // while 32758 + 32758 was one byte over.
    EXPECT_EQ(link.set_pin(test_session, big.data(), 32757, big.data(), 32758), command_result::ok);
    EXPECT_EQ(announced_length(), 0xFFFFu);
}

// --- NULL pointers with a non-zero length ---

struct null_case {
    const char* name;
    // A call whose only fault is a null pointer with a non-zero length, or a count the command
    // cannot carry.
    std::function<command_status(token_link&)> run;
};

class NullPointerTest : public CommandTest, public ::testing::WithParamInterface<null_case> {};

TEST_P(NullPointerTest, RefusedBeforeSending) {
    // bad_arguments must come back before any frame is built.
    EXPECT_EQ(GetParam().run(link), command_result::bad_arguments);
    expect_nothing_sent();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NullPointerTest,
    ::testing::Values(
        null_case{"factory_reset",
                  [](token_link& l) { return l.factory_reset(nullptr, 4); }},
        null_case{"init_token_pin",
                  [](token_link& l) { return l.init_token(nullptr, 4, label32.data()); }},
        null_case{"init_token_label",
                  [](token_link& l) { return l.init_token(pin4.data(), 4, nullptr); }},
        null_case{"init_token_with_data_pin",
                  [](token_link& l) {
                      // The null PIN with length 4 is refused even though the data pair, null with
                      // length 0, is allowed.
                      return l.init_token_with_data(nullptr, 4, label32.data(), nullptr, 0);
                  }},
        null_case{"init_token_with_data_data",
                  [](token_link& l) {
                      return l.init_token_with_data(pin4.data(), 4, label32.data(), nullptr, 2);
                  }},
        null_case{"init_token_with_data_label",
                  [](token_link& l) {
                      return l.init_token_with_data(pin4.data(), 4, nullptr, nullptr, 0);
                  }},
        null_case{"login",
                  [](token_link& l) { return l.login(test_session, true, nullptr, 1); }},
        null_case{"init_pin", [](token_link& l) { return l.init_pin(test_session, nullptr, 4); }},
        null_case{"set_pin_old",
                  [](token_link& l) {
                      return l.set_pin(test_session, nullptr, 4, pin4.data(), 4);
                  }},
        null_case{"set_pin_new",
                  [](token_link& l) {
                      return l.set_pin(test_session, pin4.data(), 4, nullptr, 4);
                  }},
        null_case{"sign",
                  [](token_link& l) {
                      byte_buffer out;
                      return l.sign(test_session, 0, nullptr, 20, out);
                  }},
        null_case{"verify_data",
                  [](token_link& l) {
                      return l.verify(test_session, 0, nullptr, 20, pin4.data(), 4);
                  }},
        null_case{"verify_signature",
                  [](token_link& l) {
                      return l.verify(test_session, 0, pin4.data(), 4, nullptr, 4);
                  }},
        null_case{"verify_signature_over_65535",
                  [](token_link& l) {
                      // Here the pointer is valid and the data empty; a signature length of
                      // 0x10000 alone gives bad_arguments.
                      return l.verify(test_session, 0, nullptr, 0, big.data(), 0x10000);
                  }},
        null_case{"public_key_operation",
                  [](token_link& l) {
                      byte_buffer out;
                      return l.public_key_operation(test_session, 0, nullptr, 1, out);
                  }},
        null_case{"private_key_operation",
                  [](token_link& l) {
                      byte_buffer out;
                      return l.decrypt(test_session, 0, nullptr, 1, out);
                  }},
        null_case{"read_object_tags",
                  [](token_link& l) {
                      object_record r;
                      return l.read_object(test_session, 0, nullptr, 2, r);
                  }},
        null_case{"read_object_256_tags",
                  [](token_link& l) {
                      object_record r;
                      // The pointer is valid; 256 tags is one more than a count byte holds, and
                      // that alone gives bad_arguments.
                      return l.read_object(test_session, 0, big.data(), 256, r);
                  }},
        null_case{"create_object_item",
                  [](token_link& l) {
                      std::uint32_t id = 0;
                      // The first item, null with length 0, is allowed; the second claims 5 bytes
                      // with a null pointer.
                      object_record_view view{1, 0, {{0, 0, nullptr}, {1, 5, nullptr}}};
                      return l.create_object(test_session, view, id);
                  }},
        null_case{"modify_object_item",
                  [](token_link& l) {
                      attribute_change_set changes;
                      changes.items = {{4, 3, nullptr}};
                      return l.modify_object(test_session, 0, changes);
                  }},
        null_case{"generate_random_count_over_16_bits",
                  [](token_link& l) {
                      byte_buffer out;
                      // Counts above 0xFFFF are refused as bad_arguments, not too_long; the
                      // request carries the count in 16 bits, as reply_rule_test shows.
                      return l.generate_random(0x10000, out);
                  }},
        null_case{"generate_random_count_size_max",
                  [](token_link& l) {
                      byte_buffer out;
                      return l.generate_random(size_max, out);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandTest, FactoryResetChecksLengthBeforePointer) {
    // Both the pointer and the length are wrong, and too_long shows the length is checked first.
    EXPECT_EQ(link.factory_reset(nullptr, 0x10000), command_result::too_long);
    expect_nothing_sent();
}

}  // namespace
}  // namespace kr::testing
