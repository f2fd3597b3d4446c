// Token administration through the function list and the vendor exports:
// device sessions, login, PINs, token initialisation and reset, random
// bytes, and the raw query and request.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

// Largest CK_ULONG, for lengths and command codes at the very top of the range.
constexpr CK_ULONG ulong_max = std::numeric_limits<CK_ULONG>::max();

// The byte form the emulator stores PINs in, for comparing with so_pin.value or user_pin.value.
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Fetched afresh so that lambdas that capture nothing can still call the module.
CK_FUNCTION_LIST_PTR function_list() {
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    EXPECT_EQ(C_GetFunctionList(&p11), CKR_OK);
    return p11;
}

// A label in the CK_TOKEN_INFO form: 32 bytes, space-padded, no terminator; "new" becomes "new"
// followed by 29 spaces.
std::array<CK_UTF8CHAR, 32> label_field(const std::string& label) {
    std::array<CK_UTF8CHAR, 32> field;
    field.fill(' ');
    std::copy(label.begin(), label.end(), field.begin());
    return field;
}

using device_sessions = token_test;

// The token's session count follows the PKCS#11 sessions. The first open starts one device
// session, every further session shares it, and only the last close ends it. token_info first
// opens the token without starting one.
TEST_F(device_sessions, open_with_the_first_session_and_close_with_the_last) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 0u);

    CK_SESSION_HANDLE rw = 0, ro = 0;
    ASSERT_EQ(module.open(rw, true), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
    ASSERT_EQ(module.open(ro, false), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
    // More PKCS#11 sessions than the token has device sessions: all share one.
    std::vector<CK_SESSION_HANDLE> more(10);
    for (auto& s : more) ASSERT_EQ(module.open(s), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
    for (auto s : more) ASSERT_EQ(p11()->C_CloseSession(s), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);

    // A login through the read-only session holds for every session, as the states of rw and ro
    // show.
    ASSERT_EQ(module.login(ro, CKU_USER, user_pin), CKR_OK);
    EXPECT_EQ(module.token_login(), kremu::login_state::user);
    EXPECT_EQ(module.session_state(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(module.session_state(ro), CKS_RO_USER_FUNCTIONS);

    ASSERT_EQ(p11()->C_CloseSession(rw), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
    EXPECT_EQ(module.session_state(ro), CKS_RO_USER_FUNCTIONS);
    ASSERT_EQ(p11()->C_CloseSession(ro), CKR_OK);
    // Closing ro, the last session, ends the device session.
    EXPECT_EQ(module.device_sessions(), 0u);

    // The login went with the device session.
    CK_SESSION_HANDLE next = 0;
    ASSERT_EQ(module.open(next), CKR_OK);
    // A new session finds a public state and no login on the token: the login did not outlive its
    // device session.
    EXPECT_EQ(module.session_state(next), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(module.token_login(), kremu::login_state::none);
    EXPECT_EQ(p11()->C_Logout(next), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(module.login(next, CKU_SO, so_pin), CKR_OK);
    // Closing all of the slot's sessions ends the device session at once, and next becomes an
    // invalid handle.
    ASSERT_EQ(p11()->C_CloseAllSessions(first_slot), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 0u);
    EXPECT_EQ(p11()->C_CloseSession(next), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(device_sessions, a_refused_device_session_leaves_no_pkcs11_session) {
    // Skip 0 answers the first reply to command 8 with a session-limit status, which the module
    // reports as CKR_TOKEN_NOT_PRESENT.
    module.answer_with_status(8, 0, kremu::device_status::session_limit);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(module.open(session), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(module.device_sessions(), 0u);
    // Nothing counts as open: the token may be reinitialised.
    const auto label = label_field("after refusal");
    // C_InitToken answers CKR_SESSION_EXISTS while any session is open, so its success shows that
    // the refused open left none behind.
    EXPECT_EQ(p11()->C_InitToken(first_slot, utf8(so_pin), so_pin.size(),
                                 const_cast<CK_UTF8CHAR*>(label.data())),
              CKR_OK);
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 1u);
}

// One login attempt. token rigs the emulator before the session opens, and reaches_token says
// whether the login call itself sends anything.
struct login_case {
    const char* name;
    std::function<void(module_on_token&)> token;
    CK_USER_TYPE who;
    std::string pin;
    CK_RV expected;
    CK_STATE state_after;
    kremu::login_state token_login_after;
    bool reaches_token;
};

TEST(login, outcomes_against_the_token) {
    // Leaves the token as ready_token made it: both PINs set, ten tries each.
    const auto as_made = [](module_on_token&) {};
    const login_case cases[] = {
        {"user", as_made, CKU_USER, user_pin, CKR_OK, CKS_RW_USER_FUNCTIONS,
         kremu::login_state::user, true},
        {"security officer", as_made, CKU_SO, so_pin, CKR_OK, CKS_RW_SO_FUNCTIONS,
         kremu::login_state::security_officer, true},
        {"user, wrong PIN", as_made, CKU_USER, so_pin, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION,
         kremu::login_state::none, true},
        {"security officer, wrong PIN", as_made, CKU_SO, user_pin, CKR_PIN_INCORRECT,
         CKS_RW_PUBLIC_SESSION, kremu::login_state::none, true},
        {"user, locked PIN", [](module_on_token& m) { m.emu().state().user_pin.tries_left = 0; },
         CKU_USER, user_pin, CKR_PIN_LOCKED, CKS_RW_PUBLIC_SESSION, kremu::login_state::none, true},
        {"security officer, locked PIN",
         [](module_on_token& m) { m.emu().state().so_pin.tries_left = 0; }, CKU_SO, so_pin,
         CKR_PIN_LOCKED, CKS_RW_PUBLIC_SESSION, kremu::login_state::none, true},
        {"user, no user PIN set",
         [](module_on_token& m) { m.emu().state().user_pin = kremu::pin_slot{}; }, CKU_USER,
         user_pin, CKR_USER_PIN_NOT_INITIALIZED, CKS_RW_PUBLIC_SESSION, kremu::login_state::none,
         true},
        {"user, empty PIN", as_made, CKU_USER, "", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION,
         kremu::login_state::none, true},
        {"context specific", as_made, CKU_CONTEXT_SPECIFIC, user_pin,
         CKR_OPERATION_NOT_INITIALIZED, CKS_RW_PUBLIC_SESSION, kremu::login_state::none, false},
        {"user type 3", as_made, 3, user_pin, CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION,
         kremu::login_state::none, false},
    };
    // A fresh module per case, so a lock or a spent try does not carry into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        c.token(module);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(module.open(session), CKR_OK);
        const std::uint64_t before = module.transfers();
        EXPECT_EQ(module.login(session, c.who, c.pin), c.expected);
        // Only the transfers of the login call are compared; context-specific and type 3 logins
        // are settled by the module alone.
        EXPECT_EQ(module.transfers() != before, c.reaches_token);
        EXPECT_EQ(module.session_state(session), c.state_after);
        EXPECT_EQ(module.token_login(), c.token_login_after);
    }
}

TEST(login, pin_lengths_the_token_cannot_take_are_refused_before_sending) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    // Eight bytes only: every refused length is far larger, so these calls have to fail on the
    // length alone.
    CK_UTF8CHAR small[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};

    // The lengths match a payload of the PIN plus 17 bytes held within 65535. 65518 + 17 = 65535
    // goes out, 65519 does not, and ulong_max − 16 + 17 wraps to 0 in 64 bits.
    const struct {
        const char* name;
        CK_UTF8CHAR* pin;
        CK_ULONG length;
        CK_RV expected;
    } refused[] = {
        {"NULL PIN with a length", nullptr, 5, CKR_ARGUMENTS_BAD},
        {"one byte beyond the largest payload", small, 65519, CKR_GENERAL_ERROR},
        {"2^63", small, CK_ULONG{1} << 63, CKR_GENERAL_ERROR},
        {"wraps the payload length to 0", small, ulong_max - 16, CKR_GENERAL_ERROR},
        {"largest length", small, ulong_max, CKR_GENERAL_ERROR},
    };
    const std::uint64_t before = module.transfers();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(module.p11->C_Login(session, CKU_USER, c.pin, c.length), c.expected);
        // Both user types go through the same checks.
        EXPECT_EQ(module.p11->C_Login(session, CKU_SO, c.pin, c.length), c.expected);
    }
    EXPECT_EQ(module.transfers(), before);
    // No try was spent: both PINs still have the ten a ready token starts with.
    EXPECT_EQ(module.emu().state().user_pin.tries_left, 10);
    EXPECT_EQ(module.emu().state().so_pin.tries_left, 10);
    EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);

    // The largest PIN that fits a payload goes out, and the token judges it.
    std::string largest(65518, 'p');
    // Sent and judged wrong by the token, which costs one try: 10 becomes 9.
    EXPECT_EQ(module.login(session, CKU_USER, largest), CKR_PIN_INCORRECT);
    EXPECT_EQ(module.emu().state().user_pin.tries_left, 9);
}

// The three PIN flags of one role, and a way to bring that role's locked PIN back.
struct pin_flag_set {
    CK_USER_TYPE who;
    std::string right;
    CK_FLAGS count_low;
    CK_FLAGS final_try;
    CK_FLAGS locked;
    // Brings the locked PIN back, and checks that the flags clear.
    std::function<void(module_on_token&, CK_SESSION_HANDLE)> recover;
};

TEST(login, wrong_pins_count_down_through_the_token_flags_to_a_lock) {
    const pin_flag_set sets[] = {
        {CKU_USER, user_pin, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED,
         [](module_on_token& m, CK_SESSION_HANDLE s) {
             ASSERT_EQ(m.login(s, CKU_SO, so_pin), CKR_OK);
             // 11 is the length of "renewed-pin". The SO sets a fresh user PIN, which lifts the
             // user lock.
             ASSERT_EQ(m.p11->C_InitPIN(s, utf8("renewed-pin"), 11), CKR_OK);
             ASSERT_EQ(m.p11->C_Logout(s), CKR_OK);
             EXPECT_EQ(m.login(s, CKU_USER, "renewed-pin"), CKR_OK);
         }},
        {CKU_SO, so_pin, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED,
         [](module_on_token& m, CK_SESSION_HANDLE s) {
             // A locked SO PIN is what the factory reset is for: any PIN does.
             ASSERT_EQ(m.p11->C_CloseSession(s), CKR_OK);
             // Called after the session is closed, since C_FactoryResetToken answers
             // CKR_SESSION_EXISTS while one is open; 8 is the length of "anything".
             EXPECT_EQ(C_FactoryResetToken(first_slot, utf8("anything"), 8), CKR_OK);
         }},
    };
    for (const auto& pin : sets) {
        SCOPED_TRACE(pin.who);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(module.open(session), CKR_OK);
        // Masks out the other role's flags, so only this role's PIN flags are compared.
        const CK_FLAGS mine = pin.count_low | pin.final_try | pin.locked;
        auto flags = [&] { return module.token_flags() & mine; };
        const std::string wrong = "wrong-pin";
        EXPECT_EQ(flags(), 0u);

        EXPECT_EQ(module.login(session, pin.who, wrong), CKR_PIN_INCORRECT);
        // One wrong try, ten down to nine, already raises count-low.
        EXPECT_EQ(flags(), pin.count_low);
        // The right PIN restores every try.
        ASSERT_EQ(module.login(session, pin.who, pin.right), CKR_OK);
        EXPECT_EQ(flags(), 0u);
        ASSERT_EQ(module.p11->C_Logout(session), CKR_OK);

        // From ten tries again, each wrong PIN leaves tries_left tries, 10→9 down to 3→2, with
        // count-low alone raised.
        for (int tries_left = 9; tries_left >= 2; --tries_left) {
            EXPECT_EQ(module.login(session, pin.who, wrong), CKR_PIN_INCORRECT);
            EXPECT_EQ(flags(), pin.count_low) << tries_left << " tries left";
        }
        // 2→1: final-try joins count-low.
        EXPECT_EQ(module.login(session, pin.who, wrong), CKR_PIN_INCORRECT);
        EXPECT_EQ(flags(), pin.count_low | pin.final_try);
        // The try that locks still answers as a wrong PIN.
        EXPECT_EQ(module.login(session, pin.who, wrong), CKR_PIN_INCORRECT);
        // 1→0: only the locked flag remains.
        EXPECT_EQ(flags(), pin.locked);
        // Even the right PIN is now refused, and the session stays public.
        EXPECT_EQ(module.login(session, pin.who, pin.right), CKR_PIN_LOCKED);
        EXPECT_EQ(flags(), pin.locked);
        EXPECT_EQ(module.session_state(session), CKS_RW_PUBLIC_SESSION);

        pin.recover(module, session);
        EXPECT_EQ(flags(), 0u);
    }
}

// Initialisation and factory reset both refuse while any session is open, even a read-only one,
// and send nothing for it.
TEST(init_token, refused_while_a_session_is_open_then_relabels_and_drops_the_user_pin) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    auto label = label_field("relabelled");
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session, false), CKR_OK);

    const std::uint64_t before = module.transfers();
    EXPECT_EQ(p11->C_InitToken(first_slot, utf8(so_pin), so_pin.size(), label.data()),
              CKR_SESSION_EXISTS);
    EXPECT_EQ(C_FactoryResetToken(first_slot, utf8(so_pin), so_pin.size()), CKR_SESSION_EXISTS);
    EXPECT_EQ(module.transfers(), before);
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);

    // The argument and slot errors are checked after the session is closed, so CKR_SESSION_EXISTS
    // cannot mask them.
    EXPECT_EQ(p11->C_InitToken(first_slot, utf8(so_pin), so_pin.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_InitToken(first_slot, nullptr, 8, label.data()), CKR_ARGUMENTS_BAD);
    // One token gives one slot, so first_slot + 1 is not listed.
    EXPECT_EQ(p11->C_InitToken(first_slot + 1, utf8(so_pin), so_pin.size(), label.data()),
              CKR_SLOT_ID_INVALID);
    // 14 is the length of the wrong PIN.
    EXPECT_EQ(p11->C_InitToken(first_slot, utf8("not-the-so-pin"), 14, label.data()),
              CKR_PIN_INCORRECT);

    ASSERT_EQ(p11->C_InitToken(first_slot, utf8(so_pin), so_pin.size(), label.data()), CKR_OK);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    EXPECT_EQ(text(info.label, 32), padded("relabelled", 32));
    // CKF_USER_PIN_INITIALIZED is missing: initialisation dropped the user PIN.
    EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
    // An initialised token keeps its SO PIN.
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_USER_PIN_NOT_INITIALIZED);
    // The SO PIN given to C_InitToken still logs in.
    EXPECT_EQ(module.login(session, CKU_SO, so_pin), CKR_OK);
}

// After C_InitToken or C_FactoryResetToken succeeds, the token record is read again with command
// 3. A failed re-read must not turn the call into a failure, and a later token information call
// shows the new flags once a read succeeds.
TEST(init_token, a_failed_record_refresh_does_not_hide_the_change_the_token_made) {
    const struct {
        const char* name;
        std::function<CK_RV()> call;
        CK_FLAGS flags_after;
    } calls[] = {
        {"C_InitToken",
         [] {
             auto label = label_field("refreshed");
             return function_list()->C_InitToken(first_slot, utf8(so_pin), so_pin.size(),
                                                         label.data());
         },
         CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED},
        {"C_FactoryResetToken", [] { return C_FactoryResetToken(first_slot, utf8(so_pin), so_pin.size()); },
         CKF_RNG | CKF_LOGIN_REQUIRED},
    };
    const struct {
        const char* name;
        kremu::reply_fault kind;
        std::uint32_t refusals;  // record reads refused, the re-read included
        CK_RV next_info;         // the token information call that follows
    } rereads[] = {
        {"re-read refused", kremu::reply_fault::status, 1, CKR_OK},
        {"re-read one byte short", kremu::reply_fault::short_reply, 1, CKR_OK},
        {"re-read and the next read refused", kremu::reply_fault::status, 2, CKR_DEVICE_ERROR},
        {"re-read lost: the link breaks", kremu::reply_fault::fail, 1, CKR_DEVICE_ERROR},
    };
    // With one refusal, only the re-read fails and the next information call succeeds. With two,
    // that call is refused too, and one more read returns the flags.
    for (const auto& c : calls) {
        for (const auto& r : rereads) {
            SCOPED_TRACE(std::string(c.name) + ", " + r.name);
            module_on_token module;
            ASSERT_TRUE(module.initialized);
            // Starts with a user PIN, so its loss after the call shows that the token did the
            // work.
            EXPECT_EQ(module.token_flags() & CKF_USER_PIN_INITIALIZED, CKF_USER_PIN_INITIALIZED);
            // The rule acts on the next refusals replies to command 3, the re-read first among
            // them.
            module.emu().faults().replies.push_back({.kind = r.kind,
                                                     .command = 3,
                                                     .times = r.refusals,
                                                     .status = kremu::device_status::device_fault});
            // The call succeeds whatever became of the re-read.
            EXPECT_EQ(c.call(), CKR_OK);
            EXPECT_FALSE(module.emu().state().user_pin.set);  // the token did the work
            CK_TOKEN_INFO info{};
            // A lost reply breaks the link, so no later read is tried; after two refusals, one
            // more read is expected to succeed.
            EXPECT_EQ(module.token_info(info), r.next_info);
            if (r.next_info == CKR_OK) {
                // Factory reset also clears CKF_TOKEN_INITIALIZED; initialisation keeps it.
                EXPECT_EQ(info.flags, c.flags_after);
            } else if (r.kind == kremu::reply_fault::status) {
                // Read once more, the record is current again.
                EXPECT_EQ(module.token_flags(), c.flags_after);
            }
        }
    }
}

// Write protection blocks initialisation, reset and PIN changes. Logins still work, and the label
// stays as the token was made.
TEST(write_protected_token, refuses_changes_but_lets_users_log_in) {
    kremu::token_options options = ready_token();
    options.profile.write_protected = true;
    module_on_token module{options};
    ASSERT_TRUE(module.initialized);
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    auto label = label_field("never");
    EXPECT_EQ(p11->C_InitToken(first_slot, utf8(so_pin), so_pin.size(), label.data()),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(C_FactoryResetToken(first_slot, utf8(so_pin), so_pin.size()),
              CKR_TOKEN_WRITE_PROTECTED);

    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_SO, so_pin), CKR_OK);
    // The module knows the token is write-protected and does not ask it.
    const std::uint64_t before = module.transfers();
    // Refused on the module's own knowledge of the protection: the transfer count does not move.
    EXPECT_EQ(p11->C_InitPIN(session, utf8("another-pin"), 11), CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(p11->C_SetPIN(session, utf8(so_pin), so_pin.size(), utf8("another-pin"), 11),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(module.transfers(), before);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    // Compared with a freshly made device from the same options, that is, the label the token
    // started with.
    EXPECT_EQ(module.emu().state().label, kremu::token_device{options}.state().label);
}

// One PIN-setting call, set up so that only the length of pin decides its outcome.
struct pin_length_operation {
    const char* name;
    // The token for a run with this PIN.
    std::function<kremu::token_options(const std::string& pin)> token;
    // Everything up to the call; answers the session to use.
    std::function<CK_SESSION_HANDLE(module_on_token&)> prepare;
    std::function<CK_RV(module_on_token&, CK_SESSION_HANDLE, const std::string& pin)> call;
    std::function<void(module_on_token&, const std::string& pin)> took_effect;
};

// Each operation is tried at 3, 4, 256 and 257 bytes. The inner two take effect; the outer two get
// CKR_PIN_LEN_RANGE, with no transfer and no try spent.
TEST(pin_length, four_to_256_bytes_for_every_new_or_changed_pin) {
    const std::string replacement = "replacement-pin";
    const pin_length_operation operations[] = {
        {"C_InitToken on a factory token",
         [](const std::string&) { return factory_token(); },
         [](module_on_token& m) {
             // Opens the token with no session, since C_InitToken needs none open; session 0 goes
             // unused.
             CK_TOKEN_INFO info{};
             EXPECT_EQ(m.token_info(info), CKR_OK);
             return CK_SESSION_HANDLE{0};
         },
         [](module_on_token& m, CK_SESSION_HANDLE, const std::string& pin) {
             auto label = label_field("new");
             return m.p11->C_InitToken(first_slot, utf8(pin), pin.size(), label.data());
         },
         [](module_on_token& m, const std::string& pin) {
             EXPECT_TRUE(m.emu().state().initialised);
             EXPECT_EQ(m.emu().state().so_pin.value, as_bytes(pin));
         }},
        {"C_InitPIN",
         [](const std::string&) { return ready_token(); },
         [](module_on_token& m) {
             CK_SESSION_HANDLE s = 0;
             EXPECT_EQ(m.open(s), CKR_OK);
             EXPECT_EQ(m.login(s, CKU_SO, so_pin), CKR_OK);
             return s;
         },
         [](module_on_token& m, CK_SESSION_HANDLE s, const std::string& pin) {
             return m.p11->C_InitPIN(s, utf8(pin), pin.size());
         },
         [](module_on_token& m, const std::string& pin) {
             EXPECT_EQ(m.emu().state().user_pin.value, as_bytes(pin));
         }},
        {"C_SetPIN, new PIN",
         [](const std::string&) { return ready_token(); },
         [](module_on_token& m) {
             CK_SESSION_HANDLE s = 0;
             EXPECT_EQ(m.open(s), CKR_OK);
             return s;
         },
         [](module_on_token& m, CK_SESSION_HANDLE s, const std::string& pin) {
             // In a public session C_SetPIN changes the user PIN, so user_pin is the old PIN here.
             return m.p11->C_SetPIN(s, utf8(user_pin), user_pin.size(), utf8(pin), pin.size());
         },
         [](module_on_token& m, const std::string& pin) {
             EXPECT_EQ(m.emu().state().user_pin.value, as_bytes(pin));
         }},
        {"C_SetPIN, old PIN",
         [](const std::string& pin) {
             kremu::token_options options = ready_token();
             // In range, the token's user PIN becomes the tested PIN, so the old PIN is right and
             // the call succeeds. Out of range, the ready PIN stays, and the call has to fail on
             // length rather than as a wrong PIN.
             if (pin.size() >= 4 && pin.size() <= 256) options.profile.user_pin = pin;
             return options;
         },
         [](module_on_token& m) {
             CK_SESSION_HANDLE s = 0;
             EXPECT_EQ(m.open(s), CKR_OK);
             return s;
         },
         [&](module_on_token& m, CK_SESSION_HANDLE s, const std::string& pin) {
             // pin is the old PIN here; the new one, 15 bytes, is always in range.
             return m.p11->C_SetPIN(s, utf8(pin), pin.size(), utf8(replacement), replacement.size());
         },
         [&](module_on_token& m, const std::string&) {
             EXPECT_EQ(m.emu().state().user_pin.value, as_bytes(replacement));
         }},
    };
    for (const auto& op : operations) {
        for (std::size_t length : {3, 4, 256, 257}) {
            SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(length) + " bytes");
            const std::string pin(length, 'k');
            module_on_token module{op.token(pin)};
            ASSERT_TRUE(module.initialized);
            const CK_SESSION_HANDLE session = op.prepare(module);
            // Read before the call, so a refused call can be shown to have spent no try.
            const auto tries = module.emu().state().user_pin.tries_left;
            const std::uint64_t before = module.transfers();
            const bool fits = length >= 4 && length <= 256;
            EXPECT_EQ(op.call(module, session, pin), fits ? CKR_OK : CKR_PIN_LEN_RANGE);
            if (fits) {
                op.took_effect(module, pin);
            } else {
                EXPECT_EQ(module.transfers(), before);
                EXPECT_EQ(module.emu().state().user_pin.tries_left, tries);
            }
        }
    }
}

// A null PIN with a nonzero length is refused by every PIN-taking call before anything is sent.
TEST(pin_arguments, null_pins_with_a_length_are_refused_before_sending) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_SO, so_pin), CKR_OK);
    const std::uint64_t before = module.transfers();
    EXPECT_EQ(p11->C_InitPIN(session, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(session, nullptr, 6, utf8(user_pin), user_pin.size()),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_SetPIN(session, utf8(so_pin), so_pin.size(), nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_FactoryResetToken(first_slot, nullptr, 6), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(module.transfers(), before);
}

// Random bytes: the scripted pattern never holds the sentinel byte, so an
// untouched stretch of the output is told apart from a copied one.
constexpr CK_BYTE sentinel = 0xEE;

// Bytes cycle through 0..198 and never reach the sentinel, 238; index 199 holds 0 and index 200
// holds 1.
bytes pattern(std::size_t length) {
    bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i % 199);
    return out;
}

// A ready token with one open session, plus helpers that measure random output by how many
// scripted bytes the emulator handed out.
class random_bytes : public token_test {
protected:
    void SetUp() override {
        token_test::SetUp();
        ASSERT_EQ(module.open(session), CKR_OK);
    }

    CK_RV generate(bytes& out) { return p11()->C_GenerateRandom(session, out.data(), out.size()); }

    // Scripted bytes the token handed out during fn.
    template <typename Fn>
    std::size_t consumed(std::size_t script, Fn&& fn) {
        emu().script_random(pattern(script));
        const std::size_t before = emu().state().random.scripted_pending();
        fn();
        // The difference is what fn took, counting bytes left from earlier scripts as well.
        return before - emu().state().random.scripted_pending();
    }

    // The count of each random-bytes command one call sends. The number of
    // commands comes from a reply counter; where command k starts, from a run
    // in which command k is refused and so takes no bytes.
    std::vector<std::size_t> chunks_of(std::size_t length) {
        // Worked through for 8193: the counter sees 2 replies. Refusing command 0 takes 0 bytes
        // and refusing command 1 takes 8192, so the starts are 0, 8192 and 8193, and the sizes are
        // 8192 and 1.
        module.count_replies(15);
        bytes out(length);
        EXPECT_EQ(consumed(length, [&] { EXPECT_EQ(generate(out), CKR_OK); }), length);
        const std::uint32_t commands = module.counted_replies();
        std::vector<std::size_t> starts;
        for (std::uint32_t k = 0; k < commands; ++k) {
            // A device fault on command k ends the call there, so the bytes taken before it mark
            // where command k starts.
            module.answer_with_status(15, k, kremu::device_status::device_fault);
            starts.push_back(
                consumed(length, [&] { EXPECT_EQ(generate(out), CKR_DEVICE_ERROR); }));
        }
        starts.push_back(length);
        std::vector<std::size_t> sizes;
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) sizes.push_back(starts[k + 1] - starts[k]);
        return sizes;
    }

    CK_SESSION_HANDLE session = 0;
};

