/*
 * Turns C_SetAttributeValue template entries into an attribute_change_set through rule tables:
 * each object kind has a setter_table whose rules name an attribute type and what a change to it
 * does, and whose fallback points to the storage table. apply_setter searches the kind's table,
 * then the fallback, and the first rule with a matching type decides; a type found in neither is
 * CKR_ATTRIBUTE_TYPE_INVALID. change_set_is_prohibited checks the collected bits afterwards, so a
 * flag rule may accept a value that the whole change set is still refused for.
 */
#include "attribute_setters.h"

#include <array>
#include <span>

namespace kr {

namespace {

enum class change : std::uint8_t {
    refused,  // CKR_ACTION_PROHIBITED whatever the value
    item,     // replaces the item with tag arg
    flag,     // CK_BBOOL that sets or clears the record bit arg
};

struct setter_rule {
    CK_ATTRIBUTE_TYPE type;
    change action;
    // Holds an item_tag for item rules or a record_flag bit for flag rules, and stays 0 for
    // refused rules; it is 16 bits wide but narrowed to 8 bits when used as an item tag.
    std::uint16_t arg = 0;
};

struct setter_table {
    std::span<const setter_rule> rules;
    // The table searched next when no rule here names the type; NULL ends the chain.
    const setter_table* fallback;
};

constexpr std::array<setter_rule, 6> storage_rules{{
    {CKA_TOKEN, change::refused},
    {CKA_PRIVATE, change::refused},
    {CKA_COPYABLE, change::refused},
    {CKA_LABEL, change::item, item_tag::label},
    {CKA_MODIFIABLE, change::flag, record_flag::modifiable},
    {CKA_DESTROYABLE, change::flag, record_flag::destroyable},
}};

// Kind tables are searched before storage_rules, so a type listed in both would be decided here;
// CKA_LABEL, CKA_MODIFIABLE and the other storage types reach storage_rules only because no kind
// table lists them.
constexpr std::array<setter_rule, 13> public_key_rules{{
    {CKA_CLASS, change::refused},
    {CKA_TRUSTED, change::refused},
    {CKA_WRAP, change::refused},
    {CKA_VERIFY_RECOVER, change::refused},
    {CKA_DERIVE, change::refused},
    {CKA_START_DATE, change::refused},
    {CKA_END_DATE, change::refused},
    {CKA_PUBLIC_KEY_INFO, change::refused},
    {CKA_LOCAL, change::refused},
    {CKA_SUBJECT, change::item, item_tag::subject},
    {CKA_ID, change::item, item_tag::id},
    {CKA_ENCRYPT, change::flag, record_flag::encrypt},
    {CKA_VERIFY, change::flag, record_flag::verify},
}};

constexpr std::array<setter_rule, 17> private_key_rules{{
    {CKA_CLASS, change::refused},
    {CKA_UNWRAP, change::refused},
    {CKA_SIGN_RECOVER, change::refused},
    {CKA_DERIVE, change::refused},
    {CKA_START_DATE, change::refused},
    {CKA_END_DATE, change::refused},
    {CKA_PUBLIC_KEY_INFO, change::refused},
    {CKA_EXTRACTABLE, change::refused},
    {CKA_LOCAL, change::refused},
    {CKA_ALWAYS_SENSITIVE, change::refused},
    {CKA_ALWAYS_AUTHENTICATE, change::refused},
    {CKA_WRAP_WITH_TRUSTED, change::refused},
    {CKA_SUBJECT, change::item, item_tag::subject},
    {CKA_ID, change::item, item_tag::id},
    {CKA_SENSITIVE, change::flag, record_flag::sensitive},
    {CKA_DECRYPT, change::flag, record_flag::decrypt},
    {CKA_SIGN, change::flag, record_flag::sign},
}};

constexpr std::array<setter_rule, 9> certificate_rules{{
    {CKA_CLASS, change::refused},
    {CKA_CERTIFICATE_TYPE, change::refused},
    {CKA_TRUSTED, change::refused},
    {CKA_CERTIFICATE_CATEGORY, change::refused},
    {CKA_VALUE, change::item, item_tag::object_value},
    {CKA_ISSUER, change::item, item_tag::issuer},
    {CKA_SERIAL_NUMBER, change::item, item_tag::serial},
    {CKA_SUBJECT, change::item, item_tag::subject},
    {CKA_ID, change::item, item_tag::id},
}};

// Every kind table falls back to storage_setter, which ends the chain; a kind without its own
// table uses storage_setter alone.
constexpr setter_table storage_setter{storage_rules, nullptr};
constexpr setter_table public_key_setter{public_key_rules, &storage_setter};
constexpr setter_table private_key_setter{private_key_rules, &storage_setter};
constexpr setter_table certificate_setter{certificate_rules, &storage_setter};

CK_RV change_flag(attribute_change_set& changes, const CK_ATTRIBUTE& attribute, record_flags bit) {
    // Only a one-byte CK_BBOOL value is accepted, and any nonzero byte counts as true: {CKA_SIGN,
    // 0x01} adds sign to set_bits, while {CKA_SIGN, 0x00} adds it to clear_bits.
    if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_BBOOL))
        return CKR_TEMPLATE_INCONSISTENT;
    record_flags& word =
        *static_cast<const CK_BBOOL*>(attribute.pValue) ? changes.set_bits : changes.clear_bits;
    word = static_cast<record_flags>(word | bit);
    return CKR_OK;
}

