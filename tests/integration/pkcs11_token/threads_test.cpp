// Several application threads on one token at once, with the module's own
// locking and with the application's mutexes: every call answers as it
// would alone.
//
// The module does nothing to serialise calls without locking, and this test
// then fails: frames of different threads interleave on the one token link,
// and the core's lists race. KR_TEST_THREADS_WITHOUT_LOCKING=1 initialises
// without locking to show that. So that it fails every time, not now and
// then, the threads meet at a barrier before every round and enter the
// module together, many rounds over, while another thread keeps taking the
// token's own lock and so holds callers in the middle of their exchanges,
// which makes the calls overlap even on a single CPU. The first wrong answer
// stops every thread at the next round, before the unguarded state is
// corrupted further.
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_on_token.h"
#include "support/locking_args.h"

namespace kr::pkcs11_it {
namespace {

constexpr int thread_count = 8;
constexpr int rounds = 100;

// SHA-256("abc").
const bytes abc_digest = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

// Lets the threads into each round together, and into none once one of them
// has met a wrong answer.
class round_gate {
public:
    bool next_round() {
        together_.arrive_and_wait();
        return !stop_;
    }
    // Whatever made a thread stop, it must not hold the others at the gate.
    void leave(bool failed) {
        if (failed) stop_ = true;
        together_.arrive_and_drop();
    }

private:
    std::barrier<> together_{thread_count};
    std::atomic<bool> stop_{false};
};

// Takes the token's own lock over and over, so that a thread in the middle of
// an exchange is held there while the others go on. Without it, threads
// sharing one CPU would meet inside a call only when one is preempted there.
std::jthread token_contender(std::shared_ptr<kremu::shared_token> token) {
    return std::jthread([token](std::stop_token stop) {
        while (!stop.stop_requested()) {
            token->with([](kremu::token_device&) { std::this_thread::yield(); });
            std::this_thread::yield();
        }
    });
}

// One thread's mix of calls; the first wrong answer is returned as text.
std::string mixed_calls(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session, round_gate& gate) {
    for (int round = 0; round < rounds && gate.next_round(); ++round) {
        CK_BYTE random[48];
        if (p11->C_GenerateRandom(session, random, sizeof random) != CKR_OK) return "random";

        CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
        CK_BYTE data[] = {'a', 'b', 'c'};
        CK_BYTE digest[32];
        CK_ULONG digest_len = sizeof digest;
        if (p11->C_DigestInit(session, &sha256) != CKR_OK) return "digest init";
        if (p11->C_Digest(session, data, sizeof data, digest, &digest_len) != CKR_OK) return "digest";
        if (bytes(digest, digest + digest_len) != abc_digest) return "digest value";

        CK_TOKEN_INFO info{};
        if (p11->C_GetTokenInfo(first_slot, &info) != CKR_OK) return "token info";
        if (text(info.label, sizeof info.label) != padded(token_label, 32)) return "token label";

        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_ATTRIBUTE search{CKA_CLASS, &cls, sizeof cls};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        if (p11->C_FindObjectsInit(session, &search, 1) != CKR_OK) return "find init";
        if (p11->C_FindObjects(session, found, 4, &count) != CKR_OK) return "find";
        if (p11->C_FindObjectsFinal(session) != CKR_OK) return "find final";

        CK_SESSION_HANDLE extra = 0;
        if (p11->C_OpenSession(first_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &extra) != CKR_OK)
            return "open";
        CK_SESSION_INFO session_info{};
        if (p11->C_GetSessionInfo(extra, &session_info) != CKR_OK ||
            session_info.slotID != first_slot)
            return "session info";
        if (p11->C_CloseSession(extra) != CKR_OK) return "close";

        CK_SLOT_ID slots[4];
        CK_ULONG slot_count = 4;
        if (p11->C_GetSlotList(CK_TRUE, nullptr, &slot_count) != CKR_OK || slot_count != 1)
            return "slot count";
        slot_count = 4;
        if (p11->C_GetSlotList(CK_TRUE, slots, &slot_count) != CKR_OK || slots[0] != first_slot)
            return "slot list";
    }
    return "";
}

struct locking_case {
    const char* name;
    bool os_locking;
};

TEST(threads, mixed_calls_on_one_token_from_several_threads_all_answer_right) {
    const bool unlocked = std::getenv("KR_TEST_THREADS_WITHOUT_LOCKING") != nullptr;
    for (const locking_case& c : {locking_case{"OS locking", true},
                                  locking_case{"application mutexes", false}}) {
        SCOPED_TRACE(c.name);
        module_on_token module;
        ASSERT_TRUE(module.initialized);
        ASSERT_EQ(module.p11->C_Finalize(nullptr), CKR_OK);
        CK_C_INITIALIZE_ARGS args = test_support::locking_args(c.os_locking);
        ASSERT_EQ(module.p11->C_Initialize(unlocked ? nullptr : &args), CKR_OK);

        // One session per thread, logged in once for the token.
        std::vector<CK_SESSION_HANDLE> sessions(thread_count);
        for (CK_SESSION_HANDLE& session : sessions) ASSERT_EQ(module.open(session), CKR_OK);
        ASSERT_EQ(module.login(sessions[0], CKU_USER, user_pin), CKR_OK);

        std::vector<std::string> failures(thread_count);
        {
            round_gate gate;
            const std::jthread contender = token_contender(module.token.shared());
            std::vector<std::thread> threads;
            for (int t = 0; t < thread_count; ++t)
                threads.emplace_back([&, t] {
                    failures[t] = mixed_calls(module.p11, sessions[t], gate);
                    gate.leave(!failures[t].empty());
                });
            for (std::thread& thread : threads) thread.join();
        }
        for (int t = 0; t < thread_count; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

        // The token is in the state the calls left: one device session, logged in.
        EXPECT_EQ(module.device_sessions(), 1u);
        EXPECT_EQ(module.session_state(sessions[0]), CKS_RW_USER_FUNCTIONS);
        for (CK_SESSION_HANDLE session : sessions)
            EXPECT_EQ(module.p11->C_CloseSession(session), CKR_OK);
        EXPECT_EQ(module.device_sessions(), 0u);
    }
}

}  // namespace
}  // namespace kr::pkcs11_it
