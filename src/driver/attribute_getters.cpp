/*
 * Answers attribute queries against a stored object_record by table lookup. Each object kind and
 * key type has a getter_table of attribute_rules, chained by fallback to more general tables, for
 * example RSA private to private key to storage. A rule's source tells answer_rule how to produce
 * the value: from a record flag bit, a fixed number, a stored item, or a value computed from items
 * or the mechanism table. choose_attribute_getter picks the entry function from the record's kind
 * and key_type item, and apply_attribute_getter runs it over a whole template. items_needed tells
 * a caller which item tags a query will read.
 */
#include "attribute_getters.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <span>

#include "attribute_value.h"
#include "der_octet_string_writer.h"
#include "mechanisms/key_mechanism_rules.h"
#include "mechanisms/mechanism_table.h"
#include "mechanisms/rsa_modulus.h"

namespace kr {

namespace {

// How a rule's value is produced. The meaning of the rule's arg depends on this: a flag mask, a
// fixed number, an item tag, a token key type, or unused.
enum class source : std::uint8_t {
    record_bit,          // CK_BBOOL: the record flag bit in arg is set
    record_bit_clear,    // CK_BBOOL: the record flag bit in arg is clear
    always_false,        // CK_BBOOL false
    fixed_ulong,         // CK_ULONG arg
    item,                // the item with tag arg; hidden, missing or empty: empty
    guarded_item,        // as item, but a hidden item is refused as sensitive
    secret_item,         // as guarded_item, and refused while the record is sensitive
    empty,               // length 0
    modulus_bits,        // bit length of the modulus item
    allowed_mechanisms,  // the list for keys of token key type arg
    ec_point,            // the point item re-wrapped as a DER OCTET STRING
};

// arg defaults to 0, so rules whose source needs no argument leave it out.
struct attribute_rule {
    CK_ATTRIBUTE_TYPE type;
    source from;
    CK_ULONG arg = 0;
};

// The rules are searched before the fallback table, and a null fallback ends the chain.
struct getter_table {
    std::span<const attribute_rule> rules;
    const getter_table* fallback;
};

// --- CKA_ALLOWED_MECHANISMS: what the operation starts accept for the key ---

CK_RV answer_allowed_mechanisms(const object_record& record, CK_ATTRIBUTE* attribute,
                                CK_ULONG key_type) {
    // The table is walked twice, once to count and once to copy, with the same predicate both
    // times, so the reported length always matches what is written.
    constexpr std::size_t entry_size = sizeof(CK_MECHANISM_TYPE);
    // arg carries a token_key_type value; it is narrowed to one byte before rows are matched.
    const auto type = static_cast<std::uint8_t>(key_type);
    std::size_t total = 0;
    for (const mechanism_row& row : mechanism_table)
        if (mechanism_allowed_for_key(row, type, record.flags)) ++total;
    const std::size_t length = total * entry_size;
    // A null pValue asks only for the size. When no mechanism is allowed, the answer is length 0
    // even if a buffer was given.
    if (attribute->pValue == nullptr || length == 0) {
        attribute->ulValueLen = length;
        return CKR_OK;
    }
    // For example, three allowed mechanisms with an 8-byte CK_MECHANISM_TYPE need 24 bytes; a
    // ulValueLen of 16 returns CKR_BUFFER_TOO_SMALL and leaves ulValueLen at 16.
    if (attribute->ulValueLen < length) return CKR_BUFFER_TOO_SMALL;
    // The application's buffer need not be aligned for CK_MECHANISM_TYPE:
    // copy byte-wise instead of storing through a typed pointer.
    auto* out = static_cast<std::uint8_t*>(attribute->pValue);
    for (const mechanism_row& row : mechanism_table) {
        if (!mechanism_allowed_for_key(row, type, record.flags)) continue;
        std::memcpy(out, &row.type, entry_size);
        out += entry_size;
    }
    attribute->ulValueLen = length;
    return CKR_OK;
}

// --- the other computed values ---

CK_RV answer_modulus_bits(const object_record& record, CK_ATTRIBUTE* attribute) {
    const object_item* modulus = find_item(record, item_tag::modulus);
    // A missing modulus item answers 0 bits rather than an error.
    const std::size_t bits = modulus ? modulus_bit_length(modulus->data) : 0;
    return answer_ulong(attribute, bits);
}

CK_RV answer_ec_point(const object_record& record, CK_ATTRIBUTE* attribute) {
    const object_item* point = find_item(record, item_tag::ec_point);
    // A hidden, missing or empty point is answered empty, as copy_item_attribute does for plain
    // items.
    if (point == nullptr || point->hidden || point->data.empty()) return answer_empty(attribute);
    // The reported length is that of the wrapped form, not of the stored item. Under DER a 65-byte
    // point becomes 67 bytes: a tag, one length byte, then the content.
    const std::size_t length = der_octet_string_size(point->data.size());
    if (attribute->pValue == nullptr) {
        attribute->ulValueLen = length;
        return CKR_OK;
    }
    if (attribute->ulValueLen < length) return CKR_BUFFER_TOO_SMALL;
    write_der_octet_string(static_cast<std::uint8_t*>(attribute->pValue), point->data.data(),
                           point->data.size());
    attribute->ulValueLen = length;
    return CKR_OK;
}

CK_RV answer_guarded_item(const object_record& record, CK_ATTRIBUTE* attribute, std::uint8_t tag) {
    const object_item* item = find_item(record, tag);
    // Only a hidden item is refused. A missing item is not an error; copy_item_attribute answers
    // it as empty.
    if (item != nullptr && item->hidden) return answer_refused(attribute, CKR_ATTRIBUTE_SENSITIVE);
    return copy_item_attribute(record, attribute, tag);
}

CK_RV answer_rule(const attribute_rule& rule, const object_record& record,
                  CK_ATTRIBUTE* attribute) {
    // The tag is computed for every rule but used only by the item sources.
    const auto tag = static_cast<std::uint8_t>(rule.arg);
    switch (rule.from) {
        // record_bit tests arg as a mask against record.flags, and record_bit_clear inverts the
        // test; for example, CKA_TOKEN reads true when the session_object bit is clear.
        case source::record_bit: return answer_bool(attribute, (record.flags & rule.arg) != 0);
        case source::record_bit_clear:
            return answer_bool(attribute, (record.flags & rule.arg) == 0);
        case source::always_false: return answer_bool(attribute, false);
        case source::fixed_ulong: return answer_ulong(attribute, rule.arg);
        case source::item: return copy_item_attribute(record, attribute, tag);
        case source::guarded_item: return answer_guarded_item(record, attribute, tag);
        case source::secret_item:
            // The record-wide sensitive flag is checked first, so even a visible secret item is
            // refused while the record is sensitive.
            if (record.flags & record_flag::sensitive)
                return answer_refused(attribute, CKR_ATTRIBUTE_SENSITIVE);
            return answer_guarded_item(record, attribute, tag);
        case source::empty: return answer_empty(attribute);
        case source::modulus_bits: return answer_modulus_bits(record, attribute);
        case source::allowed_mechanisms:
            return answer_allowed_mechanisms(record, attribute, rule.arg);
        case source::ec_point: return answer_ec_point(record, attribute);
    }
    // Reached only if the rule holds a source value outside the enumerators handled above.
    return answer_refused(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
}

// --- the getter tables ---

constexpr std::array<attribute_rule, 6> storage_rules{{
    {CKA_TOKEN, source::record_bit_clear, record_flag::session_object},
    {CKA_PRIVATE, source::record_bit, record_flag::private_},
    {CKA_MODIFIABLE, source::record_bit, record_flag::modifiable},
    {CKA_DESTROYABLE, source::record_bit, record_flag::destroyable},
    {CKA_COPYABLE, source::always_false},
    {CKA_LABEL, source::item, item_tag::label},
}};

// These are certificate-specific answers. CKA_LABEL, CKA_PRIVATE and the other storage attributes
// are reached through the fallback to storage_getter.
constexpr std::array<attribute_rule, 12> certificate_rules{{
    {CKA_CLASS, source::fixed_ulong, CKO_CERTIFICATE},
    {CKA_CERTIFICATE_TYPE, source::fixed_ulong, CKC_X_509},
    {CKA_CERTIFICATE_CATEGORY, source::fixed_ulong, 0},
    {CKA_TRUSTED, source::always_false},
    {CKA_VALUE, source::item, item_tag::object_value},
    {CKA_ISSUER, source::item, item_tag::issuer},
    {CKA_SERIAL_NUMBER, source::item, item_tag::serial},
    {CKA_SUBJECT, source::item, item_tag::subject},
    {CKA_ID, source::item, item_tag::id},
    {CKA_START_DATE, source::empty},
    {CKA_END_DATE, source::empty},
    {CKA_PUBLIC_KEY_INFO, source::empty},
}};

// Keys are never generated on the token, so no mechanism generated them.
constexpr CK_ULONG no_key_gen_mechanism = CK_UNAVAILABLE_INFORMATION;

// Only CKA_ENCRYPT and CKA_VERIFY follow record bits; every other usage flag of a public key reads
// false.
constexpr std::array<attribute_rule, 14> public_key_rules{{
    {CKA_CLASS, source::fixed_ulong, CKO_PUBLIC_KEY},
    {CKA_KEY_GEN_MECHANISM, source::fixed_ulong, no_key_gen_mechanism},
    {CKA_ENCRYPT, source::record_bit, record_flag::encrypt},
    {CKA_VERIFY, source::record_bit, record_flag::verify},
    {CKA_TRUSTED, source::always_false},
    {CKA_WRAP, source::always_false},
    {CKA_VERIFY_RECOVER, source::always_false},
    {CKA_DERIVE, source::always_false},
    {CKA_LOCAL, source::always_false},
    {CKA_SUBJECT, source::item, item_tag::subject},
    {CKA_ID, source::item, item_tag::id},
    {CKA_START_DATE, source::empty},
    {CKA_END_DATE, source::empty},
    {CKA_PUBLIC_KEY_INFO, source::empty},
}};

// CKA_SENSITIVE and CKA_EXTRACTABLE read the same record bit in opposite senses, so they always
// disagree.
constexpr std::array<attribute_rule, 19> private_key_rules{{
    {CKA_CLASS, source::fixed_ulong, CKO_PRIVATE_KEY},
    {CKA_KEY_GEN_MECHANISM, source::fixed_ulong, no_key_gen_mechanism},
    {CKA_NEVER_EXTRACTABLE, source::always_false},
    {CKA_SENSITIVE, source::record_bit, record_flag::sensitive},
    {CKA_DECRYPT, source::record_bit, record_flag::decrypt},
    {CKA_SIGN, source::record_bit, record_flag::sign},
    {CKA_UNWRAP, source::always_false},
    {CKA_SIGN_RECOVER, source::always_false},
    {CKA_DERIVE, source::always_false},
    // Extractable exactly when the secret parts can be read back.
    {CKA_EXTRACTABLE, source::record_bit_clear, record_flag::sensitive},
    {CKA_LOCAL, source::always_false},
    {CKA_ALWAYS_SENSITIVE, source::always_false},
    {CKA_ALWAYS_AUTHENTICATE, source::always_false},
    {CKA_WRAP_WITH_TRUSTED, source::always_false},
    {CKA_SUBJECT, source::item, item_tag::subject},
    {CKA_ID, source::item, item_tag::id},
    {CKA_START_DATE, source::empty},
    {CKA_END_DATE, source::empty},
    {CKA_PUBLIC_KEY_INFO, source::empty},
}};

// CKA_MODULUS_BITS is computed from the modulus item instead of being stored.
constexpr std::array<attribute_rule, 5> rsa_public_rules{{
    {CKA_KEY_TYPE, source::fixed_ulong, CKK_RSA},
    {CKA_MODULUS, source::item, item_tag::modulus},
    {CKA_PUBLIC_EXPONENT, source::item, item_tag::public_exponent},
    {CKA_MODULUS_BITS, source::modulus_bits},
    {CKA_ALLOWED_MECHANISMS, source::allowed_mechanisms, token_key_type::rsa},
}};

// CKA_EC_POINT is answered in wrapped DER form, although the item holds the point unwrapped.
constexpr std::array<attribute_rule, 4> ec_public_rules{{
    {CKA_KEY_TYPE, source::fixed_ulong, CKK_EC},
    {CKA_EC_PARAMS, source::item, item_tag::ec_params},
    {CKA_EC_POINT, source::ec_point},
    {CKA_ALLOWED_MECHANISMS, source::allowed_mechanisms, token_key_type::ec},
}};

// The modulus and public exponent are plain items; every CRT part is a secret_item, refused while
// the record is sensitive.
constexpr std::array<attribute_rule, 10> rsa_private_rules{{
    {CKA_KEY_TYPE, source::fixed_ulong, CKK_RSA},
    {CKA_MODULUS, source::item, item_tag::modulus},
    {CKA_PUBLIC_EXPONENT, source::item, item_tag::public_exponent},
    {CKA_PRIVATE_EXPONENT, source::secret_item, item_tag::private_exponent},
    {CKA_PRIME_1, source::secret_item, item_tag::prime_1},
    {CKA_PRIME_2, source::secret_item, item_tag::prime_2},
    {CKA_EXPONENT_1, source::secret_item, item_tag::exponent_1},
    {CKA_EXPONENT_2, source::secret_item, item_tag::exponent_2},
    {CKA_COEFFICIENT, source::secret_item, item_tag::coefficient},
    {CKA_ALLOWED_MECHANISMS, source::allowed_mechanisms, token_key_type::rsa},
}};

// The EC parameters are refused only when hidden, never just because the record is sensitive;
// CKA_VALUE is refused in both cases.
constexpr std::array<attribute_rule, 4> ec_private_rules{{
    {CKA_KEY_TYPE, source::fixed_ulong, CKK_EC},
    {CKA_VALUE, source::secret_item, item_tag::object_value},
    {CKA_EC_PARAMS, source::guarded_item, item_tag::ec_params},
    {CKA_ALLOWED_MECHANISMS, source::allowed_mechanisms, token_key_type::ec},
}};

// Every chain ends at storage_getter. For example, CKA_LABEL on an RSA private key misses
// rsa_private_rules and private_key_rules and is found in storage_rules.
constexpr getter_table storage_getter{storage_rules, nullptr};
constexpr getter_table certificate_getter{certificate_rules, &storage_getter};
constexpr getter_table public_key_getter{public_key_rules, &storage_getter};
constexpr getter_table private_key_getter{private_key_rules, &storage_getter};
constexpr getter_table rsa_public_getter{rsa_public_rules, &public_key_getter};
constexpr getter_table ec_public_getter{ec_public_rules, &public_key_getter};
constexpr getter_table rsa_private_getter{rsa_private_rules, &private_key_getter};
constexpr getter_table ec_private_getter{ec_private_rules, &private_key_getter};

// The first match along the chain wins, so an entry in a more specific table would shadow the same
// type in its fallbacks.
const attribute_rule* find_rule(const getter_table& table, CK_ATTRIBUTE_TYPE type) {
    for (const getter_table* t = &table; t != nullptr; t = t->fallback)
        for (const attribute_rule& rule : t->rules)
            if (rule.type == type) return &rule;
    return nullptr;
}

CK_RV answer_from(const getter_table& table, const object_record& record, CK_ATTRIBUTE* attribute) {
    const attribute_rule* rule = find_rule(table, attribute->type);
    // A type that no table in the chain names is refused with CKR_ATTRIBUTE_TYPE_INVALID.
    if (rule == nullptr) return answer_refused(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
    return answer_rule(*rule, record, attribute);
}

// items_needed scans all of these by attribute type, whatever the record's kind.
constexpr std::array<const getter_table*, 8> every_getter{
    &storage_getter,    &certificate_getter, &public_key_getter,  &private_key_getter,
    &rsa_public_getter, &ec_public_getter,   &rsa_private_getter, &ec_private_getter,
};

// The item a rule answers from, if any.
std::optional<std::uint8_t> item_read_by(const attribute_rule& rule) {
    // The computed sources map to the item they read. Flag, fixed, empty and allowed-mechanism
    // sources read no item.
    switch (rule.from) {
        case source::item:
        case source::guarded_item:
        case source::secret_item: return static_cast<std::uint8_t>(rule.arg);
        case source::modulus_bits: return item_tag::modulus;
        case source::ec_point: return item_tag::ec_point;
        default: return std::nullopt;
    }
}

// Getters that can serve objects of one kind, whatever the key type.
struct kind_getters {
    std::uint8_t kind;
    std::array<const getter_table*, 2> tables;
};

// A certificate has a single table, and the null second slot is skipped; each key kind has an RSA
// table and an EC table, each with its own fallbacks.
constexpr std::array<kind_getters, 3> getters_by_kind{{
    {object_kind::certificate, {&certificate_getter, nullptr}},
    {object_kind::public_key, {&rsa_public_getter, &ec_public_getter}},
    {object_kind::private_key, {&rsa_private_getter, &ec_private_getter}},
}};

}  // namespace

// A linear scan that returns the first item with the tag, or null.
const object_item* find_item(const object_record& record, std::uint8_t tag) {
    for (const object_item& item : record.items)
        if (item.tag == tag) return &item;
    return nullptr;
}

CK_RV copy_item_attribute(const object_record& record, CK_ATTRIBUTE* attribute, std::uint8_t tag) {
    const object_item* item = find_item(record, tag);
    // Missing, hidden and empty items all answer empty here; refusing a hidden item is left to
    // answer_guarded_item.
    if (item == nullptr || item->hidden || item->data.empty()) return answer_empty(attribute);
    return answer_bytes(attribute, item->data.data(), item->data.size());
}

CK_RV get_storage_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(storage_getter, r, a);
}
CK_RV get_certificate_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(certificate_getter, r, a);
}
CK_RV get_public_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(public_key_getter, r, a);
}
CK_RV get_private_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(private_key_getter, r, a);
}
CK_RV get_rsa_public_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(rsa_public_getter, r, a);
}
CK_RV get_ec_public_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(ec_public_getter, r, a);
}
CK_RV get_rsa_private_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(rsa_private_getter, r, a);
}
CK_RV get_ec_private_key_attribute(const object_record& r, CK_ATTRIBUTE* a) {
    return answer_from(ec_private_getter, r, a);
}

