#pragma once
// Driver entries 5 to 7: the mechanism list and information, answered from
// mechanism_table without asking the token.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;

CK_RV driver_mechanism_count(token_link* link, CK_ULONG* mechanism_total);  // 5
CK_RV driver_get_mechanism_list(token_link* link, CK_MECHANISM_TYPE* list,
                                CK_ULONG* capacity);  // 6
CK_RV driver_get_mechanism_info(token_link* link, CK_MECHANISM_TYPE type,
                                CK_MECHANISM_INFO* info);  // 7

}  // namespace kr
