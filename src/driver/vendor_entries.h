#pragma once
// Driver entries 50 and 51: C_VendorQuery and C_VendorRequest.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

// Only a 6-bit command code fits the frame header; a larger value would
// reach the token as another command, so it is refused.
inline constexpr CK_ULONG max_vendor_command = 63;
inline constexpr CK_ULONG max_vendor_selector = 0xFFFFFFFF;

CK_RV driver_vendor_query(token_link* link, CK_ULONG selector, CK_BYTE* data,
                          CK_ULONG* data_len);  // 50
CK_RV driver_vendor_request(token_link* link, CK_ULONG command, CK_BYTE* data,
                            CK_ULONG data_len);  // 51

}  // namespace kr
