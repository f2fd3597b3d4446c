/*
 * Fills single C_GetAttributeValue entries by kind of value, every kind going through
 * answer_bytes, and ranks entry results so that a whole template reports one result.
 */
#include "attribute_value.h"

#include <cstring>

namespace kr {

namespace {

// The higher rank wins in ranked_result; every code not listed here, such as CKR_ARGUMENTS_BAD,
// ranks 4.
int rank_of(CK_RV rv) {
    switch (rv) {
        case CKR_OK: return 0;
        case CKR_BUFFER_TOO_SMALL: return 1;
        case CKR_ATTRIBUTE_TYPE_INVALID: return 2;
        case CKR_ATTRIBUTE_SENSITIVE: return 3;
        default: return 4;
    }
}

}  // namespace

CK_RV answer_bytes(CK_ATTRIBUTE* attribute, const std::uint8_t* data, std::size_t length) {
    if (attribute->pValue == nullptr) {
        attribute->ulValueLen = length;
        return CKR_OK;
    }
    if (attribute->ulValueLen < length) return CKR_BUFFER_TOO_SMALL;
    if (length != 0) std::memcpy(attribute->pValue, data, length);
    attribute->ulValueLen = length;
    return CKR_OK;
}

CK_RV answer_bool(CK_ATTRIBUTE* attribute, bool flag) {
    const CK_BBOOL byte = flag ? CK_TRUE : CK_FALSE;
    return answer_bytes(attribute, &byte, sizeof byte);
}

CK_RV answer_ulong(CK_ATTRIBUTE* attribute, CK_ULONG number) {
    // The number is copied as sizeof(CK_ULONG) bytes in host byte order.
    return answer_bytes(attribute, reinterpret_cast<const std::uint8_t*>(&number), sizeof number);
}

CK_RV answer_empty(CK_ATTRIBUTE* attribute) {
    attribute->ulValueLen = 0;
    return CKR_OK;
}

CK_RV answer_refused(CK_ATTRIBUTE* attribute, CK_RV refusal) {
    attribute->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return refusal;
}

CK_RV ranked_result(CK_RV so_far, CK_RV next) {
    // The strict comparison keeps the earlier result on a tie: CKR_BUFFER_TOO_SMALL followed by
    // CKR_ATTRIBUTE_SENSITIVE gives CKR_ATTRIBUTE_SENSITIVE, while two different failures of rank
    // 4 keep the first.
    return rank_of(next) > rank_of(so_far) ? next : so_far;
}

}  // namespace kr
