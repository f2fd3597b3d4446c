// A child process that initialises the module it inherited must get a core
// of its own and leave the parent's token session alone.
#include <sys/wait.h>
#include <unistd.h>

#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

// Runs in the child; the exit status names the first step that went wrong.
// The child's copy of the emulated token stands for the device both processes
// share: anything the child sent to it would have reached the parent's token.
int child_initialises_afresh(module_on_token& module, CK_SESSION_HANDLE parent_session) {
    CK_FUNCTION_LIST_PTR p11 = module.p11;
    const std::uint64_t seen = module.transfers();
    if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
    if (module.transfers() != seen || module.device_sessions() != 1) return 2;
    CK_SESSION_INFO info{};
    if (p11->C_GetSessionInfo(parent_session, &info) != CKR_SESSION_HANDLE_INVALID) return 3;
    CK_SLOT_ID slots[2] = {};
    CK_ULONG count = 2;
    if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1 || slots[0] != first_slot)
        return 4;
    if (p11->C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) return 5;
    if (p11->C_Finalize(nullptr) != CKR_OK) return 6;
    if (module.transfers() != seen) return 7;
    return 0;
}

TEST(fork, the_parent_keeps_its_device_session_and_login_when_a_child_initialises) {
    module_on_token module;
    ASSERT_TRUE(module.initialized);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(module.open(session), CKR_OK);
    ASSERT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    ASSERT_EQ(module.device_sessions(), 1u);
    const kremu::session_id device_session = module.emu().state().sessions[0].id;
    const std::uint64_t seen = module.transfers();

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // _exit: the child must not run the parent's destructors or gtest's exit.
    if (child == 0) _exit(child_initialises_afresh(module, session));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child failed at step " << WEXITSTATUS(status);

    EXPECT_EQ(module.transfers(), seen);
    ASSERT_EQ(module.device_sessions(), 1u);
    EXPECT_EQ(module.emu().state().sessions[0].id, device_session);
    EXPECT_EQ(module.emu().state().sessions[0].login, kremu::login_state::user);
    EXPECT_EQ(module.session_state(session), CKS_RW_USER_FUNCTIONS);

    // The token still answers on the parent's link and session.
    std::vector<CK_BYTE> random(64);
    EXPECT_EQ(module.p11->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    EXPECT_EQ(module.p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(module.emu().state().sessions[0].login, kremu::login_state::none);
    EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
    EXPECT_EQ(module.p11->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(module.device_sessions(), 0u);
}

}  // namespace
}  // namespace kr::pkcs11_it