// A certificate gets its getter whatever its key_type item. A key needs a visible one-byte
// key_type item naming rsa or ec to get the specific getter; for example, a private key whose byte
// is token_key_type::rsa gets get_rsa_private_key_attribute.
attribute_getter choose_attribute_getter(const object_record& record) {
    struct key_getters {
        std::uint8_t kind;
        attribute_getter general, rsa, ec;
    };
    static constexpr std::array<key_getters, 2> keys{{
        {object_kind::public_key, get_public_key_attribute, get_rsa_public_key_attribute,
         get_ec_public_key_attribute},
        {object_kind::private_key, get_private_key_attribute, get_rsa_private_key_attribute,
         get_ec_private_key_attribute},
    }};
    if (record.kind == object_kind::certificate) return get_certificate_attribute;
    for (const key_getters& entry : keys) {
        if (entry.kind != record.kind) continue;
        const object_item* type = find_item(record, item_tag::key_type);
        // An absent, hidden or wrong-sized key_type falls back to the general key getter, which
        // knows only the common key and storage attributes.
        if (type == nullptr || type->hidden || type->data.size() != 1) return entry.general;
        if (type->data[0] == token_key_type::rsa) return entry.rsa;
        if (type->data[0] == token_key_type::ec) return entry.ec;
        return entry.general;
    }
    // Any other kind gets only the storage attributes.
    return get_storage_attribute;
}

