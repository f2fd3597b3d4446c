#pragma once
// The five operation-start entries of the driver table: each turns a
// mechanism (and, except for digests, a key on the token) into an operation
// record that the caller owns. On any result other than CKR_OK *out is not
// written and nothing stays allocated.
#include "common/pkcs11_types.h"
#include "operation_record.h"

namespace kr {

class token_link;

CK_RV driver_digest_init(token_link* link, CK_MECHANISM* mechanism, operation_record** out);
CK_RV driver_encrypt_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          operation_record** out);
CK_RV driver_decrypt_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                          operation_record** out);
CK_RV driver_sign_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                       operation_record** out);
CK_RV driver_verify_init(token_link* link, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                         operation_record** out);

}  // namespace kr
