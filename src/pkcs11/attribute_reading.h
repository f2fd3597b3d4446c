#pragma once
// Reading single values out of an application's attribute template. The
// application's pointers may be unaligned and may be NULL; a value is read
// only when its length is exactly right and its pointer is set.
#include <cstring>

#include "common/pkcs11_types.h"

namespace kr {

inline bool read_ulong_attribute(const CK_ATTRIBUTE& attr, CK_ULONG& out) {
    if (attr.ulValueLen != sizeof(CK_ULONG) || attr.pValue == nullptr) return false;
    std::memcpy(&out, attr.pValue, sizeof out);
    return true;
}

inline bool read_bool_attribute(const CK_ATTRIBUTE& attr, bool& out) {
    if (attr.ulValueLen != 1 || attr.pValue == nullptr) return false;
    out = *static_cast<const CK_BYTE*>(attr.pValue) != 0;
    return true;
}

}  // namespace kr
