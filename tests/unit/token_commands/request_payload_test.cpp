// Every command's request, byte for byte, and its reply accepted.
#include <functional>

#include "command_fixture.h"
#include "token/object_record.h"

namespace kr::testing {
namespace {

// Drives each token_link command once against the fixture's scripted token and checks the single
// request frame it sends: the command code in header byte 5 with its top two bits clear, the
// announced length and the exact payload bytes. The command must then accept the canned reply and
// return ok. The request_case table feeds one parameterised test, so a new command needs only its
// call, reply, code and expected payload. The shared constants above give recognisable byte
// patterns. A separate fixture test repeats a login and a session open with the secure flag set,
// to show that payloads leave encrypted in place under the session_keys shared with the device.
const bytes pin4 = {'1', '2', '3', '4'};
const bytes pin6 = {'9', '8', '7', '6', '5', '4'};
// A 32-byte label padded with spaces; the init cases show it is sent at its full fixed width with
// no length field in front.
const bytes label32 = [] {
    bytes l(32, ' ');
    l[0] = 'T';
    l[1] = 'K';
    return l;
}();
const bytes blob = {0xD0, 0xD1, 0xD2};
const bytes signature = {0x51, 0x52};
// Tag list for read_object; the request carries their count as one byte before the tags
// themselves.
const std::uint8_t tags[] = {16, 17};

const std::uint8_t item_value[] = {0xC1, 0xC2};
// Three items: one with a one-byte value, an empty label with a null value pointer, and one with a
// two-byte value. The create_object case shows each becomes a tag byte, a 16-bit length low byte
// first, then the value bytes, so the empty label becomes just its tag and two zero bytes.
const object_record_view create_view = {
    object_kind::public_key,
    0x0084,
    {{item_tag::key_type, 1, item_value}, {item_tag::label, 0, nullptr},
     {item_tag::modulus, 2, item_value}}};

// Sets one flag bit, clears two, and carries one valued item and one empty item, so both item
// encodings appear in the modify_object payload.
attribute_change_set change_set() {
    attribute_change_set changes;
    changes.set_bits = record_flag::sensitive;
    changes.clear_bits = record_flag::sign | record_flag::decrypt;
    changes.items = {{item_tag::id, 2, item_value}, {item_tag::label, 0, nullptr}};
    return changes;
}

struct request_case {
    const char* name;
    // Issues the command on the fixture's link and returns its status. A case may fold its own
    // output check into that status, as open_device_session does by returning 99 on a wrong id.
    std::function<command_status(token_link&)> run;
    // Reply payload handed to script_ok before the call.
    bytes reply;
    // Command number expected in the request header.
    std::uint8_t code;
    // Exact request payload expected; multi-byte integers go low byte first, as the cases show.
    bytes payload;
};

class RequestPayloadTest : public CommandTest,
                           public ::testing::WithParamInterface<request_case> {};

TEST_P(RequestPayloadTest, SendsExactPayloadAndAcceptsReply) {
    const request_case& c = GetParam();
    // The reply is queued before the call, so the link finds it when it reads after its one write.
    script_ok(c.reply);
    ASSERT_EQ(c.run(link), command_result::ok);
    // Each command is a single request and reply exchange, with no retries or extra frames.
    ASSERT_EQ(frames_sent(), 1u);
    EXPECT_EQ(last_command(), c.code);
    // Byte 5 holds the command code in its low bits; bit 7 is the encryption flag the secure test
    // sets, so a plain link must leave bits 6 and 7 clear.
    EXPECT_EQ(last_frame()[5] & 0xC0, 0) << "clear-channel request";
    // The header length must match the payload actually sent, e.g. 38 for init_token: 32 label
    // bytes plus a 6-byte PIN.
    EXPECT_EQ(announced_length(), c.payload.size());
    EXPECT_EQ(last_payload(), c.payload);
    // After one exchange, the link's sequence counter must read 1.
    EXPECT_EQ(link.sequence, 1u);
}

// The last lambda turns each case's name into the test name, so names must stay unique and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, RequestPayloadTest,
    ::testing::Values(
        request_case{"factory_reset",
                     [](token_link& l) { return l.factory_reset(pin4.data(), pin4.size()); },
                     {}, 5, pin4},
        request_case{"factory_reset_null_pin_empty",
                     [](token_link& l) { return l.factory_reset(nullptr, 0); }, {}, 5, {}},
        request_case{"init_token",
                     [](token_link& l) {
                         // Label first at its fixed 32 bytes, then the six PIN bytes with no
                         // length field: 38 bytes in all.
                         return l.init_token(pin6.data(), pin6.size(), label32.data());
                     },
                     {}, 6, cat({label32, pin6})},
        request_case{"init_token_with_data_no_data",
                     [](token_link& l) {
                         // PIN length 4 and data length 0 follow the label as 16-bit values, low
                         // byte first. A null data pointer with length 0 adds nothing after the
                         // PIN.
                         return l.init_token_with_data(pin4.data(), pin4.size(), label32.data(),
                                                       nullptr, 0);
                     },
                     {}, 7, cat({label32, {4, 0, 0, 0}, pin4})},
        request_case{"init_token_with_data",
                     [](token_link& l) {
                         // Same layout with data length 3, so the three blob bytes follow the PIN.
                         return l.init_token_with_data(pin4.data(), pin4.size(), label32.data(),
                                                       blob.data(), blob.size());
                     },
                     {}, 7, cat({label32, {4, 0, 3, 0}, pin4, blob})},
        request_case{"open_device_session",
                     [](token_link& l) {
                         device_session_id id{};
                         const command_status s = l.open_device_session(id);
                         // The reply payload must come back as the session id. A mismatch returns
                         // 99, which fails the ok check even if the command itself succeeded.
                         return id == test_session ? s : 99u;
                     },
                     session_bytes(), 8, {}},
        request_case{"close_device_session",
                     [](token_link& l) { return l.close_device_session(test_session); }, {}, 9,
                     session_bytes()},
        request_case{"login_user",
                     [](token_link& l) {
                         // The login role goes in one byte between the session and the PIN: 1 for
                         // the user here, 2 for the security officer in the next case.
                         return l.login(test_session, false, pin4.data(), pin4.size());
                     },
                     {}, 10, cat({session_bytes(), {1}, pin4})},
        request_case{"login_security_officer",
                     [](token_link& l) {
                         return l.login(test_session, true, pin6.data(), pin6.size());
                     },
                     {}, 10, cat({session_bytes(), {2}, pin6})},
        request_case{"logout", [](token_link& l) { return l.logout(test_session); }, {}, 11,
                     session_bytes()},
        request_case{"init_pin",
                     [](token_link& l) {
                         // Session, then the PIN with no length field of its own.
                         return l.init_pin(test_session, pin6.data(), pin6.size());
                     },
                     {}, 12, cat({session_bytes(), pin6})},
        request_case{"set_pin",
                     [](token_link& l) {
                         // Both PIN lengths come first as 16-bit values (4, 0 and 6, 0), then the
                         // old and new PINs back to back; the lengths mark where one ends.
                         return l.set_pin(test_session, pin4.data(), pin4.size(), pin6.data(),
                                          pin6.size());
                     },
                     {}, 13, cat({session_bytes(), {4, 0, 6, 0}, pin4, pin6})},
        request_case{"generate_random_8192",
                     [](token_link& l) {
                         byte_buffer r;
                         // The count 8192 (0x2000) goes out low byte first as 0x00, 0x20, followed
                         // by the byte 0x01 the test fixes. No session is sent.
                         return l.generate_random(8192, r);
                     },
                     {1, 2, 3}, 15, {0x00, 0x20, 0x01}},
        request_case{"list_objects",
                     [](token_link& l) {
                         std::vector<std::uint32_t> ids;
                         // Only the session id is sent.
                         return l.list_objects(test_session, ids);
                     },
                     {0, 0, 0, 0}, 16, session_bytes()},
        request_case{"get_object_info",
                     [](token_link& l) {
                         object_info info;
                         // Object id 0x01020304 goes out as 4, 3, 2, 1: 32 bits, low byte first.
                         return l.get_object_info(test_session, 0x01020304, info);
                     },
                     {1, 0, 0, 0, 0, 0}, 17, cat({session_bytes(), {4, 3, 2, 1}})},
        request_case{"destroy_object",
                     [](token_link& l) { return l.destroy_object(test_session, 0xFFFF); }, {},
                     18, cat({session_bytes(), {0xFF, 0xFF, 0, 0}})},
        request_case{"create_object",
                     [](token_link& l) {
                         std::uint32_t id = 0;
                         // After the session: kind byte 2 for public_key, flags 0x0084 as 0x84,
                         // 0x00, and item count 3. Then each item follows as tag, 16-bit length
                         // and value, so the empty label is just 0, 0, 0.
                         return l.create_object(test_session, create_view, id);
                     },
                     {5, 0, 0, 0}, 19,
                     cat({session_bytes(),
                          {2, 0x84, 0x00, 3},
                          {3, 1, 0, 0xC1},
                          {0, 0, 0},
                          {16, 2, 0, 0xC1, 0xC2}})},
        request_case{"create_object_no_items",
                     [](token_link& l) {
                         std::uint32_t id = 0;
                         // An empty item list still sends the count, so kind 1 and flags 0x0011
                         // give 1, 0x11, 0, 0.
                         return l.create_object(test_session, {1, 0x11, {}}, id);
                     },
                     {0, 0, 0, 0}, 19, cat({session_bytes(), {1, 0x11, 0, 0}})},
        request_case{"read_object_tags",
                     [](token_link& l) {
                         object_record r;
                         // After object 7 comes the tag count as one byte, then the tags 16 and
                         // 17.
                         return l.read_object(test_session, 7, tags, 2, r);
                     },
                     {3, 0, 0, 0}, 20, cat({session_bytes(), {7, 0, 0, 0}, {2, 16, 17}})},
        request_case{"read_object_whole_record",
                     [](token_link& l) {
                         object_record r;
                         // A null tag list with count 0 sends a lone zero count byte.
                         return l.read_object(test_session, 7, nullptr, 0, r);
                     },
                     {3, 0, 0, 0}, 20, cat({session_bytes(), {7, 0, 0, 0}, {0}})},
        request_case{"modify_object",
                     [](token_link& l) {
                         // After object 0x0102 (2, 1, 0, 0) come the set mask 0x0020 and the clear
                         // mask 0x0240, each low byte first. Then follow item count 2 and the
                         // items in tag, length, value form.
                         return l.modify_object(test_session, 0x0102, change_set());
                     },
                     {}, 21,
                     cat({session_bytes(),
                          {0x02, 0x01, 0, 0},
                          {0x20, 0x00, 0x40, 0x02, 2},
                          {2, 2, 0, 0xC1, 0xC2},
                          {0, 0, 0}})},
        request_case{"modify_object_empty_change",
                     [](token_link& l) {
                         // A default change set still sends both masks and the count: five zero
                         // bytes.
                         return l.modify_object(test_session, 9, attribute_change_set{});
                     },
                     {}, 21, cat({session_bytes(), {9, 0, 0, 0}, {0, 0, 0, 0, 0}})},
        request_case{"sign",
                     [](token_link& l) {
                         byte_buffer sig;
                         // Key 3 as four bytes, then the data with no length field.
                         return l.sign(test_session, 3, blob.data(), blob.size(), sig);
                     },
                     {0xEE}, 24, cat({session_bytes(), {3, 0, 0, 0}, blob})},
        request_case{"verify",
                     [](token_link& l) {
                         // The signature length (2, 0) precedes the signature, and the signed data
                         // comes last with its length left implicit.
                         return l.verify(test_session, 3, blob.data(), blob.size(),
                                         signature.data(), signature.size());
                     },
                     {1}, 25, cat({session_bytes(), {3, 0, 0, 0}, {2, 0}, signature, blob})},
        request_case{"public_key_operation",
                     [](token_link& l) {
                         byte_buffer out;
                         // Key handle 0x10 as four bytes, then the input; an empty reply is
                         // accepted.
                         return l.public_key_operation(test_session, 0x10, blob.data(),
                                                       blob.size(), out);
                     },
                     {}, 26, cat({session_bytes(), {0x10, 0, 0, 0}, blob})},
        request_case{"private_key_operation",
                     [](token_link& l) {
                         byte_buffer out;
                         // Reaches command 27 through decrypt, with the same layout as command 26.
                         return l.decrypt(test_session, 0x10, blob.data(), blob.size(), out);
                     },
                     {}, 27, cat({session_bytes(), {0x10, 0, 0, 0}, blob})},
        request_case{"get_key_info",
                     [](token_link& l) {
                         key_info info;
                         // Key 0xAABBCCDD goes out as DD, CC, BB, AA.
                         return l.get_key_info(test_session, 0xAABBCCDD, info);
                     },
                     {0, 0x40, 0, 1, 0, 1}, 28, cat({session_bytes(), {0xDD, 0xCC, 0xBB, 0xAA}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The same request on a secure link: flag bit 7 and the payload encrypted in
// place; the header itself stays in the clear.
TEST_F(CommandTest, SecureChannelEncryptsEveryRequestPayload) {
    // Both ends need the same keys. The device gets a raw pointer taken before the link takes
    // ownership, and moving the unique_ptr leaves the pointee where it is.
    auto keys = std::make_unique<session_keys>();
    for (std::size_t i = 0; i < keys->block.size(); ++i)
        keys->block[i] = static_cast<std::uint8_t>(i * 7);
    device->keys = keys.get();
    link.keys = std::move(keys);
    link.secure = 1;

    // A plain empty reply; the request, not the reply, is under test here.
    script({0, {}, false});
    ASSERT_EQ(link.login(test_session, false, pin4.data(), pin4.size()), command_result::ok);
    const bytes expected = cat({session_bytes(), {1}, pin4});
    // Bit 7 marks the payload as encrypted, while the command code 10 stays readable in the clear
    // header.
    EXPECT_EQ(last_frame()[5], 10 | 0x80);
    // Counter mode keeps the length, so the header announces the plaintext size.
    EXPECT_EQ(announced_length(), expected.size());
    bytes plain = last_payload();
    // The bytes on the wire must differ from the plaintext, which shows they were encrypted.
    EXPECT_NE(plain, expected);
    // Decrypting in place with the link's keys must give back the exact plain payload.
    ctr_decrypt(*link.keys, plain.data(), plain.data(), plain.size());
    EXPECT_EQ(plain, expected);

    // No payload at all still carries the flag.
    script({0, session_bytes(), true});
    device_session_id id{};
    ASSERT_EQ(link.open_device_session(id), command_result::ok);
    EXPECT_EQ(last_frame()[5], 8 | 0x80);
    EXPECT_EQ(id, test_session);
}

}  // namespace
}  // namespace kr::testing
