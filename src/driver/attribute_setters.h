#pragma once
// The attribute setters of C_SetAttributeValue: each collects the change one
// template entry asks for into an attribute_change_set, by object kind, and
// passes the types it does not name to the storage setter.
#include <cstdint>

#include "common/pkcs11_types.h"
#include "token/object_record.h"

namespace kr {

using attribute_setter = CK_RV (*)(attribute_change_set* changes, const CK_ATTRIBUTE* attribute);

// Each answers CKR_ACTION_PROHIBITED for an attribute that may not change,
// CKR_TEMPLATE_INCONSISTENT for a value of the wrong form, and
// CKR_ATTRIBUTE_TYPE_INVALID for a type that no setter of its chain changes.
CK_RV set_storage_attribute(attribute_change_set* changes, const CK_ATTRIBUTE* attribute);
CK_RV set_public_key_attribute(attribute_change_set* changes, const CK_ATTRIBUTE* attribute);
CK_RV set_private_key_attribute(attribute_change_set* changes, const CK_ATTRIBUTE* attribute);
CK_RV set_certificate_attribute(attribute_change_set* changes, const CK_ATTRIBUTE* attribute);

attribute_setter choose_attribute_setter(std::uint8_t kind);

// Changes the token refuses to make through the module: clearing the private
// or sensitive bit, or setting a usage bit.
bool change_set_is_prohibited(const attribute_change_set& changes);

}  // namespace kr
