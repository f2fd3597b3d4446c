// C_Initialize and C_Finalize, with fork detection.
#include <unistd.h>

#include "cryptoki_core.h"
#include "driver_access.h"
#include "global_lock.h"
#include "module_state.h"

namespace kr {

cryptoki_core* core_instance = nullptr;
pid_t initialized_pid = -1;

namespace {

// A child after fork shares its parent's USB device and token session: any
// command or USB release from here would break the parent. The inherited core
// is therefore dropped without a single driver call; its memory stays with
// the child's copy of the address space.
void abandon_inherited_core() {
    core_instance = nullptr;
    if (after_fork_hook != nullptr) after_fork_hook();
}

// Everything a child inherited: the core, and the lock, which a parent thread
// may have held at the fork and which nobody here would ever release.
void leave_parent_state() {
    if (core_instance != nullptr) abandon_inherited_core();
    set_aside_global_lock();
}

}  // namespace

CK_RV initialize_module(CK_VOID_PTR pInitArgs) {
    const pid_t pid = getpid();
    if (pid == initialized_pid) {
        if (core_instance != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    } else {
        leave_parent_state();
    }
    initialized_pid = pid;

    cryptoki_core* fresh = nullptr;
    if (CK_RV rv = cryptoki_core::create(&fresh); rv != CKR_OK) return rv;
    if (CK_RV rv = configure_locking(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
        rv != CKR_OK) {
        cryptoki_core::destroy(fresh);
        return rv;
    }
    try {
        fresh->refresh_slots();  // a failure leaves no slots, and is not reported
    } catch (...) {
    }
    core_instance = fresh;
    return CKR_OK;
}

CK_RV finalize_module(CK_VOID_PTR pReserved) {
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    if (getpid() != initialized_pid) {
        // A child finalising what it inherited: forget it, as C_Initialize
        // would, without waiting on the parent's lock.
        if (core_instance == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
        leave_parent_state();
        return CKR_OK;
    }
    if (CK_RV rv = lock_global(); rv != CKR_OK) return rv;
    if (core_instance == nullptr) {
        unlock_global();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    cryptoki_core* core = core_instance;
    core_instance = nullptr;
    cryptoki_core::destroy(core);
    unlock_global();
    destroy_global_lock();
    return CKR_OK;
}

}  // namespace kr
