#pragma once
// Turns the core's parsed creation templates into the object record the
// create-object command sends: argument checks, value rules and the items in
// sending order.
#include "common/object_templates.h"
#include "token/object_record.h"

namespace kr {

// Argument checks of a create entry, made before anything else: a NULL
// template, or a required value that is empty or has no bytes, gives
// CKR_ARGUMENTS_BAD.
CK_RV check_template_arguments(const certificate_template* tmpl);
CK_RV check_template_arguments(const rsa_public_key_template* tmpl);
CK_RV check_template_arguments(const rsa_private_key_template* tmpl);
CK_RV check_template_arguments(const ec_public_key_template* tmpl);
CK_RV check_template_arguments(const ec_private_key_template* tmpl);

// Value rules, made once the token is known to be usable: the RSA modulus
// length and the form of the EC point. CKR_OK where a class has none.
CK_RV check_template_values(const certificate_template& tmpl);
CK_RV check_template_values(const rsa_public_key_template& tmpl);
CK_RV check_template_values(const rsa_private_key_template& tmpl);
CK_RV check_template_values(const ec_public_key_template& tmpl);
CK_RV check_template_values(const ec_private_key_template& tmpl);

// Fills out (kind, flags and every item, empty ones included) from a template
// whose arguments and values have passed the checks above. The views point
// into the template and into static storage.
void build_record_view(const certificate_template& tmpl, object_record_view& out);
void build_record_view(const rsa_public_key_template& tmpl, object_record_view& out);
void build_record_view(const rsa_private_key_template& tmpl, object_record_view& out);
void build_record_view(const ec_public_key_template& tmpl, object_record_view& out);
void build_record_view(const ec_private_key_template& tmpl, object_record_view& out);

// 1024 to 4096 significant bits (128 to 512 bytes after the leading zero
// bytes); otherwise CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV check_rsa_modulus(byte_view modulus);

// CKA_EC_POINT must be exactly one DER OCTET STRING: short-form tag 04, a
// definite length in its minimal form (short below 128, else the fewest
// length bytes) that ends at the end of the value, and non-empty content.
// Anything else (a bare point, trailing bytes, an indefinite or padded
// length) gives CKR_PUBLIC_KEY_INVALID. content receives the string's content.
CK_RV ec_point_content(byte_view point, byte_view* content);

}  // namespace kr
