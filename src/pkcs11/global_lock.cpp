/*
 * Keeps one process-wide mutex and the callback table that drives it. configure_locking, run from
 * C_Initialize, chooses POSIX mutexes, the application's callbacks or no locking, then creates the
 * mutex. lock_global and unlock_global bracket each core call and pass straight through when
 * global_mutex or locking_functions is NULL. destroy_global_lock ends the lock after finalisation,
 * and set_aside_global_lock drops it in a forked child without touching it.
 */
#include "global_lock.h"

#include <pthread.h>

#include <new>

namespace kr {

namespace {

CK_VOID_PTR global_mutex = nullptr;
// Points at os_mutex_functions or application_mutex_functions; NULL means no locking.
const locking_table* locking_functions = nullptr;
// The application's callbacks, copied at C_Initialize.
locking_table application_mutex_functions{};
// The parent's lock as a forked child found it; kept, never used or freed.
CK_VOID_PTR set_aside_mutex = nullptr;

}  // namespace

const locking_table os_mutex_functions = {os_create_mutex, os_destroy_mutex, os_lock_mutex,
                                          os_unlock_mutex};

CK_RV os_create_mutex(CK_VOID_PTR_PTR ppMutex) {
    if (ppMutex == nullptr) return CKR_GENERAL_ERROR;
    // nothrow new turns allocation failure into CKR_HOST_MEMORY instead of an exception.
    auto* mutex = new (std::nothrow) pthread_mutex_t{};
    if (mutex == nullptr) return CKR_HOST_MEMORY;
    pthread_mutex_init(mutex, nullptr);
    *ppMutex = mutex;
    return CKR_OK;
}

CK_RV os_destroy_mutex(CK_VOID_PTR pMutex) {
    auto* mutex = static_cast<pthread_mutex_t*>(pMutex);
    // Destroying NULL is a successful no-op.
    if (mutex == nullptr) return CKR_OK;
    pthread_mutex_destroy(mutex);
    delete mutex;
    return CKR_OK;
}

CK_RV os_lock_mutex(CK_VOID_PTR pMutex) {
    if (pMutex == nullptr) return CKR_GENERAL_ERROR;
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(pMutex)) == 0 ? CKR_OK
                                                                             : CKR_GENERAL_ERROR;
}

CK_RV os_unlock_mutex(CK_VOID_PTR pMutex) {
    if (pMutex == nullptr) return CKR_GENERAL_ERROR;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(pMutex)) == 0 ? CKR_OK
                                                                               : CKR_GENERAL_ERROR;
}

CK_RV configure_locking(const CK_C_INITIALIZE_ARGS* args) {
    if (args == nullptr) return CKR_OK;
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // Four callbacks or none: for example, CreateMutex and LockMutex alone count 2 and are
    // refused.
    const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                      (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;

    // The OS flag wins even when all four callbacks are also given.
    if ((args->flags & CKF_OS_LOCKING_OK) != 0) {
        locking_functions = &os_mutex_functions;
    } else if (given == 4) {
        // The application may call us from several threads but lets us lock
        // only through its own primitives.
        application_mutex_functions = {args->CreateMutex, args->DestroyMutex, args->LockMutex,
                                       args->UnlockMutex};
        locking_functions = &application_mutex_functions;
    } else {
        locking_functions = nullptr;
        return CKR_OK;
    }
    CK_VOID_PTR mutex = nullptr;
    // On failure locking_functions is reset, so lock_global stays a no-op and no half-built lock
    // remains.
    const CK_RV rv = locking_functions->create_mutex_fn(&mutex);
    if (rv != CKR_OK) {
        locking_functions = nullptr;
        return rv;
    }
    global_mutex = mutex;
    return CKR_OK;
}

CK_RV lock_global() {
    if (global_mutex == nullptr || locking_functions == nullptr) return CKR_OK;
    return locking_functions->lock_mutex_fn(global_mutex);
}

void unlock_global() {
    if (global_mutex == nullptr || locking_functions == nullptr) return;
    locking_functions->unlock_mutex_fn(global_mutex);
}

void destroy_global_lock() {
    if (global_mutex == nullptr) return;
    CK_VOID_PTR old = global_mutex;
    // Cleared before the destroy callback runs; with no table the mutex is only forgotten.
    global_mutex = nullptr;
    if (locking_functions != nullptr) {
        locking_functions->destroy_mutex_fn(old);
        locking_functions = nullptr;
    }
}

void set_aside_global_lock() {
    if (global_mutex != nullptr) set_aside_mutex = global_mutex;
    global_mutex = nullptr;
    locking_functions = nullptr;
}

}  // namespace kr
