#pragma once
// C_Initialize arguments for the two ways an application can ask for
// locking: the operating system's, or its own callbacks (here over
// std::mutex, one object per mutex the module creates).
#include <mutex>

#include "common/pkcs11_types.h"

namespace kr::test_support {

inline CK_RV application_create_mutex(CK_VOID_PTR_PTR m) {
    *m = new std::mutex;
    return CKR_OK;
}
inline CK_RV application_destroy_mutex(CK_VOID_PTR m) {
    delete static_cast<std::mutex*>(m);
    return CKR_OK;
}
inline CK_RV application_lock_mutex(CK_VOID_PTR m) {
    static_cast<std::mutex*>(m)->lock();
    return CKR_OK;
}
inline CK_RV application_unlock_mutex(CK_VOID_PTR m) {
    static_cast<std::mutex*>(m)->unlock();
    return CKR_OK;
}

inline CK_C_INITIALIZE_ARGS locking_args(bool os_locking) {
    CK_C_INITIALIZE_ARGS args{};
    if (os_locking) {
        args.flags = CKF_OS_LOCKING_OK;
    } else {
        args.CreateMutex = application_create_mutex;
        args.DestroyMutex = application_destroy_mutex;
        args.LockMutex = application_lock_mutex;
        args.UnlockMutex = application_unlock_mutex;
    }
    return args;
}

}  // namespace kr::test_support
