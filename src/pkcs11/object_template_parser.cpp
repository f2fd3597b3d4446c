/*
 * Turns a PKCS#11 object creation template into typed certificate and key templates.
 * scan_creation_header reads the class, the key type and the token, private and trusted booleans
 * into a header that a caller can use to pick a builder. Each build_ function then zero-fills its
 * output and starts from that class's default flags. It applies the boolean attributes listed in
 * the class's flag table and records byte attributes through a table of member pointers. Attribute
 * types a builder does not know are ignored, and a later occurrence of an attribute replaces an
 * earlier one.
 */
#include "object_template_parser.h"

#include <array>
#include <span>

#include "attribute_reading.h"
#include "common/padded_text.h"
#include "common/required_template_views.h"

namespace kr {

namespace {

// One boolean attribute and the object flag bit it sets or clears.
struct flag_attribute {
    CK_ATTRIBUTE_TYPE type;
    object_flags bit;
    // The token's record cannot hold the attribute: true would be dropped on
    // the way and read back false, so it is refused instead.
    bool refuse_true = false;
};

// Only the certificate builder uses this table; the key tables repeat its five entries and add
// their own.
constexpr std::array<flag_attribute, 5> common_flag_attributes = {{
    {CKA_TOKEN, object_flag::token},
    {CKA_PRIVATE, object_flag::private_},
    {CKA_MODIFIABLE, object_flag::modifiable},
    {CKA_COPYABLE, object_flag::copyable},
    {CKA_DESTROYABLE, object_flag::destroyable},
}};

constexpr std::array<flag_attribute, 10> public_key_flag_attributes = {{
    {CKA_TOKEN, object_flag::token},
    {CKA_PRIVATE, object_flag::private_},
    {CKA_MODIFIABLE, object_flag::modifiable},
    {CKA_COPYABLE, object_flag::copyable},
    {CKA_DESTROYABLE, object_flag::destroyable},
    {CKA_TRUSTED, object_flag::trusted, true},
    {CKA_ENCRYPT, object_flag::encrypt},
    {CKA_VERIFY, object_flag::verify},
    {CKA_VERIFY_RECOVER, object_flag::verify_recover},
    {CKA_WRAP, object_flag::wrap},
}};

constexpr std::array<flag_attribute, 13> private_key_flag_attributes = {{
    {CKA_TOKEN, object_flag::token},
    {CKA_PRIVATE, object_flag::private_},
    {CKA_MODIFIABLE, object_flag::modifiable},
    {CKA_COPYABLE, object_flag::copyable},
    {CKA_DESTROYABLE, object_flag::destroyable},
    {CKA_SENSITIVE, object_flag::sensitive},
    {CKA_EXTRACTABLE, object_flag::extractable},
    {CKA_DECRYPT, object_flag::decrypt},
    {CKA_SIGN, object_flag::sign},
    {CKA_SIGN_RECOVER, object_flag::sign_recover},
    {CKA_WRAP_WITH_TRUSTED, object_flag::wrap_with_trusted, true},
    {CKA_UNWRAP, object_flag::unwrap},
    {CKA_ALWAYS_AUTHENTICATE, object_flag::always_authenticate, true},
}};

// Attributes whose values only the token itself could set (a key made on
// it, never shown in clear): a creation template may give only the value the
// key reads back anyway, so templates copied from another token still work.
struct read_only_key_attribute {
    CK_ATTRIBUTE_TYPE type;
    bool is_bool;
    // The only value allowed. Booleans are compared as CK_TRUE or CK_FALSE, so for the three
    // boolean entries only false passes.
    CK_ULONG accepted;
};

// For example, CKA_LOCAL CK_FALSE passes and CKA_LOCAL CK_TRUE gives CKR_ATTRIBUTE_READ_ONLY;
// CKA_KEY_GEN_MECHANISM passes only as CK_UNAVAILABLE_INFORMATION.
constexpr std::array<read_only_key_attribute, 4> read_only_key_attributes = {{
    {CKA_NEVER_EXTRACTABLE, true, CK_FALSE},
    {CKA_ALWAYS_SENSITIVE, true, CK_FALSE},
    {CKA_LOCAL, true, CK_FALSE},
    {CKA_KEY_GEN_MECHANISM, false, CK_UNAVAILABLE_INFORMATION},
}};

// Pairs an attribute type with the byte_view member of T that receives it. One type can map to
// different members, as CKA_VALUE does for certificates and EC private keys.
template <typename T>
struct view_attribute {
    CK_ATTRIBUTE_TYPE type;
    byte_view T::*view;
};

constexpr std::array<view_attribute<certificate_template>, 6> certificate_views = {{
    {CKA_LABEL, &certificate_template::label},
    {CKA_SUBJECT, &certificate_template::subject},
    {CKA_VALUE, &certificate_template::cert_value},
    {CKA_ID, &certificate_template::id},
    {CKA_ISSUER, &certificate_template::issuer},
    {CKA_SERIAL_NUMBER, &certificate_template::serial},
}};

constexpr std::array<view_attribute<rsa_public_key_template>, 5> rsa_public_views = {{
    {CKA_LABEL, &rsa_public_key_template::label},
    {CKA_ID, &rsa_public_key_template::id},
    {CKA_SUBJECT, &rsa_public_key_template::subject},
    {CKA_MODULUS, &rsa_public_key_template::modulus},
    {CKA_PUBLIC_EXPONENT, &rsa_public_key_template::public_exponent},
}};

constexpr std::array<view_attribute<ec_public_key_template>, 5> ec_public_views = {{
    {CKA_LABEL, &ec_public_key_template::label},
    {CKA_ID, &ec_public_key_template::id},
    {CKA_SUBJECT, &ec_public_key_template::subject},
    {CKA_EC_PARAMS, &ec_public_key_template::ec_params},
    {CKA_EC_POINT, &ec_public_key_template::ec_point},
}};

constexpr std::array<view_attribute<rsa_private_key_template>, 11> rsa_private_views = {{
    {CKA_LABEL, &rsa_private_key_template::label},
    {CKA_ID, &rsa_private_key_template::id},
    {CKA_SUBJECT, &rsa_private_key_template::subject},
    {CKA_MODULUS, &rsa_private_key_template::modulus},
    {CKA_PUBLIC_EXPONENT, &rsa_private_key_template::public_exponent},
    {CKA_PRIVATE_EXPONENT, &rsa_private_key_template::private_exponent},
    {CKA_PRIME_1, &rsa_private_key_template::prime_1},
    {CKA_PRIME_2, &rsa_private_key_template::prime_2},
    {CKA_EXPONENT_1, &rsa_private_key_template::exponent_1},
    {CKA_EXPONENT_2, &rsa_private_key_template::exponent_2},
    {CKA_COEFFICIENT, &rsa_private_key_template::coefficient},
}};

constexpr std::array<view_attribute<ec_private_key_template>, 5> ec_private_views = {{
    {CKA_LABEL, &ec_private_key_template::label},
    {CKA_ID, &ec_private_key_template::id},
    {CKA_SUBJECT, &ec_private_key_template::subject},
    {CKA_EC_PARAMS, &ec_private_key_template::ec_params},
    {CKA_VALUE, &ec_private_key_template::private_value},
}};

// A NULL template is empty whatever n says; a non-NULL one is read for n entries.
std::span<const CK_ATTRIBUTE> entries(const CK_ATTRIBUTE* tmpl, CK_ULONG n) {
    return tmpl == nullptr ? std::span<const CK_ATTRIBUTE>{} : std::span{tmpl, n};
}

// Every occurrence of each of the four types is checked, not only the first. An unreadable value
// gives CKR_ATTRIBUTE_VALUE_INVALID before any comparison.
CK_RV check_read_only_key_attributes(const CK_ATTRIBUTE* tmpl, CK_ULONG n) {
    for (const CK_ATTRIBUTE& attr : entries(tmpl, n)) {
        for (const read_only_key_attribute& fixed : read_only_key_attributes) {
            if (attr.type != fixed.type) continue;
            CK_ULONG value = 0;
            bool on = false;
            const bool readable = fixed.is_bool ? read_bool_attribute(attr, on)
                                                : read_ulong_attribute(attr, value);
            if (!readable) return CKR_ATTRIBUTE_VALUE_INVALID;
            // Turns the parsed boolean back into CK_TRUE or CK_FALSE so it compares with accepted
            // the same way as the ulong case.
            if (fixed.is_bool) value = on ? CK_TRUE : CK_FALSE;
            if (value != fixed.accepted) return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

template <std::size_t N>
CK_RV apply_flag_attributes(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                            const std::array<flag_attribute, N>& known, object_flags& flags) {
    // Works on a copy and stores it only at the end, so a failure leaves the caller's flags
    // exactly as they were.
    object_flags result = flags;
    for (const CK_ATTRIBUTE& attr : entries(tmpl, n)) {
        for (const flag_attribute& flag : known) {
            if (attr.type != flag.type) continue;
            bool on = false;
            if (!read_bool_attribute(attr, on)) return CKR_ATTRIBUTE_VALUE_INVALID;
            // refuse_true rejects only true; false is accepted and clears the bit like any other
            // entry.
            if (on && flag.refuse_true) return CKR_ATTRIBUTE_VALUE_INVALID;
            // Duplicates apply in order: CKA_TOKEN true followed by CKA_TOKEN false leaves the
            // token bit clear.
            result = on ? (result | flag.bit) : (result & ~flag.bit);
        }
    }
    flags = result;
    return CKR_OK;
}

// Stores attr in the matching view, if the class has one for its type.
template <typename T, std::size_t N>
CK_RV store_view(const CK_ATTRIBUTE& attr, const std::array<view_attribute<T>, N>& views,
                 T& out) {
    for (const view_attribute<T>& known : views) {
        if (attr.type != known.type) continue;
        // A zero length gives an empty view even when pValue is set; only a nonzero length needs a
        // pointer.
        if (attr.ulValueLen == 0) {
            out.*known.view = byte_view{nullptr, 0};
        } else {
            if (attr.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
            out.*known.view = byte_view{static_cast<const CK_BYTE*>(attr.pValue), attr.ulValueLen};
        }
    }
    // Types absent from views leave out unchanged and still succeed.
    return CKR_OK;
}

using flag_parser = CK_RV (*)(const CK_ATTRIBUTE*, CK_ULONG, object_flags&);

// Shared by the four key builders. The read-only check runs before the flag parser, so when a
// template breaks both, the read-only check's error is the one reported.
template <typename T, std::size_t N>
CK_RV build_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n, object_flags defaults,
                         flag_parser parse_flags, const std::array<view_attribute<T>, N>& views,
                         T& out) {
    // Zero-filling leaves every view the template does not give empty before has_required_views
    // looks at them.
    zero_fill(&out, sizeof out);
    out.flags = defaults;
    if (CK_RV rv = check_read_only_key_attributes(tmpl, n); rv != CKR_OK) return rv;
    if (CK_RV rv = parse_flags(tmpl, n, out.flags); rv != CKR_OK) return rv;
    for (const CK_ATTRIBUTE& attr : entries(tmpl, n)) {
        // Class and key type are only checked to be readable ulongs; their values are not compared
        // with the builder in use.
        if (attr.type == CKA_CLASS || attr.type == CKA_KEY_TYPE) {
            CK_ULONG ignored = 0;
            if (!read_ulong_attribute(attr, ignored)) return CKR_ATTRIBUTE_VALUE_INVALID;
            continue;
        }
        if (CK_RV rv = store_view(attr, views, out); rv != CKR_OK) return rv;
    }
    // A key template missing a required view gives CKR_TEMPLATE_INCONSISTENT.
    if (!has_required_views(out)) return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

}  // namespace

CK_RV scan_creation_header(const CK_ATTRIBUTE* tmpl, CK_ULONG n, creation_header& out) {
    // Resets out first so nothing from an earlier use survives. Absent booleans keep the
    // creation_header defaults, and only class and key type record whether they were present.
    out = creation_header{};
    for (const CK_ATTRIBUTE& attr : entries(tmpl, n)) {
        switch (attr.type) {
        case CKA_CLASS:
            if (!read_ulong_attribute(attr, out.object_class)) return CKR_ATTRIBUTE_VALUE_INVALID;
            out.has_class = true;
            break;
        case CKA_KEY_TYPE:
            if (!read_ulong_attribute(attr, out.key_type)) return CKR_ATTRIBUTE_VALUE_INVALID;
            out.has_key_type = true;
            break;
        case CKA_TOKEN:
            if (!read_bool_attribute(attr, out.token)) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_PRIVATE:
            if (!read_bool_attribute(attr, out.private_)) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_TRUSTED:
            if (!read_bool_attribute(attr, out.trusted)) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        default:
            break;
        }
    }
    // The vendor-defined class doubles as "no class".
    if (out.has_class && out.object_class == CKO_VENDOR_DEFINED) out.has_class = false;
    return CKR_OK;
}

// Also reached through flag_parser for both public key builders.
CK_RV parse_public_key_flags(const CK_ATTRIBUTE* tmpl, CK_ULONG n, object_flags& flags) {
    return apply_flag_attributes(tmpl, n, public_key_flag_attributes, flags);
}

CK_RV parse_private_key_flags(const CK_ATTRIBUTE* tmpl, CK_ULONG n, object_flags& flags) {
    // CKA_ALWAYS_AUTHENTICATE true is refused on its own, so it can never
    // meet a CKA_PRIVATE false.
    return apply_flag_attributes(tmpl, n, private_key_flag_attributes, flags);
}

// Flags come first from the common table, then the loop reads the other attributes. CKA_TRUSTED is
// handled in the loop because the common table lacks it.
CK_RV build_certificate_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n, certificate_template& out) {
    zero_fill(&out, sizeof out);
    out.flags = object_flag::certificate_default;
    if (CK_RV rv = apply_flag_attributes(tmpl, n, common_flag_attributes, out.flags); rv != CKR_OK)
        return rv;

    bool has_type = false;
    CK_CERTIFICATE_TYPE cert_type = 0;
    for (const CK_ATTRIBUTE& attr : entries(tmpl, n)) {
        CK_ULONG word = 0;
        bool on = false;
        switch (attr.type) {
        case CKA_CLASS:
        // The category is read only to check that it is a readable ulong, then discarded.
        case CKA_CERTIFICATE_CATEGORY:
            if (!read_ulong_attribute(attr, word)) return CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        case CKA_CERTIFICATE_TYPE:
            if (!read_ulong_attribute(attr, cert_type)) return CKR_ATTRIBUTE_VALUE_INVALID;
            has_type = true;
            break;
        case CKA_TRUSTED:
            // The record cannot hold the trust mark: refused rather than dropped.
            if (!read_bool_attribute(attr, on) || on) return CKR_ATTRIBUTE_VALUE_INVALID;
            out.flags &= ~object_flag::trusted;
            break;
        default:
            if (CK_RV rv = store_view(attr, certificate_views, out); rv != CKR_OK) return rv;
            break;
        }
    }
    // The type must be present and X.509: a template without CKA_CERTIFICATE_TYPE, or with
    // CKC_X_509_ATTR_CERT, gives CKR_TEMPLATE_INCONSISTENT.
    if (!has_type || cert_type != CKC_X_509) return CKR_TEMPLATE_INCONSISTENT;
    if (!has_required_views(out)) return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

CK_RV build_rsa_public_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                    rsa_public_key_template& out) {
    // Each key builder only picks the default flags, the flag parser and the view table. For
    // example, an RSA public key starts from public_key_default and takes label, id, subject,
    // modulus and public exponent.
    return build_key_template(tmpl, n, object_flag::public_key_default, parse_public_key_flags,
                              rsa_public_views, out);
}

CK_RV build_ec_public_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                   ec_public_key_template& out) {
    return build_key_template(tmpl, n, object_flag::public_key_default, parse_public_key_flags,
                              ec_public_views, out);
}

CK_RV build_rsa_private_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                     rsa_private_key_template& out) {
    // Private key builders refuse CKA_WRAP_WITH_TRUSTED true and CKA_ALWAYS_AUTHENTICATE true
    // through the private flag table.
    return build_key_template(tmpl, n, object_flag::private_key_default, parse_private_key_flags,
                              rsa_private_views, out);
}

CK_RV build_ec_private_key_template(const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                                    ec_private_key_template& out) {
    return build_key_template(tmpl, n, object_flag::private_key_default, parse_private_key_flags,
                              ec_private_views, out);
}

}  // namespace kr
