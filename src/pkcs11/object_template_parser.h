#pragma once
// Turns a C_CreateObject template into the object_template of its class.
#include "common/object_templates.h"
#include "common/pkcs11_types.h"

namespace kr {

// What the first scan of a creation template learns; absent values are
// reported through the has_ flags.
struct creation_header {
    bool has_class = false;
    CK_OBJECT_CLASS object_class = 0;
    bool has_key_type = false;
    CK_KEY_TYPE key_type = 0;
    bool token = false;
    bool private_ = false;
    bool trusted = false;
};

// Checks the lengths of CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE and
// CKA_TRUSTED and notes their values (the last occurrence counts).
CK_RV scan_creation_header(const CK_ATTRIBUTE* tmpl, CK_ULONG n, creation_header& out);

// Apply the boolean attributes of the key's side to flags; on error flags is
// left unchanged.
CK_RV parse_public_key_flags(const CK_ATTRIBUTE* tmpl, CK_ULONG n, object_flags& flags);
CK_RV parse_private_key_flags(const CK_ATTRIBUTE* tmpl, CK_ULONG n, object_flags& flags);

// Each builds the whole template of its class (flags, views, required
// attributes) and answers the first fault.
CK_RV build_certificate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n, certificate_template& out);
CK_RV build_rsa_public_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                    rsa_public_key_template& out);
CK_RV build_ec_public_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                   ec_public_key_template& out);
CK_RV build_rsa_private_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                     rsa_private_key_template& out);
CK_RV build_ec_private_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                    ec_private_key_template& out);

}  // namespace kr
