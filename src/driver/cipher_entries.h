#pragma once
// Driver entries 30 to 32 and 34 to 36: encryption and decryption, which are
// single-part (their update and final steps check their arguments and fail).
#include "common/pkcs11_types.h"

namespace kr {

class token_link;
struct operation_record;

CK_RV driver_encrypt(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                     CK_BYTE* out, CK_ULONG* out_len);  // 30
CK_RV driver_encrypt_update(token_link* link, operation_record* op, CK_BYTE* part,
                            CK_ULONG part_len, CK_BYTE* out, CK_ULONG* out_len);  // 31
CK_RV driver_encrypt_final(token_link* link, operation_record* op, CK_BYTE* out,
                           CK_ULONG* out_len);  // 32
CK_RV driver_decrypt(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                     CK_BYTE* out, CK_ULONG* out_len);  // 34
CK_RV driver_decrypt_update(token_link* link, operation_record* op, CK_BYTE* part,
                            CK_ULONG part_len, CK_BYTE* out, CK_ULONG* out_len);  // 35
CK_RV driver_decrypt_final(token_link* link, operation_record* op, CK_BYTE* out,
                           CK_ULONG* out_len);  // 36

}  // namespace kr
