#pragma once
// Driver entry 22: C_SetAttributeValue on a token object.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

CK_RV driver_set_attribute_value(token_link* link, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE* attributes, CK_ULONG attribute_count);  // 22

}  // namespace kr
