/*
 * Declares one create entry per template class, each writing the new object's handle, and the
 * destroy entry that takes such a handle back.
 */
#pragma once
// Driver entries 19, 46 to 49 and 20: creating token objects from the core's
// parsed templates, and destroying them.
#include "common/object_templates.h"
#include "common/pkcs11_types.h"

namespace kr {

// Only forward-declared: the entries take the link by pointer, and a NULL link gives
// CKR_TOKEN_NOT_PRESENT.
class token_link;

// On success *out holds the token's identifier plus one; on any failure *out is left as it was.
CK_RV driver_create_certificate(token_link* link, certificate_template* tmpl,
                                CK_OBJECT_HANDLE* out);                  // 19
CK_RV driver_destroy_object(token_link* link, CK_OBJECT_HANDLE object);  // 20
CK_RV driver_create_rsa_public_key(token_link* link, rsa_public_key_template* tmpl,
                                   CK_OBJECT_HANDLE* out);  // 46
CK_RV driver_create_rsa_private_key(token_link* link, rsa_private_key_template* tmpl,
                                    CK_OBJECT_HANDLE* out);  // 47
CK_RV driver_create_ec_public_key(token_link* link, ec_public_key_template* tmpl,
                                  CK_OBJECT_HANDLE* out);  // 48
CK_RV driver_create_ec_private_key(token_link* link, ec_private_key_template* tmpl,
                                   CK_OBJECT_HANDLE* out);  // 49

}  // namespace kr