CK_RV apply_setter(const setter_table& table, attribute_change_set* changes,
                   const CK_ATTRIBUTE* attribute) {
    for (const setter_table* t = &table; t != nullptr; t = t->fallback) {
        for (const setter_rule& rule : t->rules) {
            if (rule.type != attribute->type) continue;
            switch (rule.action) {
                case change::refused: return CKR_ACTION_PROHIBITED;
                case change::item:
                    // The entry goes to add_item with the narrowed tag, and add_item's result
                    // becomes this entry's result.
                    return changes->add_item(attribute, static_cast<std::uint8_t>(rule.arg));
                case change::flag: return change_flag(*changes, *attribute, rule.arg);
            }
        }
    }
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

// Used by change_set_is_prohibited on the whole change set: clearing sensitive is refused while
// setting it passes, and clearing a usage bit such as sign passes while setting it is refused.
constexpr record_flags must_not_clear = record_flag::private_ | record_flag::sensitive;
constexpr record_flags must_not_set =
    record_flag::sign | record_flag::verify | record_flag::encrypt | record_flag::decrypt;

}  // namespace

CK_RV set_storage_attribute(attribute_change_set* c, const CK_ATTRIBUTE* a) {
    return apply_setter(storage_setter, c, a);
}
CK_RV set_public_key_attribute(attribute_change_set* c, const CK_ATTRIBUTE* a) {
    return apply_setter(public_key_setter, c, a);
}
CK_RV set_private_key_attribute(attribute_change_set* c, const CK_ATTRIBUTE* a) {
    return apply_setter(private_key_setter, c, a);
}
CK_RV set_certificate_attribute(attribute_change_set* c, const CK_ATTRIBUTE* a) {
    return apply_setter(certificate_setter, c, a);
}

attribute_setter choose_attribute_setter(std::uint8_t kind) {
    struct kind_setter {
        std::uint8_t kind;
        attribute_setter setter;
    };
    // Any kind byte not listed here, known or unknown, gets set_storage_attribute, which accepts
    // only the storage types.
    static constexpr std::array<kind_setter, 3> setters{{
        {object_kind::public_key, set_public_key_attribute},
        {object_kind::private_key, set_private_key_attribute},
        {object_kind::certificate, set_certificate_attribute},
    }};
    for (const kind_setter& entry : setters)
        if (entry.kind == kind) return entry.setter;
    return set_storage_attribute;
}

bool change_set_is_prohibited(const attribute_change_set& changes) {
    // Example: {CKA_SENSITIVE, FALSE} on a private key puts sensitive in clear_bits and makes this
    // true; {CKA_DECRYPT, FALSE} puts decrypt in clear_bits and leaves it false.
    return (changes.clear_bits & must_not_clear) != 0 || (changes.set_bits & must_not_set) != 0;
}

}  // namespace kr
