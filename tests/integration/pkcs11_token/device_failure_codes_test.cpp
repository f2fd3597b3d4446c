// A token that cannot be reached is reported as a device failure: opening a
// session on it does not claim that no token is there, and its token
// information does not pass the last status record off as current. The
// token's own refusals keep their codes.
#include <functional>
#include <string>

#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

using fault = std::function<void(module_on_token&)>;

// This builds an arrange step that appends one reply fault for a single command. kind and command
// are captured by value, so the step can run after the call that made it has returned.
fault reply_fault(kremu::reply_fault kind, std::uint8_t command) {
    return [=](module_on_token& m) {
        m.emu().faults().replies.push_back({.kind = kind, .command = command});
    };
}

// This makes the token answer the given command with this status instead of its normal reply, once
// the step runs.
fault status_fault(kremu::device_status status, std::uint8_t command) {
    return [=](module_on_token& m) { m.answer_with_status(command, 0, status); };
}

// The vanish point is set one past the current transfer count, so the very next transfer finds the
// token gone.
void vanish_now(module_on_token& m) { m.emu().faults().vanish_at_transfer = m.transfers() + 1; }

// The token-information cases aim their faults at query_command, and the session-opening cases aim
// theirs at open_session_command.
constexpr std::uint8_t query_command = 3;
constexpr std::uint8_t open_session_command = 8;

TEST(device_failure_codes, opening_the_device_session) {
    const struct {
        const char* name;
        fault arrange;
        CK_RV expected;
    } cases[] = {
        {"the token is unplugged", vanish_now, CKR_DEVICE_ERROR},
        {"the reply transfer fails", reply_fault(kremu::reply_fault::fail, open_session_command),
         CKR_DEVICE_ERROR},
        {"no reply comes", reply_fault(kremu::reply_fault::drop, open_session_command),
         CKR_DEVICE_ERROR},
        {"the reply is malformed", reply_fault(kremu::reply_fault::bad_magic, open_session_command),
         CKR_DEVICE_ERROR},
        {"the identifier is one byte short",
         reply_fault(kremu::reply_fault::short_reply, open_session_command), CKR_DEVICE_ERROR},
        {"the token reports a fault",
         status_fault(kremu::device_status::device_fault, open_session_command), CKR_DEVICE_ERROR},
        {"the token has no free session",
         status_fault(kremu::device_status::session_limit, open_session_command),
         CKR_TOKEN_NOT_PRESENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh module and token, so one case's fault or vanish cannot carry
        // into the next.
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(module.token_info(info), CKR_OK);  // the token is open
        c.arrange(module);
        CK_SESSION_HANDLE session = 0;
        // Only the token's refusal for lack of a free session becomes CKR_TOKEN_NOT_PRESENT; every
        // fault on the link, and the token's own fault report, is CKR_DEVICE_ERROR.
        EXPECT_EQ(module.open(session), c.expected);
        CK_SESSION_INFO session_info{};
        // No half-open session remains: the handle that open left behind is invalid either way.
        EXPECT_EQ(module.p11->C_GetSessionInfo(session, &session_info),
                  CKR_SESSION_HANDLE_INVALID);
    }
}

// Faults on the link or in the reply header fail the call, while a token refusal or a record one
// byte short keeps the record read before and returns CKR_OK.
TEST(device_failure_codes, token_information_when_the_refresh_fails) {
    const struct {
        const char* name;
        fault arrange;
        CK_RV expected;
    } cases[] = {
        {"the token is unplugged", vanish_now, CKR_DEVICE_ERROR},
        {"the reply transfer fails", reply_fault(kremu::reply_fault::fail, query_command),
         CKR_DEVICE_ERROR},
        {"no reply comes", reply_fault(kremu::reply_fault::drop, query_command), CKR_DEVICE_ERROR},
        {"a reply header that cannot be trusted breaks the link",
         reply_fault(kremu::reply_fault::bad_magic, query_command), CKR_DEVICE_ERROR},
        {"a short reply header breaks the link",
         reply_fault(kremu::reply_fault::short_header, query_command), CKR_DEVICE_ERROR},
        {"the token refuses the read: the last record stands",
         status_fault(kremu::device_status::device_fault, query_command), CKR_OK},
        {"the record is one byte short: the last record stands",
         reply_fault(kremu::reply_fault::short_reply, query_command), CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        CK_TOKEN_INFO before{};
        ASSERT_EQ(module.token_info(before), CKR_OK);
        c.arrange(module);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(module.token_info(info), c.expected);
        // For a refresh that fails softly, the earlier record must come back unchanged, checked by
        // its flags and the first 16 characters of its serial.
        if (c.expected != CKR_OK) continue;
        EXPECT_EQ(info.flags, before.flags);
        EXPECT_EQ(text(info.serialNumber, 16), text(before.serialNumber, 16));
    }
}

TEST(device_failure_codes, the_serial_is_never_zeros_for_a_token_that_gave_one) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    // This is the serial the emulated token reports on the first query, before any fault is armed.
    EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");
    // Every later query would be refused: the serial is not asked again.
    module.emu().faults().replies.push_back({.kind = kremu::reply_fault::status,
                                             .command = query_command,
                                             .skip = 1,
                                             .times = 0,
                                             .status = kremu::device_status::device_fault});
    // The refusal stays armed through all three queries, and each one still returns the serial
    // read first, never zeros.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(module.token_info(info), CKR_OK);
        EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");
    }
}

}  // namespace
}  // namespace kr::pkcs11_it
