/*
 * Declares the one-shot, update and final entries for signing and verifying, each working on a
 * token link and an operation record. Only the sign entries take signature_len by pointer, since
 * they report the length they produce; the verify entries take it by value as an input.
 */
#pragma once
// Driver entries 38 to 40 and 42 to 44: the data steps of signing and
// verifying.
#include "common/pkcs11_types.h"

namespace kr {

// Forward declarations keep this header free of the link and operation headers.
class token_link;
struct operation_record;

CK_RV driver_sign(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                  CK_BYTE* signature, CK_ULONG* signature_len);  // 38
CK_RV driver_sign_update(token_link* link, operation_record* op, CK_BYTE* part,
                         CK_ULONG part_len);  // 39
CK_RV driver_sign_final(token_link* link, operation_record* op, CK_BYTE* signature,
                        CK_ULONG* signature_len);  // 40
CK_RV driver_verify(token_link* link, operation_record* op, CK_BYTE* data, CK_ULONG data_len,
                    CK_BYTE* signature, CK_ULONG signature_len);  // 42
CK_RV driver_verify_update(token_link* link, operation_record* op, CK_BYTE* part,
                           CK_ULONG part_len);  // 43
CK_RV driver_verify_final(token_link* link, operation_record* op, CK_BYTE* signature,
                          CK_ULONG signature_len);  // 44

}  // namespace kr
