/*
 * Checks the per-kind attribute setters, which turn one template attribute into part of an
 * attribute_change_set: a tagged item, a bit in set_bits or clear_bits, or a refusal code.
 * choose_attribute_setter picks the setter from an object kind. The kind-specific setters pass
 * some attributes on to the storage setter. change_set_is_prohibited then judges the collected
 * bits as a whole, so a setter accepting a flag does not mean the change may be sent.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/attribute_setters.h"

namespace kr {
namespace {

// Lasting storage for the boolean values, since an attribute only points at its value.
CK_BBOOL yes = CK_TRUE;
CK_BBOOL no = CK_FALSE;

// Builds a one-byte attribute whose value pointer aims at v, so v must outlive the attribute.
CK_ATTRIBUTE boolean(CK_ATTRIBUTE_TYPE type, CK_BBOOL& v) { return {type, &v, 1}; }

TEST(SetterChoice, ByKind) {
    EXPECT_EQ(choose_attribute_setter(1), set_certificate_attribute);
    EXPECT_EQ(choose_attribute_setter(2), set_public_key_attribute);
    EXPECT_EQ(choose_attribute_setter(3), set_private_key_attribute);
    // Any kind other than 1, 2 or 3, here 0 and 9, falls back to the storage setter.
    EXPECT_EQ(choose_attribute_setter(0), set_storage_attribute);
    EXPECT_EQ(choose_attribute_setter(9), set_storage_attribute);
}

TEST(Setters, RefusedAttributesWhateverTheirValue) {
    struct {
        attribute_setter setter;
        CK_ATTRIBUTE_TYPE type;
    } cases[] = {
        {set_storage_attribute, CKA_TOKEN},
        {set_storage_attribute, CKA_PRIVATE},
        {set_storage_attribute, CKA_COPYABLE},
        {set_public_key_attribute, CKA_CLASS},
        {set_public_key_attribute, CKA_WRAP},
        {set_public_key_attribute, CKA_LOCAL},
        {set_private_key_attribute, CKA_EXTRACTABLE},
        {set_private_key_attribute, CKA_UNWRAP},
        {set_private_key_attribute, CKA_ALWAYS_AUTHENTICATE},
        {set_certificate_attribute, CKA_CERTIFICATE_TYPE},
        {set_certificate_attribute, CKA_TRUSTED},
        {set_private_key_attribute, CKA_PRIVATE},  // through the storage setter
    };
    // Three bytes is not a valid boolean, so a refusal here shows the type alone decides it,
    // whatever the value.
    std::uint8_t three[3] = {1, 2, 3};
    for (const auto& c : cases) {
        attribute_change_set changes;
        CK_ATTRIBUTE odd{c.type, three, 3};
        EXPECT_EQ(c.setter(&changes, &odd), CKR_ACTION_PROHIBITED) << std::hex << c.type;
        // A refused attribute leaves the change set untouched: no item and no bit in either word.
        EXPECT_TRUE(changes.items.empty());
        EXPECT_EQ(changes.set_bits | changes.clear_bits, 0);
    }
}

TEST(Setters, BooleansSetOrClearTheirRecordBit) {
    struct {
        attribute_setter setter;
        CK_ATTRIBUTE_TYPE type;
        record_flags bit;
    } cases[] = {
        {set_storage_attribute, CKA_MODIFIABLE, 0x4},
        {set_storage_attribute, CKA_DESTROYABLE, 0x10},
        {set_public_key_attribute, CKA_ENCRYPT, 0x100},
        {set_public_key_attribute, CKA_VERIFY, 0x80},
        {set_private_key_attribute, CKA_SENSITIVE, 0x20},
        {set_private_key_attribute, CKA_DECRYPT, 0x200},
        {set_private_key_attribute, CKA_SIGN, 0x40},
        {set_certificate_attribute, CKA_DESTROYABLE, 0x10},
    };
    for (const auto& c : cases) {
        attribute_change_set changes;
        CK_ATTRIBUTE on = boolean(c.type, yes), off = boolean(c.type, no);
        CK_BBOOL other = 7;  // any non-zero byte means true
        CK_ATTRIBUTE also_on = boolean(c.type, other);
        ASSERT_EQ(c.setter(&changes, &on), CKR_OK);
        ASSERT_EQ(c.setter(&changes, &also_on), CKR_OK);
        ASSERT_EQ(c.setter(&changes, &off), CKR_OK);
        // Each word holds only this attribute's bit, so naming the same value twice adds nothing
        // else.
        EXPECT_EQ(changes.set_bits, c.bit);
        EXPECT_EQ(changes.clear_bits, c.bit);  // named twice with both values: in both words

        CK_BBOOL pair[2] = {1, 1};
        CK_ATTRIBUTE wide{c.type, pair, 2};
        // Any length other than one byte is refused, even for a known boolean.
        EXPECT_EQ(c.setter(&changes, &wide), CKR_TEMPLATE_INCONSISTENT);
        CK_ATTRIBUTE null_value{c.type, nullptr, 1};
        // A null value with the right length is refused too.
        EXPECT_EQ(c.setter(&changes, &null_value), CKR_TEMPLATE_INCONSISTENT);
    }
}

TEST(Setters, ItemsInTemplateOrder) {
    std::uint8_t der[3] = {0x30, 1, 0};
    std::uint8_t id[2] = {9, 9};
    CK_ATTRIBUTE value{CKA_VALUE, der, 3}, empty_label{CKA_LABEL, nullptr, 0}, ident{CKA_ID, id, 2},
        issuer{CKA_ISSUER, id, 1}, serial{CKA_SERIAL_NUMBER, id, 2}, subject{CKA_SUBJECT, id, 1};
    attribute_change_set changes;
    // ident appears twice, and both occurrences become separate items rather than being merged.
    for (CK_ATTRIBUTE* a : {&value, &empty_label, &ident, &issuer, &serial, &subject, &ident})
        ASSERT_EQ(set_certificate_attribute(&changes, a), CKR_OK);
    ASSERT_EQ(changes.items.size(), 7u);
    // Expected tags follow the template: value 1, label 0, id 2, issuer 5, serial 6, subject 4,
    // then id 2 again.
    const std::uint8_t tags[] = {1, 0, 2, 5, 6, 4, 2};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(changes.items[i].tag, tags[i]);
    // The item points at the caller's buffer, so the template data must outlive the change set.
    EXPECT_EQ(changes.items[0].data, der);
    EXPECT_EQ(changes.items[1].length, 0u);
    EXPECT_EQ(changes.items[1].data, nullptr);

    // Unlike the empty label, a null pointer with length 4 is inconsistent, and the public key
    // setter refuses it the same way.
    CK_ATTRIBUTE broken{CKA_LABEL, nullptr, 4};
    EXPECT_EQ(set_public_key_attribute(&changes, &broken), CKR_TEMPLATE_INCONSISTENT);
}

TEST(Setters, TypesNoSetterChangesAreReported) {
    std::uint8_t byte = 1;
    struct {
        attribute_setter setter;
        CK_ATTRIBUTE_TYPE type;
    } cases[] = {
        {set_public_key_attribute, CKA_MODULUS},    {set_private_key_attribute, CKA_VALUE},
        {set_private_key_attribute, CKA_KEY_TYPE},  {set_storage_attribute, CKA_CLASS},
        {set_certificate_attribute, CKA_SENSITIVE},
    };
    for (const auto& c : cases) {
        attribute_change_set changes;
        CK_ATTRIBUTE a{c.type, &byte, 1};
        // An attribute a setter neither handles nor passes on, such as key material or another
        // kind's flag, is reported as type invalid and adds no item.
        EXPECT_EQ(c.setter(&changes, &a), CKR_ATTRIBUTE_TYPE_INVALID) << std::hex << c.type;
        EXPECT_TRUE(changes.items.empty());
    }
}

TEST(ChangeSets, OnlyLoweringChangesMayBeSent) {
    struct {
        record_flags set, clear;
        bool prohibited;
    } cases[] = {
        {0x20, 0, false}, {0, 0x20, true},  {0, 0x2, true},    {0x40, 0, true},     {0x80, 0, true},
        {0x100, 0, true}, {0x200, 0, true}, {0, 0x3C0, false}, {0x14, 0x14, false},
    };
    // Setting sensitive (0x20) or clearing sign, verify, encrypt and decrypt together (0x3C0) is
    // allowed. Clearing sensitive, setting any single usage bit, or clearing 0x2 is prohibited.
    // 0x4 and 0x10 may sit in both words at once.
    for (const auto& c : cases) {
        attribute_change_set changes;
        changes.set_bits = c.set;
        changes.clear_bits = c.clear;
        EXPECT_EQ(change_set_is_prohibited(changes), c.prohibited)
            << std::hex << c.set << " " << c.clear;
    }
}

}  // namespace
}  // namespace kr
