#pragma once
// Driver entries 17 and 18: the token's own session, open while at least one
// PKCS#11 session on the token is.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

// A failed device or link is CKR_DEVICE_ERROR; every other failure,
// exceptions included, is CKR_TOKEN_NOT_PRESENT.
CK_RV driver_open_device_session(token_link* link);  // 17
// Failures are ignored: the session counts as closed afterwards.
void driver_close_device_session(token_link* link);  // 18

}  // namespace kr
