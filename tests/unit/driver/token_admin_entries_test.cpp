/*
 * Drives the token administration, login, session, random and vendor entries over a scripted
 * device. Each reply is queued on the device before the call. The test then checks the returned
 * code and the frames the link sent: the count, the command bytes and the payloads. Argument, link
 * and session refusals must go out before any frame is sent. Login and logout replies that cannot
 * be trusted are followed by a settling logout, and the link is broken unless that logout is
 * confirmed. Rows that reuse one link reset its frames, replies and broken flag first.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "driver/device_session_entries.h"
#include "driver/random_entry.h"
#include "driver/token_admin_entries.h"
#include "driver/token_entries.h"
#include "driver/vendor_entries.h"
#include "scripted_token.h"

namespace kr::driver_test {
namespace {

// Device statuses as the token reports them, and what they become.
constexpr std::uint8_t device_pin_incorrect = 15;  // -> CKR_PIN_INCORRECT
constexpr std::uint8_t device_not_logged_in = 17;  // -> CKR_USER_NOT_LOGGED_IN
constexpr std::uint8_t device_pin_locked = 23;     // -> CKR_PIN_LOCKED

// 300 bytes so that PIN lengths up to 257 can be passed. Only the first six bytes are set; the
// rest are zero.
CK_UTF8CHAR pin_bytes[300] = {'1', '2', '3', '4', '5', '6'};
CK_UTF8CHAR label32[32] = {'L', 'A', 'B', 'E', 'L'};

// A 108-byte status record that is all zeros except for state_flags at byte 1.
bytes status_record_reply(std::uint8_t state_flags) {
    bytes record(108, 0);
    record[1] = state_flags;
    return record;
}

// driver_logout, where what it says of the login state is not looked at.
CK_RV logout(token_link* link) {
    bool login_cleared = false;
    return driver_logout(link, &login_cleared);
}

class AdminEntries : public ScriptedTokenTest {
protected:
    // The link broken or whole as a row expects; once broken, later commands
    // answer a device error and nothing more goes out.
    void expect_link_after_row(bool broken) {
        // When the link is broken, both entries must answer CKR_DEVICE_ERROR and the sent-frame
        // count must not move.
        EXPECT_EQ(link.link_broken != 0, broken);
        if (!broken) return;
        const std::size_t sent = frames_sent();
        EXPECT_EQ(logout(&link), CKR_DEVICE_ERROR);
        EXPECT_EQ(driver_login(&link, CKU_USER, pin_bytes, 4), CKR_DEVICE_ERROR);
        EXPECT_EQ(frames_sent(), sent);
    }
};

// Argument, link and session tests come before anything is sent.
TEST_F(AdminEntries, RefusalsSendNothing) {
    struct {
        const char* name;
        bool session_open;
        std::function<CK_RV(token_link*)> call;
        CK_RV expected;
    } cases[] = {
        {"reset null pin", false, [](token_link* l) { return driver_factory_reset(l, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"reset in session", true,
         [](token_link* l) { return driver_factory_reset(l, pin_bytes, 4); }, CKR_SESSION_EXISTS},
        {"init null pin", false,
         [](token_link* l) { return driver_init_token(l, nullptr, 4, label32); },
         CKR_ARGUMENTS_BAD},
        {"init null label", false,
         [](token_link* l) { return driver_init_token(l, pin_bytes, 4, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"init short pin", false,
         [](token_link* l) { return driver_init_token(l, pin_bytes, 3, label32); },
         CKR_PIN_LEN_RANGE},
        {"init long pin", false,
         [](token_link* l) { return driver_init_token(l, pin_bytes, 257, label32); },
         CKR_PIN_LEN_RANGE},
        {"init in session", true,
         [](token_link* l) { return driver_init_token(l, pin_bytes, 4, label32); },
         CKR_SESSION_EXISTS},
        {"data bad hex", false,
         [](token_link* l) {
             // "0g" is not valid hex, so the text is refused before anything is sent.
             return driver_init_token_with_data(l, pin_bytes, 4, label32, "0g", 2);
         },
         CKR_ARGUMENTS_BAD},
        {"data null text", false,
         [](token_link* l) {
             return driver_init_token_with_data(l, pin_bytes, 4, label32, nullptr, 2);
         },
         CKR_ARGUMENTS_BAD},
        {"init pin 3", true, [](token_link* l) { return driver_init_pin(l, pin_bytes, 3); },
         CKR_PIN_LEN_RANGE},
        {"init pin 257", true, [](token_link* l) { return driver_init_pin(l, pin_bytes, 257); },
         CKR_PIN_LEN_RANGE},
        {"init pin null", true, [](token_link* l) { return driver_init_pin(l, nullptr, 6); },
         CKR_ARGUMENTS_BAD},
        {"init pin closed", false, [](token_link* l) { return driver_init_pin(l, pin_bytes, 6); },
         CKR_SESSION_CLOSED},
        {"set pin new short", true,
         [](token_link* l) { return driver_set_pin(l, pin_bytes, 4, pin_bytes, 2); },
         CKR_PIN_LEN_RANGE},
        {"set pin null new", true,
         [](token_link* l) { return driver_set_pin(l, pin_bytes, 4, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"set pin closed", false,
         [](token_link* l) { return driver_set_pin(l, pin_bytes, 4, pin_bytes, 4); },
         CKR_SESSION_CLOSED},
        {"login null pin", true,
         [](token_link* l) { return driver_login(l, CKU_USER, nullptr, 1); }, CKR_ARGUMENTS_BAD},
        {"login context", true,
         [](token_link* l) { return driver_login(l, CKU_CONTEXT_SPECIFIC, pin_bytes, 4); },
         CKR_OPERATION_NOT_INITIALIZED},
        {"login type 5", true, [](token_link* l) { return driver_login(l, 5, pin_bytes, 4); },
         CKR_USER_TYPE_INVALID},
        {"login closed", false,
         [](token_link* l) { return driver_login(l, CKU_USER, pin_bytes, 4); }, CKR_SESSION_CLOSED},
        {"logout closed", false, [](token_link* l) { return logout(l); },
         CKR_SESSION_CLOSED},
        {"random 0", false, [](token_link* l) { return driver_generate_random(l, pin_bytes, 0); },
         CKR_ARGUMENTS_BAD},
        {"random null", false, [](token_link* l) { return driver_generate_random(l, nullptr, 4); },
         CKR_ARGUMENTS_BAD},
        {"query selector", false,
         [](token_link* l) {
             CK_ULONG n = 0;
             // The selector is one past 32 bits; 0xFFFFFFFF itself is accepted by the vendor query
             // test below.
             return driver_vendor_query(l, 0x100000000ul, nullptr, &n);
         },
         CKR_ARGUMENTS_BAD},
        {"query null len", false,
         [](token_link* l) { return driver_vendor_query(l, 1, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD},
        {"request 64", false,
         [](token_link* l) { return driver_vendor_request(l, 64, nullptr, 0); }, CKR_ARGUMENTS_BAD},
        {"request 0x45", false,
         [](token_link* l) { return driver_vendor_request(l, 0x45, nullptr, 0); },
         CKR_ARGUMENTS_BAD},
        {"request 256", false,
         [](token_link* l) { return driver_vendor_request(l, 256, nullptr, 0); },
         CKR_ARGUMENTS_BAD},
        {"request null data", false,
         [](token_link* l) { return driver_vendor_request(l, 3, nullptr, 2); }, CKR_ARGUMENTS_BAD},
        {"request 65536", false,
         [](token_link* l) {
             // Static, so the 65536-byte buffer stays alive without the lambda capturing anything.
             // That length is one past the largest the request accepts.
             static std::vector<CK_BYTE> big(65536);
             return driver_vendor_request(l, 3, big.data(), big.size());
         },
         CKR_ARGUMENTS_BAD},
    };
    // session_open is set per row, so the same refusal is checked in the state its entry must
    // reject. The sequence staying 0 shows that no request was even numbered.
    for (const auto& c : cases) {
        link.session_open = c.session_open;
        EXPECT_EQ(c.call(&link), c.expected) << c.name;
        EXPECT_EQ(frames_sent(), 0u) << c.name;
        EXPECT_EQ(link.sequence, 0u) << c.name;
    }
}

TEST_F(AdminEntries, NoLinkIsTokenNotPresent) {
    // A null link is reported before the arguments are looked at: the null PIN here still gives
    // CKR_TOKEN_NOT_PRESENT.
    EXPECT_EQ(driver_factory_reset(nullptr, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_init_token(nullptr, pin_bytes, 4, label32), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_init_pin(nullptr, pin_bytes, 4), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_set_pin(nullptr, pin_bytes, 4, pin_bytes, 4), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_login(nullptr, CKU_USER, pin_bytes, 4), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(logout(nullptr), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_open_device_session(nullptr), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_generate_random(nullptr, pin_bytes, 4), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG n = 0;
    EXPECT_EQ(driver_vendor_query(nullptr, 1, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_vendor_request(nullptr, 3, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_get_token_info(nullptr, nullptr), CKR_TOKEN_NOT_PRESENT);
    // Closing a null link has no return value to check; it only has to come back.
    driver_close_device_session(nullptr);  // must not crash
}

TEST_F(AdminEntries, FactoryResetThenStatusRecord) {
    script_ok();
    script_ok(status_record_reply(0x07));
    // The reset sends no payload, then a second frame with command 3 and le32(16) whose 108-byte
    // answer replaces link.status_record.
    EXPECT_EQ(driver_factory_reset(&link, nullptr, 0), CKR_OK);
    ASSERT_EQ(frames_sent(), 2u);
    EXPECT_EQ(command_of(0), 5);
    EXPECT_TRUE(payload_of(0).empty());
    EXPECT_EQ(command_of(1), 3);
    EXPECT_EQ(payload_of(1), le32(16));
    EXPECT_EQ(link.status_record.state_flags, 0x07);
}

TEST_F(AdminEntries, InitTokenSucceedsDespiteAFailedRefresh) {
    script_ok();
    // A 104-byte reply is not accepted as a status record. The init still succeeds, but the record
    // is marked stale instead of replaced.
    script_ok(bytes(104, 0));  // a status record of the wrong length
    EXPECT_EQ(driver_init_token(&link, pin_bytes, 4, label32), CKR_OK);
    EXPECT_EQ(link.status_record_stale, 1);
    ASSERT_EQ(frames_sent(), 2u);
    // The payload is the 32-byte label followed by exactly the 4 PIN bytes given, with no length
    // field.
    EXPECT_EQ(payload_of(0), cat({bytes(label32, label32 + 32), bytes(pin_bytes, pin_bytes + 4)}));

    script(device_pin_incorrect);
    EXPECT_EQ(driver_init_token(&link, pin_bytes, 4, label32), CKR_PIN_INCORRECT);
    // Only the refused init frame goes out; a refusal skips the status refresh.
    EXPECT_EQ(frames_sent(), 3u);  // no refresh after a refusal
}

TEST_F(AdminEntries, InitTokenWithDataDecodesTheText) {
    script_ok();
    script_ok(status_record_reply(1));
    // "a0B" has odd length, so its first digit stands alone: "a" becomes 0x0A and "0B" becomes
    // 0x0B. Upper and lower case are both accepted.
    EXPECT_EQ(driver_init_token_with_data(&link, pin_bytes, 4, label32, "a0B", 3), CKR_OK);
    EXPECT_EQ(command_of(0), 7);
    // After the label come two little-endian 16-bit lengths, 4 for the PIN and 2 for the decoded
    // data, then the PIN and the data.
    EXPECT_EQ(payload_of(0), cat({bytes(label32, label32 + 32),
                                  {4, 0, 2, 0},
                                  bytes(pin_bytes, pin_bytes + 4),
                                  {0x0A, 0x0B}}));
}

TEST_F(AdminEntries, PinLengthBoundsAreInclusive) {
    open_session();
    script_ok();
    // 256 is the top of the accepted range; 257 is refused above.
    EXPECT_EQ(driver_init_pin(&link, pin_bytes, 256), CKR_OK);
    EXPECT_EQ(last_command(), 12);
    // The payload is 16 bytes ahead of the PIN plus all 256 PIN bytes.
    EXPECT_EQ(last_payload().size(), 16u + 256u);
    script_ok();
    EXPECT_EQ(driver_set_pin(&link, pin_bytes, 4, pin_bytes, 6), CKR_OK);
    // Session bytes, then the old and new PIN lengths as 16-bit little-endian values, then the old
    // PIN and the new PIN.
    EXPECT_EQ(last_payload(), cat({session_bytes(),
                                   {4, 0, 6, 0},
                                   bytes(pin_bytes, pin_bytes + 4),
                                   bytes(pin_bytes, pin_bytes + 6)}));
}

TEST_F(AdminEntries, LoginSendsTheUserAndTranslatesRefusals) {
    open_session();
    struct {
        CK_USER_TYPE user;
        std::uint8_t device_status;
        std::uint8_t user_byte;
        CK_RV expected;
    } cases[] = {
        {CKU_USER, 0, 1, CKR_OK},
        {CKU_SO, 0, 2, CKR_OK},
        {CKU_USER, device_pin_incorrect, 1, CKR_PIN_INCORRECT},
        {CKU_USER, device_pin_locked, 1, CKR_PIN_LOCKED},
    };
    for (const auto& c : cases) {
        script(c.device_status);
        // Login has no PIN length range, so a single byte is sent as given.
        EXPECT_EQ(driver_login(&link, c.user, pin_bytes, 1), c.expected);  // any length goes out
        EXPECT_EQ(last_command(), 10);
        // The user byte is 1 for CKU_USER and 2 for CKU_SO. It sits between the session bytes and
        // the PIN.
        EXPECT_EQ(last_payload(), cat({session_bytes(), {c.user_byte}, {pin_bytes[0]}}));
    }
    script(device_not_logged_in);
    // The logout payload is only the session bytes, and the device's not-logged-in status becomes
    // CKR_USER_NOT_LOGGED_IN.
    EXPECT_EQ(logout(&link), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(last_payload(), session_bytes());
}

// Replies to a login or logout, in the order they come; a reply that never
// comes breaks the link.
const scripted_reply misnumbered{0, {}, false, true};
// Status 0 but with one payload byte where none is expected.
const scripted_reply long_reply{0, {0x00}, false, false};
const scripted_reply done{};
const scripted_reply refused_not_logged_in{device_not_logged_in, {}, false, false};
// Status 1, which the rows below expect to surface as CKR_DEVICE_ERROR.
const scripted_reply device_fault{1, {}, false, false};

scripted_reply refused_with(std::uint8_t device_status) { return {device_status, {}, false, false}; }

// A reply that leaves the outcome of a login or logout unknown.
struct untrusted_reply {
    const char* name;
    scripted_reply reply;
};
const untrusted_reply untrusted_replies[] = {{"misnumbered", misnumbered},
                                             {"long reply", long_reply}};

// Every answer the logout that settles an unknown outcome can get. Only done
// and "not logged in" confirm that nobody is logged in; anything else breaks
// the link.
struct follow_up {
    const char* name;
    std::vector<scripted_reply> reply;  // empty: no reply comes
    bool confirms;
};
const follow_up follow_ups[] = {
    {"done", {done}, true},
    {"not logged in", {refused_not_logged_in}, true},
    {"device status 1", {device_fault}, false},
    {"device status 4", {refused_with(4)}, false},
    {"device status 11", {refused_with(11)}, false},
    {"device status 19", {refused_with(19)}, false},
    {"misnumbered", {misnumbered}, false},
    {"long reply", {long_reply}, false},
    {"no reply", {}, false},
};

// Puts the first reply ahead of the follow-up's, so an empty follow-up leaves only the first.
std::vector<scripted_reply> then(const scripted_reply& first, const follow_up& rest) {
    std::vector<scripted_reply> replies{first};
    replies.insert(replies.end(), rest.reply.begin(), rest.reply.end());
    return replies;
}

// One row's start: nothing sent yet, these replies to come, the link whole.
void start_row(scripted_token_device& device, token_link& link,
               const std::vector<scripted_reply>& replies) {
    // The session stays open across rows; only the frames, the queued replies and the broken flag
    // are reset.
    device.frames.clear();
    device.replies.assign(replies.begin(), replies.end());
    link.link_broken = 0;
}

// After a login whose reply cannot be trusted, the token is logged out again
// and the login's own error is the answer; a logout the token does not
// confirm breaks the link. A clean refusal, and a reply that breaks the link,
// send nothing more.
TEST_F(AdminEntries, AnUntrustedLoginReplyIsFollowedByALogout) {
    open_session();
    struct row {
        std::string name;
        std::vector<scripted_reply> replies;
        CK_RV expected;
        std::size_t frames;
        bool broken;
    };
    // These four rows send only the login. The two untrusted replies times nine follow-ups add 18
    // more rows, each sending the login and then a logout.
    std::vector<row> cases = {
        {"no reply", {}, CKR_DEVICE_ERROR, 1, true},
        {"wrong PIN", {refused_with(device_pin_incorrect)}, CKR_PIN_INCORRECT, 1, false},
        {"device fault", {device_fault}, CKR_DEVICE_ERROR, 1, false},
        {"done", {done}, CKR_OK, 1, false},
    };
    for (const auto& first : untrusted_replies)
        for (const auto& next : follow_ups)
            cases.push_back({std::string(first.name) + ", logout " + next.name,
                             then(first.reply, next), CKR_DEVICE_ERROR, 2, !next.confirms});
    // Every row runs once as user and once as SO, so the settling logout is shown not to depend on
    // the user type.
    for (const CK_USER_TYPE user : {CKU_USER, CKU_SO}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (user == CKU_SO ? " (SO)" : " (user)"));
            start_row(*device, link, c.replies);
            EXPECT_EQ(driver_login(&link, user, pin_bytes, 4), c.expected);
            ASSERT_EQ(frames_sent(), c.frames);
            EXPECT_EQ(command_of(0), 10);
            if (c.frames == 2) {
                EXPECT_EQ(command_of(1), 11);
                // The settling logout is a plain logout with the same session bytes as the
                // payload.
                EXPECT_EQ(payload_of(1), session_bytes());
            }
            expect_link_after_row(c.broken);
        }
    }
}

// After a logout whose reply cannot be trusted the logout is asked once more:
// done or "not logged in" is success; any other answer is a device error and
// breaks the link. Either way nobody counts as logged in. A clean refusal
// keeps the login and the link.
TEST_F(AdminEntries, AnUntrustedLogoutReplyIsAskedAgainAndFailsClosed) {
    open_session();
    struct row {
        std::string name;
        std::vector<scripted_reply> replies;
        CK_RV expected;
        bool cleared;
        std::size_t frames;
        bool broken;
    };
    std::vector<row> cases = {
        {"done", {done}, CKR_OK, true, 1, false},
        {"not logged in", {refused_not_logged_in}, CKR_USER_NOT_LOGGED_IN, false, 1, false},
        {"device fault", {device_fault}, CKR_DEVICE_ERROR, false, 1, false},
        {"no reply", {}, CKR_DEVICE_ERROR, false, 1, true},
    };
    for (const auto& first : untrusted_replies)
        for (const auto& next : follow_ups)
            cases.push_back({std::string(first.name) + ", then " + next.name,
                             then(first.reply, next),
                             next.confirms ? CKR_OK : CKR_DEVICE_ERROR, true, 2, !next.confirms});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_row(*device, link, c.replies);
        // Starts as the opposite of the expected value, so the check below fails if driver_logout
        // never writes it.
        bool cleared = !c.cleared;
        EXPECT_EQ(driver_logout(&link, &cleared), c.expected);
        EXPECT_EQ(cleared, c.cleared);
        ASSERT_EQ(frames_sent(), c.frames);
        // The settling request is the same logout as the first: command 11 with the session bytes.
        for (std::size_t frame = 0; frame < c.frames; ++frame) {
            EXPECT_EQ(command_of(frame), 11);
            EXPECT_EQ(payload_of(frame), session_bytes());
        }
        expect_link_after_row(c.broken);
    }
}

// A token whose answer to the second request cannot be allocated.
class allocation_fails_at_second_request : public scripted_token_device {
protected:
    std::optional<test_support::token_answer> answer(const bytes& request) override {
        // The second frame is already recorded when it throws, so the settling request counts as
        // sent.
        if (frames.size() == 2) throw std::bad_alloc();
        return scripted_token_device::answer(request);
    }
};

// A settling logout that fails to allocate confirms nothing either: the
// link is given up, and the entry answers the allocation failure.
TEST_F(AdminEntries, ASettlingLogoutThatCannotAllocateBreaksTheLink) {
    open_session();
    const std::function<CK_RV(token_link*)> calls[] = {
        [](token_link* l) { return driver_login(l, CKU_USER, pin_bytes, 4); },
        [](token_link* l) { return logout(l); },
    };
    for (const auto& call : calls) {
        auto failing = std::make_unique<allocation_fails_at_second_request>();
        // The misnumbered reply to the first request is what triggers the settling logout.
        failing->replies = {misnumbered};
        // Kept as a reference before ownership moves into the link, so the frames can still be
        // counted.
        allocation_fails_at_second_request& token = *failing;
        link.device = std::move(failing);
        link.link_broken = 0;
        EXPECT_EQ(call(&link), CKR_HOST_MEMORY);
        EXPECT_EQ(token.frames.size(), 2u);
        // The allocation failure is returned as CKR_HOST_MEMORY, and the link is still broken
        // because nothing confirmed the logout.
        EXPECT_EQ(link.link_broken, 1);
        EXPECT_EQ(call(&link), CKR_DEVICE_ERROR);
        EXPECT_EQ(token.frames.size(), 2u);
    }
    device = nullptr;  // the fixture's own device went with the first swap
}

TEST_F(AdminEntries, DeviceSessionOpensOnceAndClosesWhatever) {
    script_ok(session_bytes());
    EXPECT_EQ(driver_open_device_session(&link), CKR_OK);
    EXPECT_TRUE(link.session_open);
    EXPECT_EQ(link.session_id, test_session);
    // A second open finds session_open already set and sends nothing, as the single frame shows.
    EXPECT_EQ(driver_open_device_session(&link), CKR_OK);
    EXPECT_EQ(frames_sent(), 1u);

    // Even with no reply the session counts as closed, and command 9 was sent.
    driver_close_device_session(&link);  // no reply scripted: the link breaks
    EXPECT_FALSE(link.session_open);
    EXPECT_EQ(last_command(), 9);
    driver_close_device_session(&link);
    EXPECT_EQ(frames_sent(), 2u);  // already closed: nothing sent
}

TEST_F(AdminEntries, DeviceSessionOpenRefusalsAreTokenNotPresent) {
    script(device_pin_incorrect);
    // Any device refusal of the open becomes CKR_TOKEN_NOT_PRESENT, and the session stays closed.
    EXPECT_EQ(driver_open_device_session(&link), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(link.session_open);
}

TEST_F(AdminEntries, RandomInChunks) {
    std::vector<CK_BYTE> buffer(20000, 0);
    script_ok(bytes(8192, 0x11));
    script_ok(bytes(8192, 0x22));
    script_ok(bytes(3615, 0x33));  // one byte short
    // 20000 bytes go out as chunks of at most 8192: 8192, 8192, then 3616. The third reply has
    // only 3615 bytes, so the call fails.
    EXPECT_EQ(driver_generate_random(&link, buffer.data(), buffer.size()), CKR_DEVICE_ERROR);
    ASSERT_EQ(frames_sent(), 3u);
    // The first two bytes are the chunk length as little-endian 16-bit, here 0x2000 = 8192. The
    // third byte is the same in every chunk.
    EXPECT_EQ(payload_of(0), (bytes{0x00, 0x20, 0x01}));
    EXPECT_EQ(payload_of(1), (bytes{0x00, 0x20, 0x01}));
    EXPECT_EQ(payload_of(2), (bytes{0x20, 0x0E, 0x01}));  // 3616
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[16383], 0x22);
    // The short third chunk is not copied: byte 16384, its first position, stays 0.
    EXPECT_EQ(buffer[16384], 0x00);

    script_ok(bytes(5, 0x44));
    EXPECT_EQ(driver_generate_random(&link, buffer.data(), 5), CKR_OK);
    EXPECT_EQ(buffer[4], 0x44);
    script(device_pin_incorrect);
    // A device refusal maps through the same status table as the other entries.
    EXPECT_EQ(driver_generate_random(&link, buffer.data(), 5), CKR_PIN_INCORRECT);
}

TEST_F(AdminEntries, VendorQueryAsksTheTokenEveryTime) {
    const bytes answer = {1, 2, 3, 4, 5};
    script_ok(answer);
    CK_ULONG length = 0;
    EXPECT_EQ(driver_vendor_query(&link, 0x42, nullptr, &length), CKR_OK);
    // With a null buffer only the length is reported, yet the token was still asked, with the
    // selector as le32.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(last_payload(), le32(0x42));

    script_ok(answer);
    CK_BYTE buffer[5] = {};
    length = 4;
    EXPECT_EQ(driver_vendor_query(&link, 0x42, buffer, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    // On CKR_BUFFER_TOO_SMALL the needed length is written back and the buffer is left untouched.
    EXPECT_EQ(buffer[0], 0);

    script_ok(answer);
    length = 5;
    EXPECT_EQ(driver_vendor_query(&link, 0xFFFFFFFF, buffer, &length), CKR_OK);
    EXPECT_EQ(bytes(buffer, buffer + 5), answer);
    // Three calls make three frames; nothing is cached between queries.
    EXPECT_EQ(frames_sent(), 3u);

    script(device_pin_incorrect);
    length = 77;
    EXPECT_EQ(driver_vendor_query(&link, 1, buffer, &length), CKR_PIN_INCORRECT);
    // After a refusal the caller's length is left as it was.
    EXPECT_EQ(length, 77u);
}

TEST_F(AdminEntries, VendorRequestSendsTheCodeAndDiscardsTheReply) {
    CK_BYTE data[3] = {9, 8, 7};
    script_ok(bytes(40, 0xAB));
    EXPECT_EQ(driver_vendor_request(&link, 63, data, 3), CKR_OK);
    // The vendor code goes out as the command byte, and the data unchanged as the payload.
    EXPECT_EQ(last_command(), 63);
    EXPECT_EQ(last_payload(), (bytes{9, 8, 7}));
    script_ok();
    // Zero length with null data is accepted and sends an empty payload.
    EXPECT_EQ(driver_vendor_request(&link, 3, nullptr, 0), CKR_OK);
    EXPECT_TRUE(last_payload().empty());
    script(device_pin_incorrect);
    EXPECT_EQ(driver_vendor_request(&link, 3, nullptr, 0), CKR_PIN_INCORRECT);
}

TEST_F(AdminEntries, TokenInfoUsesAFreshRecordAndFallsBackOnFailure) {
    bytes record = status_record_reply(0x03);
    std::memcpy(record.data() + 4, "tok", 3);
    script_ok(record);
    script_ok({0xDE, 0xAD});  // serial query: the record has none
    CK_TOKEN_INFO info;
    ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
    // With state flags 0x03 the reported flags are 0x40D.
    EXPECT_EQ(info.flags, 0x40Du);
    // The label is read from byte 4 of the record and padded with spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 4), "tok ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16),
              "dead" + std::string(12, ' '));
    EXPECT_EQ(command_of(1), 3);
    // The serial comes from a separate request, command 3 with le32(6), sent after the record
    // refresh.
    EXPECT_EQ(payload_of(1), le32(6));

    // The refresh is refused now: the previous record is reported, and the
    // serial is the one the token gave, without asking again.
    script(1);
    // The refresh is refused with status 1, yet the call succeeds using the previously stored
    // record.
    ASSERT_EQ(driver_get_token_info(&link, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x40Du);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16),
              "dead" + std::string(12, ' '));
    // Only the refused refresh went out. The serial from the first call is reused, not asked for
    // again.
    EXPECT_EQ(frames_sent(), 3u);
    // A null info pointer is refused even though the link is present.
    EXPECT_EQ(driver_get_token_info(&link, nullptr), CKR_ARGUMENTS_BAD);
}

}  // namespace
}  // namespace kr::driver_test
