#pragma once
// Driver entries 21, 23 and 24: attribute reading, object listing and the
// object flag read.
#include <vector>

#include "common/pkcs11_types.h"

namespace kr {

class token_link;

CK_RV driver_get_attribute_value(token_link* link, CK_OBJECT_HANDLE object,
                                 CK_ATTRIBUTE* attributes, CK_ULONG attribute_count);  // 21
CK_RV driver_list_objects(token_link* link, std::vector<CK_OBJECT_HANDLE>* out,
                          int want_hw_feature);  // 23
CK_RV driver_get_object_flags(token_link* link, CK_OBJECT_HANDLE object,
                              unsigned long long* flags);  // 24

}  // namespace kr
