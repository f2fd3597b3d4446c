#pragma once
// Driver entries 26 to 28: the data steps of a digest.
#include "common/pkcs11_types.h"

namespace kr {

class token_link;
struct operation_record;

CK_RV driver_digest(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                    CK_BYTE* digest, CK_ULONG* digest_len);  // 26
CK_RV driver_digest_update(token_link* link, operation_record* op, CK_BYTE* part,
                           CK_ULONG part_len);  // 27
CK_RV driver_digest_final(token_link* link, operation_record* op, CK_BYTE* digest,
                          CK_ULONG* digest_len);  // 28

}  // namespace kr