// 20000 = 8192 + 8192 + 3616: full chunks first, the rest in the last.
TEST_F(random_bytes, long_requests_go_out_in_chunks_of_8192) {
    const struct {
        std::size_t length;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {1, {1}},
        {8191, {8191}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {20000, {8192, 8192, 3616}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(chunks_of(c.length), c.chunks);
    }
}

TEST_F(random_bytes, the_output_is_the_token_bytes_in_order) {
    ASSERT_EQ(emu().state().random.scripted_pending(), 0u);
    emu().script_random(pattern(20000));
    // Filled with the sentinel so that any unwritten byte would show.
    bytes out(20000, sentinel);
    ASSERT_EQ(generate(out), CKR_OK);
    EXPECT_EQ(out, pattern(20000));
}

// A wrongly sized reply to chunk k fails the call but keeps the earlier chunks: filled is k ×
// 8192, and everything after it stays sentinel.
TEST_F(random_bytes, a_reply_of_another_length_fails_and_keeps_the_chunks_before_it) {
    const struct {
        const char* name;
        kremu::reply_fault kind;
        std::uint32_t chunk;
        std::size_t filled;
    } cases[] = {
        {"first reply short", kremu::reply_fault::short_reply, 0, 0},
        {"third reply short", kremu::reply_fault::short_reply, 2, 16384},
        {"second reply long", kremu::reply_fault::long_reply, 1, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // skip lets the earlier replies through and spoils reply number chunk, counting from 0.
        emu().faults().replies.push_back({.kind = c.kind, .command = 15, .skip = c.chunk});
        bytes out(20000, sentinel);
        consumed(20000, [&] { EXPECT_EQ(generate(out), CKR_DEVICE_ERROR); });
        const bytes expected_head = pattern(c.filled);
        EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + c.filled, out.end(),
                                [](CK_BYTE b) { return b == sentinel; }));
        // The reply was framed correctly: the link carries on.
        bytes next(32);
        consumed(32, [&] { EXPECT_EQ(generate(next), CKR_OK); });
        // Drains what is still scripted, so the next case's pattern is handed out from its start.
        while (emu().state().random.scripted_pending() != 0) {
            bytes drain(emu().state().random.scripted_pending());
            ASSERT_EQ(generate(drain), CKR_OK);
        }
    }
}

// Bad arguments, an unknown handle and seeding all fail inside the module, and seeding is not
// supported at all.
TEST_F(random_bytes, bad_arguments_and_seeding_send_nothing) {
    const std::uint64_t before = module.transfers();
    bytes out(16);
    EXPECT_EQ(p11()->C_GenerateRandom(session, nullptr, 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_GenerateRandom(session, out.data(), 0), CKR_ARGUMENTS_BAD);
    // The fixture opened one session, so session + 1 names none.
    EXPECT_EQ(p11()->C_GenerateRandom(session + 1, out.data(), out.size()),
              CKR_SESSION_HANDLE_INVALID);
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(p11()->C_SeedRandom(session, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
    EXPECT_EQ(p11()->C_SeedRandom(session, nullptr, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_SeedRandom(session + 1, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(module.transfers(), before);
}

using vendor_query = token_test;

// token_info opens the token first. The size query, the too-small call and the full read then each
// send a command: three replies to command 3.
TEST_F(vendor_query, size_query_small_buffer_and_read_each_ask_the_token) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);  // opened; no session, no login
    module.count_replies(3);

    CK_ULONG length = 0;
    ASSERT_EQ(C_VendorQuery(first_slot, 16, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 108u);
    bytes record(200, sentinel);
    // One byte short of 108: refused with the needed length, and nothing copied.
    length = 107;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, record.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 108u);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](CK_BYTE b) { return b == sentinel; }));
    length = record.size();
    ASSERT_EQ(C_VendorQuery(first_slot, 16, record.data(), &length), CKR_OK);
    EXPECT_EQ(length, 108u);
    EXPECT_EQ(module.counted_replies(), 3u);
    EXPECT_EQ(record[0], 2);     // mode
    EXPECT_EQ(record[1], 0x03);  // initialised, user PIN set
    EXPECT_EQ(std::string(record.begin() + 4, record.begin() + 4 + token_label.size()), token_label);
    EXPECT_EQ(std::string(record.begin() + 36, record.begin() + 53), "VELMO CORPORATION");
    // Nothing is written past the 108 bytes reported.
    EXPECT_EQ(record[108], sentinel);

    bytes serial(8);
    length = serial.size();
    ASSERT_EQ(C_VendorQuery(first_slot, 6, serial.data(), &length), CKR_OK);
    EXPECT_EQ(serial, (bytes{0x4B, 0x52, 0x45, 0x4D, 0x00, 0x00, 0x00, 0x01}));
    // An empty answer is an answer.
    length = 5;
    // Selector 18 returns no bytes: length 5 comes back as 0 with CKR_OK.
    ASSERT_EQ(C_VendorQuery(first_slot, 18, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
}

TEST_F(vendor_query, refusals) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    const std::uint64_t before = module.transfers();
    CK_ULONG length = 77;
    // The selector must fit in 32 bits: 1 << 32 is refused without sending, while 0xFFFFFFFF
    // further down goes out.
    EXPECT_EQ(C_VendorQuery(first_slot, CK_ULONG{1} << 32, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VendorQuery(first_slot + 1, 16, nullptr, &length), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(module.transfers(), before);
    // A selector the token does not know: its refusal, and the length untouched.
    EXPECT_EQ(C_VendorQuery(first_slot, 99, nullptr, &length), CKR_ARGUMENTS_BAD);
    // The token's refusal leaves the caller's length as it was.
    EXPECT_EQ(length, 77u);
    EXPECT_NE(module.transfers(), before);
    // The largest selector still fits the request and goes out.
    const std::uint64_t sent = module.transfers();
    EXPECT_EQ(C_VendorQuery(first_slot, 0xFFFFFFFF, nullptr, &length), CKR_ARGUMENTS_BAD);
    EXPECT_NE(module.transfers(), sent);
}

// No module_on_token exists here, so the module is not initialised; the others finalise in their
// destructors.
TEST(vendor_functions, need_an_initialised_module) {
    CK_ULONG length = 0;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &length), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_VendorRequest(first_slot, 3, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_FactoryResetToken(first_slot, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
}

using vendor_request = token_test;

TEST_F(vendor_request, a_raw_command_reaches_the_token_and_its_reply_is_dropped) {
    CK_BYTE random_request[3] = {5, 0, 1};  // five random bytes
    emu().script_random(pattern(5));
    ASSERT_EQ(C_VendorRequest(first_slot, 15, random_request, sizeof random_request), CKR_OK);
    // The five scripted bytes were taken, though the reply carrying them is dropped.
    EXPECT_EQ(emu().state().random.scripted_pending(), 0u);

    CK_BYTE selector[4] = {16, 0, 0, 0};
    EXPECT_EQ(C_VendorRequest(first_slot, 3, selector, sizeof selector), CKR_OK);
    // The token's refusals come back translated.
    EXPECT_EQ(C_VendorRequest(first_slot, 15, random_request, 2), CKR_GENERAL_ERROR);  // length
    CK_BYTE bad_marker[3] = {5, 0, 2};
    // The token's refusal of the altered request comes back as CKR_ARGUMENTS_BAD.
    EXPECT_EQ(C_VendorRequest(first_slot, 15, bad_marker, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VendorRequest(first_slot, 63, nullptr, 0), CKR_DEVICE_ERROR);  // unknown command
    // None of this needed a session, and none was opened.
    EXPECT_EQ(module.device_sessions(), 0u);
}

// Every case is refused before sending, as one transfer count over all of them shows.
TEST_F(vendor_request, refusals_send_nothing) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    const std::uint64_t before = module.transfers();
    // 65536 bytes, one more than a payload holds.
    bytes too_long(65536, 0);
    CK_BYTE data[3] = {5, 0, 1};
    const struct {
        const char* name;
        CK_ULONG command;
        CK_BYTE* data;
        CK_ULONG length;
        CK_RV expected;
    } cases[] = {
        // Only six bits reach the frame: a larger code would run another command.
        {"command 64", 64, nullptr, 0, CKR_ARGUMENTS_BAD},
        {"command 0x4F", 0x4F, data, 3, CKR_ARGUMENTS_BAD},
        {"command 255", 255, nullptr, 0, CKR_ARGUMENTS_BAD},
        {"command 256", 256, nullptr, 0, CKR_ARGUMENTS_BAD},
        {"largest command", ulong_max, nullptr, 0, CKR_ARGUMENTS_BAD},
        {"NULL data with a length", 15, nullptr, 3, CKR_ARGUMENTS_BAD},
        {"payload over 65535 bytes", 15, too_long.data(), too_long.size(), CKR_ARGUMENTS_BAD},
    };
    // With only six bits kept, 64 and 256 would become 0, and 0x4F would become 15, which with
    // data {5, 0, 1} would send a random request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C_VendorRequest(first_slot, c.command, c.data, c.length), c.expected);
    }
    EXPECT_EQ(C_VendorRequest(first_slot + 1, 3, nullptr, 0), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(module.transfers(), before);
}

// Factory reset clears initialisation, both PINs, the label and the objects, but keeps the serial.
// The token left behind accepts C_InitToken with a new SO PIN.
TEST(factory_reset, returns_the_token_to_its_factory_state) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    const CK_OBJECT_HANDLE certificate = module.create_certificate(session);
    EXPECT_EQ(module.all_objects(session), std::vector<CK_OBJECT_HANDLE>{certificate});
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);

    // A wrong SO PIN counts against its tries: count-low rises.
    EXPECT_EQ(C_FactoryResetToken(first_slot, utf8("not-the-so-pin"), 14), CKR_PIN_INCORRECT);
    EXPECT_EQ(module.token_flags() & CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW);
    EXPECT_EQ(C_FactoryResetToken(first_slot + 1, utf8(so_pin), so_pin.size()), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(C_FactoryResetToken(first_slot, utf8(so_pin), so_pin.size()), CKR_OK);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(module.token_info(info), CKR_OK);
    EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED);
    EXPECT_EQ(text(info.label, 32), std::string(32, ' '));
    EXPECT_EQ(text(info.serialNumber, 16), "4b52454d00000001");  // the serial stays
    const kremu::token_state& state = module.emu().state();
    EXPECT_FALSE(state.initialised);
    EXPECT_FALSE(state.so_pin.set);
    EXPECT_FALSE(state.user_pin.set);
    // The object store matches that of a token made from default options.
    EXPECT_EQ(state.objects->save(), kremu::token_device{}.state().objects->save());

    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_TRUE(module.all_objects(session).empty());
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_USER_PIN_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);

    // A fresh token takes a new SO PIN at initialisation.
    auto label = label_field("second life");
    // 10 is the length of "new-so-pin".
    ASSERT_EQ(p11->C_InitToken(first_slot, utf8("new-so-pin"), 10, label.data()), CKR_OK);
    EXPECT_EQ(module.token_flags(), CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
    ASSERT_EQ(module.open(session), CKR_OK);
    EXPECT_EQ(module.login(session, CKU_SO, "new-so-pin"), CKR_OK);
}

}  // namespace
}  // namespace kr::pkcs11_it
