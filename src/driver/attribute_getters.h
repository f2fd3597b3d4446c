#pragma once
// The attribute getters: how each template entry of C_GetAttributeValue is
// answered from an object record read back from the token. A getter answers
// the attribute types it knows and passes the others to the next getter of
// its chain; the storage getter, at the end of every chain, refuses the rest
// with CKR_ATTRIBUTE_TYPE_INVALID.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pkcs11_types.h"
#include "token/object_record.h"

namespace kr {

using attribute_getter = CK_RV (*)(const object_record& record, CK_ATTRIBUTE* attribute);

CK_RV get_storage_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_certificate_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_public_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_private_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_rsa_public_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_ec_public_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_rsa_private_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);
CK_RV get_ec_private_key_attribute(const object_record& record, CK_ATTRIBUTE* attribute);

// The getter for a record: by kind, and for keys by the first key-type item
// when it is visible, one byte long and names RSA or EC.
attribute_getter choose_attribute_getter(const object_record& record);

// Runs the getter over every entry, also after failures, and reports the
// first failure of the highest rank (see ranked_result).
CK_RV apply_attribute_getter(attribute_getter getter, const object_record& record,
                             CK_ATTRIBUTE* attributes, CK_ULONG attribute_count);

// Answers the first item with the tag; a missing, hidden or empty one gives
// length 0 and CKR_OK.
CK_RV copy_item_attribute(const object_record& record, CK_ATTRIBUTE* attribute, std::uint8_t tag);

// The item tags that answering these attributes may look at, whatever the
// object's kind, the key type (which chooses the getter) first: a record
// read with only these items answers the template as the whole record does.
std::vector<std::uint8_t> items_needed(const CK_ATTRIBUTE* attributes, CK_ULONG attribute_count);

// Whether some getter for objects of that kind answers the type, whatever
// the key type: what "the object has this attribute" means when a change is
// refused.
bool object_kind_has_attribute(std::uint8_t kind, CK_ATTRIBUTE_TYPE type);

// First item with the tag, or NULL.
const object_item* find_item(const object_record& record, std::uint8_t tag);

}  // namespace kr
