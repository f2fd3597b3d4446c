// Session handles, device sessions, login state and the PIN calls.
#include "core_fixture.h"

namespace kr::test {
namespace {

// Reads the state through C_GetSessionInfo. A failing call marks the test failed but still returns
// the zero-initialised state.
CK_STATE state_of(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
}

// Handles come from a counter starting at 10 that never goes back. A closed 11 stays invalid, and
// 0 is never valid. A NULL info pointer on a live handle answers CKR_ARGUMENTS_BAD.
TEST_F(core_test, session_handles_start_at_10_and_are_not_reused) {
    initialize();
    EXPECT_EQ(open(), 10u);
    EXPECT_EQ(open(), 11u);
    EXPECT_EQ(open(), 12u);
    EXPECT_EQ(f->C_CloseSession(11), CKR_OK);
    EXPECT_EQ(open(), 13u);
    EXPECT_EQ(f->C_CloseSession(11), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(11, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(10, nullptr), CKR_ARGUMENTS_BAD);
}

// Checks run in a fixed order. A NULL handle pointer comes first. Next is CKF_RW_SESSION without
// the serial flag, refused per PKCS#11 as parallel. Then the unknown slot 99, then the token open,
// whose error passes through.
TEST_F(core_test, open_session_checks_in_order) {
    initialize();
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(99, CKF_RW_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_OpenSession(99, CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(f->C_OpenSession(99, rw_flags, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    fake().results["open_token"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &h), CKR_DEVICE_ERROR);
    fake().results.clear();
    // The token failed to open before a handle was taken, so the counter still starts at 10.
    EXPECT_EQ(open(), 10u);  // a failed open took no handle
}

// All sessions on a token share one device session. It opens with the first session and closes
// with the last, while the token itself stays open.
TEST_F(core_test, device_session_opens_with_the_first_session_and_closes_with_the_last) {
    initialize();
    const CK_SESSION_HANDLE a = open(rw_flags);
    const CK_SESSION_HANDLE b = open(ro_flags);
    EXPECT_EQ(calls_to("open_device_session"), 1u);
    EXPECT_EQ(f->C_CloseSession(a), CKR_OK);
    EXPECT_EQ(calls_to("close_device_session"), 0u);
    EXPECT_EQ(f->C_CloseSession(b), CKR_OK);
    EXPECT_EQ(calls_to("close_device_session"), 1u);
    EXPECT_EQ(fake().device_sessions_open, 0);
    EXPECT_EQ(calls_to("close_token"), 0u);  // the slot still holds the token
}

// The device session fails after handle 10 is taken. So 10 is never valid, the next open gets 11,
// and that open tries the device session again (2 calls).
TEST_F(core_test, failed_device_session_leaves_only_the_advanced_counter) {
    initialize();
    fake().results["open_device_session"] = CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    fake().results.clear();
    EXPECT_EQ(f->C_CloseSession(10), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(open(), 11u);
    EXPECT_EQ(calls_to("open_device_session"), 2u);
}

// Only slot 12's two sessions end, closing one device session. Slot 13's session keeps its slot,
// flags and zero device error. An unknown slot is refused.
TEST_F(core_test, close_all_sessions_ends_only_that_slots_sessions) {
    fake().device_count = 2;
    initialize();
    const CK_SESSION_HANDLE a1 = open(rw_flags, 12);
    const CK_SESSION_HANDLE a2 = open(ro_flags, 12);
    const CK_SESSION_HANDLE b = open(rw_flags, 13);
    EXPECT_EQ(f->C_CloseAllSessions(12), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(f->C_GetSessionInfo(a1, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetSessionInfo(a2, &info), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(f->C_GetSessionInfo(b, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 13u);
    EXPECT_EQ(info.flags, rw_flags);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(calls_to("close_device_session"), 1u);
    EXPECT_EQ(f->C_CloseAllSessions(99), CKR_SLOT_ID_INVALID);
}

// A slot whose token was never opened answers CKR_OK without opening it.
TEST_F(core_test, close_all_sessions_does_not_open_the_token) {
    fake().device_count = 2;
    initialize();
    EXPECT_EQ(f->C_CloseAllSessions(13), CKR_OK);
    EXPECT_EQ(calls_to("open_token"), 0u);
}

// Login is held per token. A user login from the read-only session moves both sessions to user
// states. It survives while any session remains and is gone once the last one closes.
TEST_F(core_test, login_state_is_shared_by_the_token_and_cleared_with_the_last_session) {
    initialize();
    const CK_SESSION_HANDLE rw = open(rw_flags);
    const CK_SESSION_HANDLE ro = open(ro_flags);
    EXPECT_EQ(state_of(f, rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(state_of(f, ro), CKS_RO_PUBLIC_SESSION);
    ASSERT_EQ(login(ro, CKU_USER), CKR_OK);
    EXPECT_EQ(state_of(f, rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(state_of(f, ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(f->C_CloseSession(rw), CKR_OK);
    EXPECT_EQ(state_of(f, ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(f->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(state_of(f, open(rw_flags)), CKS_RW_PUBLIC_SESSION);
}

TEST_F(core_test, security_officer_sessions) {
    initialize();
    const CK_SESSION_HANDLE rw = open(rw_flags);
    ASSERT_EQ(login(rw, CKU_SO), CKR_OK);
    EXPECT_EQ(state_of(f, rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE h = 0;
    // The security officer's read-write session blocks new read-only sessions. The refused open
    // still used handle 11, so the next one is 12.
    EXPECT_EQ(f->C_OpenSession(first_slot, ro_flags, nullptr, nullptr, &h),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(open(rw_flags), 12u);  // the refused read-only session used 11
    ASSERT_EQ(f->C_Logout(rw), CKR_OK);
    EXPECT_EQ(state_of(f, rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
}

// Login answers by token login state and session kind; none of the refused
// cases reaches the token.
struct login_case {
    // Names the case in the failure trace.
    const char* name;
    // The setup login on the read-write session before the tested call.
    std::uint32_t logged_in;  // 0 nobody, 1 user, 2 security officer
    // When true, the tested login comes from a separate read-only session.
    bool from_read_only;
    // A read-only session opened after the setup login, so an SO login from the read-write session
    // sees it.
    bool other_read_only_open;
    CK_USER_TYPE user;
    // Also decides the driver login count: 1 only for CKR_OK, 0 for every refusal.
    CK_RV expected;
};

// Each case resets the fake and initialises again, so no login state carries over. For example,
// "SO with a read-only session open" has nobody logged in and a read-write caller, but the extra
// read-only session gives CKR_SESSION_READ_ONLY_EXISTS. Context-specific logins always find no
// operation, and type 3 is unknown.
TEST_F(core_test, login_matrix) {
    const login_case cases[] = {
        {"user, nobody in", 0, false, false, CKU_USER, CKR_OK},
        {"user from read-only", 0, true, false, CKU_USER, CKR_OK},
        {"user twice", 1, false, false, CKU_USER, CKR_USER_ALREADY_LOGGED_IN},
        {"user over SO", 2, false, false, CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"SO, nobody in", 0, false, false, CKU_SO, CKR_OK},
        {"SO from read-only", 0, true, false, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS},
        {"SO from read-only, user in", 1, true, false, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS},
        {"SO over user", 1, false, false, CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN},
        {"SO twice", 2, false, false, CKU_SO, CKR_USER_ALREADY_LOGGED_IN},
        {"SO with a read-only session open", 0, false, true, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS},
        {"context specific", 0, false, false, CKU_CONTEXT_SPECIFIC, CKR_OPERATION_NOT_INITIALIZED},
        {"context specific, user in", 1, false, false, CKU_CONTEXT_SPECIFIC, CKR_OPERATION_NOT_INITIALIZED},
        {"unknown type", 0, false, false, 3, CKR_USER_TYPE_INVALID},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fake();
        initialize();
        const CK_SESSION_HANDLE rw = open(rw_flags);
        const CK_SESSION_HANDLE caller = c.from_read_only ? open(ro_flags) : rw;
        if (c.logged_in != 0) {
            ASSERT_EQ(login(rw, c.logged_in == 1 ? CKU_USER : CKU_SO), CKR_OK);
        }
        if (c.other_read_only_open) open(ro_flags);
        // Clearing here leaves the setup login out of the count checked below.
        fake().calls.clear();
        EXPECT_EQ(login(caller, c.user), c.expected);
        EXPECT_EQ(calls_to("login"), c.expected == CKR_OK ? 1u : 0u);
        // Finalising ends every session before the next case resets the fake.
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(core_test, login_argument_checks_and_failed_login) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    // The handle is checked before the PIN pointer. Even a NULL PIN with length 0 on an unknown
    // handle answers CKR_SESSION_HANDLE_INVALID.
    EXPECT_EQ(f->C_Login(0, CKU_USER, nullptr, 4), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_Login(h, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Login(99, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    fake().results["login"] = CKR_PIN_INCORRECT;
    EXPECT_EQ(login(h, CKU_USER), CKR_PIN_INCORRECT);
    // A refused login changes no state. A refused logout keeps the user logged in.
    EXPECT_EQ(state_of(f, h), CKS_RW_PUBLIC_SESSION);
    fake().results.clear();
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
    fake().results["logout"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_Logout(h), CKR_DEVICE_ERROR);
    EXPECT_EQ(state_of(f, h), CKS_RW_USER_FUNCTIONS);

    // A logout that fails closed: the error is the answer, and nobody is
    // logged in any more, so the next logout never reaches the token.
    fake().logout_clears_login = true;
    EXPECT_EQ(f->C_Logout(h), CKR_DEVICE_ERROR);
    EXPECT_EQ(state_of(f, h), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f->C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    // The logout count includes the refused one above and the one that closed the login, but not
    // the third.
    EXPECT_EQ(calls_to("logout"), 2u);
    fake().results.clear();
    EXPECT_EQ(login(h, CKU_USER), CKR_OK);
}

// Checks run in order: handle, PIN pointer, read-only session, then an SO login. A user login is
// not enough, and no refused call reaches the token.
TEST_F(core_test, init_pin_needs_a_read_write_security_officer_session) {
    initialize();
    CK_UTF8CHAR pin[] = "1234";
    const CK_SESSION_HANDLE rw = open(rw_flags);
    const CK_SESSION_HANDLE ro = open(ro_flags);
    EXPECT_EQ(f->C_InitPIN(0, pin, 4), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_InitPIN(rw, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_InitPIN(ro, pin, 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f->C_InitPIN(rw, pin, 4), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(rw, CKU_USER), CKR_OK);
    EXPECT_EQ(f->C_InitPIN(rw, pin, 4), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(calls_to("init_pin"), 0u);
}

// Either NULL PIN is bad arguments, and a read-only session is refused. A read-write session
// reaches the token without any login.
TEST_F(core_test, set_pin_reaches_the_token_from_any_read_write_session) {
    initialize();
    CK_UTF8CHAR pin[] = "1234";
    const CK_SESSION_HANDLE rw = open(rw_flags);
    const CK_SESSION_HANDLE ro = open(ro_flags);
    EXPECT_EQ(f->C_SetPIN(rw, nullptr, 4, pin, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SetPIN(rw, pin, 4, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SetPIN(ro, pin, 4, pin, 4), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f->C_SetPIN(rw, pin, 4, pin, 4), CKR_OK);
    EXPECT_EQ(calls_to("set_pin"), 1u);
}

// Write protection is checked before the session kind, so even a read-only session gets
// CKR_TOKEN_WRITE_PROTECTED.
TEST_F(core_test, write_protected_token_refuses_pin_changes_first) {
    fake().token_info_flags = CKF_WRITE_PROTECTED;
    initialize();
    CK_UTF8CHAR pin[] = "1234";
    const CK_SESSION_HANDLE ro = open(ro_flags);  // sessions still open
    EXPECT_EQ(f->C_InitPIN(ro, pin, 4), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(f->C_SetPIN(ro, pin, 4, pin, 4), CKR_TOKEN_WRITE_PROTECTED);
}

}  // namespace
}  // namespace kr::test