CK_RV apply_attribute_getter(attribute_getter getter, const object_record& record,
                             CK_ATTRIBUTE* attributes, CK_ULONG attribute_count) {
    CK_RV result = CKR_OK;
    // Every attribute is answered even after an earlier one fails, and the per-attribute codes are
    // folded through ranked_result into one return value.
    for (CK_ULONG i = 0; i < attribute_count; ++i)
        result = ranked_result(result, getter(record, &attributes[i]));
    return result;
}

std::vector<std::uint8_t> items_needed(const CK_ATTRIBUTE* attributes, CK_ULONG attribute_count) {
    // key_type always comes first because choose_attribute_getter reads it.
    std::vector<std::uint8_t> tags{item_tag::key_type};
    // Rules are matched by type across all tables, so the list can name items the chosen getter
    // never reads; for example, CKA_VALUE adds object_value through both the certificate and EC
    // private tables. std::find keeps each tag once.
    for (CK_ULONG i = 0; i < attribute_count; ++i)
        for (const getter_table* table : every_getter)
            for (const attribute_rule& rule : table->rules) {
                if (rule.type != attributes[i].type) continue;
                const std::optional<std::uint8_t> tag = item_read_by(rule);
                if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end())
                    tags.push_back(*tag);
            }
    return tags;
}

// For a known kind, the answer is true if any of its tables, fallbacks included, has a rule for
// the type. An unknown kind is checked against storage_getter only.
bool object_kind_has_attribute(std::uint8_t kind, CK_ATTRIBUTE_TYPE type) {
    for (const kind_getters& entry : getters_by_kind) {
        if (entry.kind != kind) continue;
        for (const getter_table* table : entry.tables)
            if (table != nullptr && find_rule(*table, type) != nullptr) return true;
        // Returning here means a known kind never reaches the storage check below, but its tables'
        // fallbacks already cover storage_getter.
        return false;
    }
    return find_rule(storage_getter, type) != nullptr;
}

}  // namespace kr
