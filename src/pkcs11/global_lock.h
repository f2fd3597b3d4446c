#pragma once
// The one global lock that serialises every core call when the application
// asked for locking at C_Initialize.
#include "common/pkcs11_types.h"

namespace kr {

// The four locking callbacks, in CK_C_INITIALIZE_ARGS order.
struct locking_table {
    CK_CREATEMUTEX create_mutex_fn;
    CK_DESTROYMUTEX destroy_mutex_fn;
    CK_LOCKMUTEX lock_mutex_fn;
    CK_UNLOCKMUTEX unlock_mutex_fn;
};

// Default callbacks on POSIX threads mutexes.
CK_RV os_create_mutex(CK_VOID_PTR_PTR ppMutex);
CK_RV os_destroy_mutex(CK_VOID_PTR pMutex);
CK_RV os_lock_mutex(CK_VOID_PTR pMutex);
CK_RV os_unlock_mutex(CK_VOID_PTR pMutex);

extern const locking_table os_mutex_functions;

// Validates the initialisation arguments and creates the global lock:
// CKF_OS_LOCKING_OK gives a POSIX mutex, otherwise the application's four
// callbacks are used when given, and NULL arguments mean no locking.
CK_RV configure_locking(const CK_C_INITIALIZE_ARGS* args);

// Both do nothing while there is no lock.
CK_RV lock_global();
void unlock_global();

// Ends the lock; callers release it first.
void destroy_global_lock();

// In a child after fork: forgets the inherited lock without locking,
// unlocking or destroying it, since a thread that exists only in the parent
// may hold it. The next C_Initialize builds a fresh one.
void set_aside_global_lock();

}  // namespace kr
