#pragma once
// How one C_GetAttributeValue template entry is answered, by kind of value.
// Each function fills the entry in place: a NULL pValue asks for the length;
// a buffer that is too small gives CKR_BUFFER_TOO_SMALL with ulValueLen left
// as the application gave it; nothing is ever written past ulValueLen bytes.
#include <cstddef>
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

CK_RV answer_bool(CK_ATTRIBUTE* attribute, bool flag);
CK_RV answer_ulong(CK_ATTRIBUTE* attribute, CK_ULONG number);
// data may be NULL when length is 0.
CK_RV answer_bytes(CK_ATTRIBUTE* attribute, const std::uint8_t* data, std::size_t length);
// Length 0 and CKR_OK, whatever the buffer.
CK_RV answer_empty(CK_ATTRIBUTE* attribute);
// Length CK_UNAVAILABLE_INFORMATION and the given refusal
// (CKR_ATTRIBUTE_SENSITIVE or CKR_ATTRIBUTE_TYPE_INVALID).
CK_RV answer_refused(CK_ATTRIBUTE* attribute, CK_RV refusal);

// Which of two entry results a whole template reports: CKR_BUFFER_TOO_SMALL
// ranks lowest, then CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE, and
// any other failure highest; the first result of the highest rank wins.
CK_RV ranked_result(CK_RV so_far, CK_RV next);

}  // namespace kr
