#pragma once
// Driver entries 4, 8 and 9: token information, and opening and closing a
// token (its token_link).
#include "common/pkcs11_types.h"
#include "usb/usb_open_result.h"

namespace kr {

class token_link;

// Vendor-defined results of a USB open that the operating system refused.
inline constexpr CK_RV rv_device_access_denied = CKR_VENDOR_DEFINED + 1;  // 0x80000001
inline constexpr CK_RV rv_device_busy = CKR_VENDOR_DEFINED + 2;           // 0x80000002

// The result of a failed USB open; CKR_OK for an opened device.
CK_RV open_result_to_rv(usb_open_result result);

CK_RV driver_get_token_info(token_link* link, CK_TOKEN_INFO* info);  // 4
CK_RV driver_open_token(CK_ULONG device_index, token_link** out);    // 8
void driver_close_token(token_link* link);                           // 9

}  // namespace kr
