// A child forked while a parent thread is inside the module, and a core that
// cannot be built after the USB library started.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core_fixture.h"
#include "failing_allocation.h"
#include "support/locking_args.h"

namespace kr::test {
namespace {

// Keeps one driver call open until the test lets it go.
class gate {
public:
    void enter_and_wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

struct locking_case {
    const char* name;
    bool os_locking;
    bool child_finalizes_first;
};

using test_support::locking_args;

// Runs in the child; the exit status names the first step that went wrong.
// A hang ends the child by SIGALRM, which the parent reports.
int child_uses_the_module(CK_FUNCTION_LIST_PTR f, bool os_locking, bool finalize_first) {
    alarm(10);
    fake().observer = nullptr;
    if (finalize_first && f->C_Finalize(nullptr) != CKR_OK) return 1;
    CK_C_INITIALIZE_ARGS args = locking_args(os_locking);
    if (f->C_Initialize(&args) != CKR_OK) return 2;
    CK_ULONG n = 0;
    if (f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n != 1) return 3;
    CK_SESSION_HANDLE h = 0;
    if (f->C_OpenSession(first_slot, rw_flags, nullptr, nullptr, &h) != CKR_OK) return 4;
    CK_BYTE random[8];
    if (f->C_GenerateRandom(h, random, sizeof random) != CKR_OK) return 5;
    if (f->C_Finalize(nullptr) != CKR_OK) return 6;
    return 0;
}

TEST_F(core_test, a_child_forked_while_a_parent_thread_holds_the_lock_does_not_hang) {
    const locking_case cases[] = {
        {"OS locking, child initialises", true, false},
        {"OS locking, child finalises first", true, true},
        {"application mutexes, child initialises", false, false},
        {"application mutexes, child finalises first", false, true},
    };
    for (const locking_case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_C_INITIALIZE_ARGS args = locking_args(c.os_locking);
        ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
        const CK_SESSION_HANDLE h = open();

        gate inside;
        fake().observer = [&](const std::string& call) {
            if (call == "generate_random") inside.enter_and_wait();
        };
        CK_RV busy_rv = CKR_GENERAL_ERROR;
        std::thread busy([&] {
            CK_BYTE random[8];
            busy_rv = f->C_GenerateRandom(h, random, sizeof random);
        });
        inside.wait_until_entered();  // the busy thread now holds the global lock

        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) _exit(child_uses_the_module(f, c.os_locking, c.child_finalizes_first));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        inside.release();
        busy.join();
        fake().observer = nullptr;
        if (WIFSIGNALED(status))
            ADD_FAILURE() << "child hung or crashed (signal " << WTERMSIG(status) << ")";
        else
            EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed at that step";

        // The parent goes on as if nothing happened.
        EXPECT_EQ(busy_rv, CKR_OK);
        CK_BYTE random[8];
        EXPECT_EQ(f->C_GenerateRandom(h, random, sizeof random), CKR_OK);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(core_test, a_core_that_cannot_be_built_stops_the_usb_library_again) {
    // The allocation right after the library start is the core's.
    fake().observer = [](const std::string& call) {
        if (call == "initialize") fail_next_allocation();
    };
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_HOST_MEMORY);
    fake().observer = nullptr;
    EXPECT_EQ(fake().calls, (std::vector<std::string>{"initialize", "finalize"}));
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
}  // namespace kr::test
