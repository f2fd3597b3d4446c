// C_Initialize, C_Finalize, the global lock and fork detection.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core_fixture.h"
#include "pkcs11/global_lock.h"
#include "pkcs11/module_state.h"

namespace kr::test {
namespace {

// Application locking callbacks that count what the module does with them.
struct lock_counts {
    // Counts are global because the callbacks are plain function pointers and cannot carry
    // context; SetUp resets them for each test.
    int created = 0;
    int destroyed = 0;
    int locked = 0;
    int unlocked = 0;
    // Raised by a successful lock and lowered by any unlock, so 1 means the module is inside its
    // lock, as the observer checks.
    int held = 0;  // currently held
    CK_RV lock_result = CKR_OK;
    std::vector<std::string> calls_while_held;  // driver calls seen under the lock
} counts;
// Its address is the one mutex handle handed out; app_lock checks it gets back that same address.
int the_mutex;

// Hands out the same address every time, so only the created count tells one mutex from several.
CK_RV app_create(CK_VOID_PTR_PTR m) {
    ++counts.created;
    *m = &the_mutex;
    return CKR_OK;
}
CK_RV app_destroy(CK_VOID_PTR) {
    ++counts.destroyed;
    return CKR_OK;
}
// A scripted lock_result fails the lock without counting it, so locked and held stay unchanged.
CK_RV app_lock(CK_VOID_PTR m) {
    EXPECT_EQ(m, &the_mutex);
    if (counts.lock_result != CKR_OK) return counts.lock_result;
    ++counts.locked;
    ++counts.held;
    return CKR_OK;
}
CK_RV app_unlock(CK_VOID_PTR) {
    ++counts.unlocked;
    --counts.held;
    return CKR_OK;
}

// Gives all four callbacks; tests null out the ones a case leaves out.
CK_C_INITIALIZE_ARGS app_callbacks(CK_FLAGS flags) {
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = app_create;
    args.DestroyMutex = app_destroy;
    args.LockMutex = app_lock;
    args.UnlockMutex = app_unlock;
    args.flags = flags;
    return args;
}

class initialize_test : public core_test {
protected:
    void SetUp() override {
        core_test::SetUp();
        // Reset after the base SetUp, in case that setup drives the module through these
        // callbacks.
        counts = lock_counts{};
    }
};

// callbacks is a mask: 1 create, 2 destroy, 4 lock, 8 unlock; app_mutexes_created is how many
// application mutexes the module should create.
struct args_case {
    const char* name;
    bool null_args;
    int callbacks;  // bit mask of the four callbacks given
    CK_FLAGS flags;
    bool reserved;
    CK_RV expected;
    int app_mutexes_created;
};

// The cases show that callbacks are all or none: 0x7 (no unlock) is refused even with
// CKF_OS_LOCKING_OK. With all four callbacks plus that flag, OS locking is used and no application
// mutex is created.
TEST_F(initialize_test, arguments_are_validated) {
    const args_case cases[] = {
        {"NULL arguments", true, 0, 0, false, CKR_OK, 0},
        {"no callbacks, no flags", false, 0, 0, false, CKR_OK, 0},
        {"OS locking", false, 0, CKF_OS_LOCKING_OK, false, CKR_OK, 0},
        {"all callbacks", false, 0xF, 0, false, CKR_OK, 1},
        {"all callbacks and OS locking", false, 0xF, CKF_OS_LOCKING_OK, false, CKR_OK, 0},
        {"create only", false, 0x1, 0, false, CKR_ARGUMENTS_BAD, 0},
        {"three of four", false, 0x7, CKF_OS_LOCKING_OK, false, CKR_ARGUMENTS_BAD, 0},
        {"unlock only", false, 0x8, 0, false, CKR_ARGUMENTS_BAD, 0},
        {"reserved set", false, 0, 0, true, CKR_ARGUMENTS_BAD, 0},
        {"cannot create threads", false, 0, CKF_LIBRARY_CANT_CREATE_OS_THREADS, false, CKR_OK, 0},
    };
    for (const args_case& c : cases) {
        SCOPED_TRACE(c.name);
        counts = lock_counts{};
        // Cleared per case so calls_to counts only this case's driver calls.
        fake().calls.clear();
        CK_C_INITIALIZE_ARGS args = app_callbacks(c.flags);
        if (!(c.callbacks & 1)) args.CreateMutex = nullptr;
        if (!(c.callbacks & 2)) args.DestroyMutex = nullptr;
        if (!(c.callbacks & 4)) args.LockMutex = nullptr;
        if (!(c.callbacks & 8)) args.UnlockMutex = nullptr;
        int reserved_target = 0;
        // Any non-null pReserved is refused, whatever it points at.
        args.pReserved = c.reserved ? &reserved_target : nullptr;
        EXPECT_EQ(f->C_Initialize(c.null_args ? nullptr : &args), c.expected);
        EXPECT_EQ(counts.created, c.app_mutexes_created);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
            // Finalize destroys exactly as many application mutexes as initialisation created.
            EXPECT_EQ(counts.destroyed, c.app_mutexes_created);
        } else {
            // A failed C_Initialize stops the USB library it started.
            EXPECT_EQ(calls_to("initialize"), 1u);
            EXPECT_EQ(calls_to("finalize"), 1u);
            // A refused initialisation leaves the module uninitialised.
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        }
    }
}

TEST_F(initialize_test, second_initialisation_is_refused_whatever_its_argument) {
    initialize();
    CK_C_INITIALIZE_ARGS bad{};
    bad.CreateMutex = app_create;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // A lone CreateMutex is refused as bad arguments on a fresh module, so getting
    // CKR_CRYPTOKI_ALREADY_INITIALIZED here shows the state is checked before the arguments.
    EXPECT_EQ(f->C_Initialize(&bad), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(initialize_test, cycles_rebuild_the_core_each_time) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        CK_ULONG n = 1;
        ASSERT_EQ(f->C_GetSlotList(CK_FALSE, &slot, &n), CKR_OK);
        EXPECT_EQ(slot, first_slot);  // numbering restarts with each core
        // Session handles restart at 10 with every new core, just as slot numbering does.
        EXPECT_EQ(open(), 10u);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        // Each finalize has closed every link and device session the cycle opened.
        EXPECT_EQ(fake().links_open, 0);
        EXPECT_EQ(fake().device_sessions_open, 0);
    }
    EXPECT_EQ(calls_to("initialize"), 3u);
    EXPECT_EQ(calls_to("finalize"), 3u);
}

TEST_F(initialize_test, finalize_checks_its_argument_first) {
    int reserved_target = 0;
    // Arguments are checked before the state: a non-null pointer is refused even when
    // uninitialised. A refused finalize also leaves the module initialised, as the later CKR_OK
    // shows.
    EXPECT_EQ(f->C_Finalize(&reserved_target), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    initialize();
    EXPECT_EQ(f->C_Finalize(&reserved_target), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(initialize_test, usb_library_failure_leaves_the_module_uninitialised) {
    fake().initialize_result = false;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    // A failed library start stops initialisation before any slot refresh.
    EXPECT_EQ(calls_to("slot_count"), 0u);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    fake().initialize_result = true;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

TEST_F(initialize_test, failed_slot_refresh_is_not_reported) {
    fake().results["slot_count"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // Starting n at 5 shows the list really is empty, not just left unchanged.
    CK_ULONG n = 5;
    CK_SLOT_ID slots[1];
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, slots, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(initialize_test, finalize_closes_device_sessions_then_links_then_the_library) {
    fake().device_count = 2;
    initialize();
    open(rw_flags, first_slot);
    open(ro_flags, first_slot + 1);
    fake().calls.clear();
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // Sessions close before their links, and the library stops only after every link is closed.
    const std::vector<std::string> expected = {"close_device_session", "close_device_session",
                                               "close_token", "close_token", "finalize"};
    EXPECT_EQ(fake().calls, expected);
}

// Every wrapped call takes the application's lock around its core work and
// releases it; the functions without core work take nothing.
TEST_F(initialize_test, application_locks_are_taken_around_each_call) {
    CK_C_INITIALIZE_ARGS args = app_callbacks(0);
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.locked, 0);
    int unlocked_driver_calls = 0;
    // Counts any driver call made while the module does not hold exactly one lock.
    fake().observer = [&](const std::string&) { unlocked_driver_calls += counts.held == 1 ? 0 : 1; };

    CK_ULONG n = 1;
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, &slot, &n), CKR_OK);
    EXPECT_EQ(counts.locked, 1);
    EXPECT_EQ(counts.unlocked, 1);

    CK_SESSION_HANDLE h = open();
    CK_BYTE random[8];
    EXPECT_EQ(f->C_GenerateRandom(h, random, sizeof random), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &len), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    // One lock each for C_GetSlotList, the session open, C_GenerateRandom, C_VendorQuery and
    // C_CloseSession, which adds up to 5.
    EXPECT_EQ(counts.locked, 5);
    EXPECT_EQ(counts.unlocked, 5);
    EXPECT_EQ(counts.held, 0);

    // No lock for the functions that do not reach the core.
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f->C_WaitForSlotEvent(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(f->C_DigestKey(1, 1), CKR_FUNCTION_NOT_SUPPORTED);
    // Handle 0 is refused before any lock is taken.
    EXPECT_EQ(f->C_CloseSession(0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(counts.locked, 5);

    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(unlocked_driver_calls, 0);
    fake().observer = nullptr;
    // The sixth lock is finalize's, taken before the mutex is destroyed.
    EXPECT_EQ(counts.locked, 6);
    EXPECT_EQ(counts.unlocked, 6);
    EXPECT_EQ(counts.destroyed, 1);
}

TEST_F(initialize_test, a_failing_lock_is_the_result_and_skips_the_core) {
    CK_C_INITIALIZE_ARGS args = app_callbacks(0);
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    fake().calls.clear();
    counts.lock_result = CKR_MUTEX_BAD;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_MUTEX_BAD);
    EXPECT_EQ(C_VendorQuery(first_slot, 16, nullptr, &n), CKR_MUTEX_BAD);
    // The failed lock's code is the answer; no driver call is made and nothing is unlocked.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_MUTEX_BAD);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(counts.unlocked, 0);
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
    // Restored so calls made after the test body can take the lock again.
    counts.lock_result = CKR_OK;
}

TEST_F(initialize_test, os_locking_never_calls_the_application) {
    CK_C_INITIALIZE_ARGS args = app_callbacks(CKF_OS_LOCKING_OK);
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // With CKF_OS_LOCKING_OK the application's callbacks are neither created, locked, unlocked nor
    // destroyed.
    EXPECT_EQ(counts.created + counts.locked + counts.unlocked + counts.destroyed, 0);
}

TEST(os_mutex, functions_behave) {
    // A null output pointer is refused rather than written through.
    EXPECT_EQ(os_create_mutex(nullptr), CKR_GENERAL_ERROR);
    CK_VOID_PTR m = nullptr;
    ASSERT_EQ(os_create_mutex(&m), CKR_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(os_lock_mutex(m), CKR_OK);
    EXPECT_EQ(os_unlock_mutex(m), CKR_OK);
    EXPECT_EQ(os_destroy_mutex(m), CKR_OK);
}

// after_fork_hook raises this counter. The child sees 1 after its re-initialisation, while the
// parent stays at 0 because the child's write lands in its own copy of memory.
int forgets_after_fork = 0;
void count_forget() { ++forgets_after_fork; }

// Driver entries that talk to a token or its USB device, or stop the library
// the parent still uses.
bool touches_parent_state(const std::string& call) {
    // Any of these in the child's call log means it acted on the token, USB device or library the
    // parent still uses.
    static const char* const forbidden[] = {"close_token", "close_device_session", "finalize",
                                            "logout", "open_token", "open_device_session"};
    return std::any_of(std::begin(forbidden), std::end(forbidden),
                       [&](const char* name) { return call == name; });
}

TEST_F(initialize_test, child_after_fork_builds_a_fresh_core_without_touching_the_token) {
    after_fork_hook = count_forget;
    initialize();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
    // Cleared before the fork, so the child's log holds only its own calls.
    fake().calls.clear();

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Exit codes tell the parent what went wrong.
        if (f->C_Initialize(nullptr) != CKR_OK) _exit(1);
        for (const std::string& call : fake().calls)
            if (touches_parent_state(call)) _exit(2);
        if (forgets_after_fork != 1) _exit(3);
        // The fresh core starts the library and refreshes the slots once each.
        if (calls_to("initialize") != 1 || calls_to("slot_count") != 1) _exit(4);
        CK_SESSION_INFO info;
        if (f->C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID) _exit(5);
        CK_SESSION_HANDLE fresh = 0;
        if (f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &fresh) != CKR_OK) _exit(6);
        // A fresh core numbers sessions from 10 again, even though the parent's handle stays open.
        if (fresh != 10) _exit(7);
        if (f->C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) _exit(8);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The parent's core is intact.
    CK_SESSION_INFO info;
    ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(forgets_after_fork, 0);
}

// The inherited lock belongs to the parent's threads: the child neither
// takes, releases nor destroys it, and builds its own with its fresh core.
TEST_F(initialize_test, child_after_fork_sets_the_inherited_lock_aside) {
    CK_C_INITIALIZE_ARGS args = app_callbacks(0);
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    open();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const lock_counts before = counts;
        if (f->C_Initialize(&args) != CKR_OK) _exit(1);
        if (counts.locked != before.locked || counts.unlocked != before.unlocked) _exit(2);
        if (counts.destroyed != before.destroyed) _exit(3);
        if (calls_to("close_device_session") != 0 || calls_to("close_token") != 0) _exit(4);
        // The child creates its own lock; the inherited one is neither destroyed nor taken.
        if (counts.created != before.created + 1) _exit(5);  // the child's own lock
        CK_ULONG n = 0;
        if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) _exit(6);
        // C_GetSlotList locks once and unlocks again, so held returns to its value before.
        if (counts.locked != before.locked + 1 || counts.held != before.held) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Whatever the application's lock answers in the child, the inherited core
// is dropped without a word to the parent's token.
TEST_F(initialize_test, child_gets_a_fresh_core_even_when_the_lock_fails) {
    CK_C_INITIALIZE_ARGS args = app_callbacks(0);
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
    fake().calls.clear();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Makes every application lock fail in the child; initialisation still succeeds, so the
        // inherited core is dropped without that lock.
        counts.lock_result = CKR_MUTEX_BAD;
        if (f->C_Initialize(nullptr) != CKR_OK) _exit(1);
        for (const std::string& call : fake().calls)
            if (touches_parent_state(call)) _exit(2);
        CK_SESSION_INFO info;
        if (f->C_GetSessionInfo(h, &info) != CKR_SESSION_HANDLE_INVALID) _exit(3);
        CK_SESSION_HANDLE fresh = 0;
        if (f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &fresh) != CKR_OK) _exit(4);
        if (fresh != 10) _exit(5);
        if (f->C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(initialize_test, child_finalising_the_inherited_core_leaves_the_token_alone) {
    after_fork_hook = count_forget;
    initialize();
    open();
    fake().calls.clear();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Finalising the inherited core succeeds without any call from touches_parent_state, and a
        // new initialisation works afterwards.
        if (f->C_Finalize(nullptr) != CKR_OK) _exit(1);
        for (const std::string& call : fake().calls)
            if (touches_parent_state(call)) _exit(2);
        if (f->C_Initialize(nullptr) != CKR_OK) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kr::test
