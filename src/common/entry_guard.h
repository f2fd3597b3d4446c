#pragma once
// No exception may leave a driver entry: each entry runs its body through
// guarded(), which turns allocation failure into CKR_HOST_MEMORY and any
// other exception into the code the entry names.
#include <new>
#include <utility>

#include "common/pkcs11_types.h"

namespace kr {

template <class Body>
CK_RV guarded(CK_RV on_other_exception, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return on_other_exception;
    }
}

}  // namespace kr
