/*
 * Validates creation templates and turns them into object record views. Each template class has a
 * constant layout giving the object kind, an optional key-type item, whether a private key without
 * EXTRACTABLE gets SENSITIVE, and a list of tag and member pairs. The generic build walks that
 * layout and reads each member through its pointer-to-member. It sends the EC point as its OCTET
 * STRING content, so the record holds views rather than copies. The public overloads only pick the
 * checks or the layout for their class.
 */
#include "record_builder.h"

#include <array>
#include <span>

#include "common/required_template_views.h"
#include "der_octet_string_writer.h"
#include "mechanisms/der_octet_string.h"
#include "record_flag_conversion.h"

namespace kr {

namespace {

// Compared with the length after leading zero bytes, so a 129-byte modulus starting with one zero
// byte counts as 128.
constexpr std::size_t min_modulus_bytes = 128;  // 1024 bits
constexpr std::size_t max_modulus_bytes = 512;  // 4096 bits
// The DER identifier of a universal primitive OCTET STRING; ec_point_content requires it as the
// first byte.
constexpr std::uint8_t octet_string_identifier = 0x04;

// Key-type item values; the views of every record point here.
constexpr std::uint8_t rsa_key_type_value = token_key_type::rsa;
constexpr std::uint8_t ec_key_type_value = token_key_type::ec;

// How a template member becomes an item value: its bytes as stored, or only the content inside its
// DER OCTET STRING wrapper.
enum class item_form {
    as_given,
    octet_string_content,  // the content of the DER OCTET STRING (EC point)
};

// One item of a layout: the tag it is sent under and the template member its bytes are read from;
// form defaults to as_given.
template <class Template>
struct item_field {
    std::uint8_t tag;
    byte_view Template::*member;
    item_form form = item_form::as_given;
};

template <class Template>
struct record_layout {
    // Copied unchanged into out.kind.
    std::uint8_t kind;
    const std::uint8_t* key_type;  // NULL: no key-type item
    // A private key created without EXTRACTABLE is stored sensitive, so that
    // its secret parts are never revealed.
    bool unextractable_is_sensitive;
    std::span<const item_field<Template>> items;  // after the key-type item
};

// --- certificate ---
constexpr std::array<item_field<certificate_template>, 6> certificate_items{{
    {item_tag::label, &certificate_template::label},
    {item_tag::subject, &certificate_template::subject},
    {item_tag::object_value, &certificate_template::cert_value},
    {item_tag::id, &certificate_template::id},
    {item_tag::issuer, &certificate_template::issuer},
    {item_tag::serial, &certificate_template::serial},
}};
// Certificates carry no key-type item and never get SENSITIVE added.
constexpr record_layout<certificate_template> certificate_layout{
    object_kind::certificate, nullptr, false, certificate_items};

// --- RSA public key ---
constexpr std::array<item_field<rsa_public_key_template>, 5> rsa_public_items{{
    {item_tag::label, &rsa_public_key_template::label},
    {item_tag::id, &rsa_public_key_template::id},
    {item_tag::subject, &rsa_public_key_template::subject},
    {item_tag::modulus, &rsa_public_key_template::modulus},
    {item_tag::public_exponent, &rsa_public_key_template::public_exponent},
}};
constexpr record_layout<rsa_public_key_template> rsa_public_layout{
    object_kind::public_key, &rsa_key_type_value, false, rsa_public_items};

// --- RSA private key ---
constexpr std::array<item_field<rsa_private_key_template>, 11> rsa_private_items{{
    {item_tag::label, &rsa_private_key_template::label},
    {item_tag::id, &rsa_private_key_template::id},
    {item_tag::subject, &rsa_private_key_template::subject},
    {item_tag::modulus, &rsa_private_key_template::modulus},
    {item_tag::public_exponent, &rsa_private_key_template::public_exponent},
    {item_tag::private_exponent, &rsa_private_key_template::private_exponent},
    {item_tag::prime_1, &rsa_private_key_template::prime_1},
    {item_tag::prime_2, &rsa_private_key_template::prime_2},
    {item_tag::exponent_1, &rsa_private_key_template::exponent_1},
    {item_tag::exponent_2, &rsa_private_key_template::exponent_2},
    {item_tag::coefficient, &rsa_private_key_template::coefficient},
}};
// Both private-key layouts set unextractable_is_sensitive, so their EXTRACTABLE flag decides
// whether SENSITIVE is added.
constexpr record_layout<rsa_private_key_template> rsa_private_layout{
    object_kind::private_key, &rsa_key_type_value, true, rsa_private_items};

// --- EC public key ---
constexpr std::array<item_field<ec_public_key_template>, 5> ec_public_items{{
    {item_tag::label, &ec_public_key_template::label},
    {item_tag::id, &ec_public_key_template::id},
    {item_tag::subject, &ec_public_key_template::subject},
    {item_tag::ec_params, &ec_public_key_template::ec_params},
    {item_tag::ec_point, &ec_public_key_template::ec_point, item_form::octet_string_content},
}};
// The only layout with octet_string_content, applied to ec_point.
constexpr record_layout<ec_public_key_template> ec_public_layout{
    object_kind::public_key, &ec_key_type_value, false, ec_public_items};

// --- EC private key ---
constexpr std::array<item_field<ec_private_key_template>, 5> ec_private_items{{
    {item_tag::label, &ec_private_key_template::label},
    {item_tag::id, &ec_private_key_template::id},
    {item_tag::subject, &ec_private_key_template::subject},
    {item_tag::ec_params, &ec_private_key_template::ec_params},
    {item_tag::object_value, &ec_private_key_template::private_value},
}};
// The EC private value is sent under object_value, the same tag as a certificate's value.
constexpr record_layout<ec_private_key_template> ec_private_layout{
    object_kind::private_key, &ec_key_type_value, true, ec_private_items};

// A view holds bytes only with both a nonzero length and a data pointer; either one alone counts
// as empty.
bool has_bytes(byte_view view) { return view.length != 0 && view.data != nullptr; }

object_item_view item_of(std::uint8_t tag, byte_view view) {
    // A zero length always gives a NULL data pointer, whatever pointer the view held.
    return {tag, static_cast<std::size_t>(view.length), view.length ? view.data : nullptr};
}

template <class Template>
CK_RV check_arguments(const Template* tmpl) {
    if (tmpl == nullptr) return CKR_ARGUMENTS_BAD;
    // required_views lists, per template class, the members that must hold bytes; the first empty
    // one fails the whole template.
    for (auto member : required_views<Template>::members)
        if (!has_bytes(tmpl->*member)) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

template <class Template>
void build(const Template& tmpl, const record_layout<Template>& layout, object_record_view& out) {
    out.kind = layout.kind;
    object_flags flags = tmpl.flags;
    // E.g. an RSA private key whose flags lack extractable gets sensitive added; with extractable
    // set, or for public keys and certificates, no flag is added.
    if (layout.unextractable_is_sensitive && !(flags & object_flag::extractable))
        flags |= object_flag::sensitive;
    out.flags = record_flags_from_object_flags(flags);
    // Cleared first, so a record view used before is rebuilt without its old items.
    out.items.clear();
    out.items.reserve(layout.items.size() + 1);
    // The key-type item, when the layout has one, comes first as a one-byte view of a static
    // constant, which is the extra slot counted in the reserve.
    if (layout.key_type != nullptr) out.items.push_back({item_tag::key_type, 1, layout.key_type});
    for (const auto& field : layout.items) {
        byte_view view = tmpl.*(field.member);
        if (field.form == item_form::octet_string_content) {
            byte_view content{};
            // Validated before; a value that fails here is sent empty rather than wrong.
            if (ec_point_content(view, &content) != CKR_OK) content = {};
            view = content;
        }
        // Empty members are still sent, as items of length 0 with a NULL pointer.
        out.items.push_back(item_of(field.tag, view));
    }
}

}  // namespace

// E.g. 257 bytes starting with one zero byte leave 256 significant bytes and pass; 127 bytes, or
// 513 bytes with no leading zero, fail, and an all-zero modulus has 0 significant bytes.
CK_RV check_rsa_modulus(byte_view modulus) {
    if (!has_bytes(modulus)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::size_t leading = 0;
    while (leading < modulus.length && modulus.data[leading] == 0) ++leading;
    const std::size_t significant = modulus.length - leading;
    if (significant < min_modulus_bytes || significant > max_modulus_bytes)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV ec_point_content(byte_view point, byte_view* content) {
    // The identifier byte is tested before any parsing, so a bare point that does not start with
    // it is refused at once.
    if (!has_bytes(point) || point.data[0] != octet_string_identifier)
        return CKR_PUBLIC_KEY_INVALID;
    octet_string_view parsed{};
    // used is the number of bytes the parser consumed; matching it to the full length refuses
    // trailing bytes.
    const std::size_t used = parse_der_octet_string(point.data, point.length, &parsed);
    // An indefinite length parses as empty content, so the non-empty test
    // refuses it together with a truly empty string. DER allows one length
    // form only: the size that the minimal form gives must be the size used.
    if (used != point.length || parsed.length == 0 || parsed.data == nullptr ||
        used != der_octet_string_size(parsed.length))
        return CKR_PUBLIC_KEY_INVALID;
    *content = {parsed.data, static_cast<CK_ULONG>(parsed.length)};
    return CKR_OK;
}

// Each overload forwards to the generic check, with required_views of its class choosing the
// members.
CK_RV check_template_arguments(const certificate_template* t) {
    return check_arguments(t);
}
CK_RV check_template_arguments(const rsa_public_key_template* t) {
    return check_arguments(t);
}
CK_RV check_template_arguments(const rsa_private_key_template* t) {
    return check_arguments(t);
}
CK_RV check_template_arguments(const ec_public_key_template* t) {
    return check_arguments(t);
}
CK_RV check_template_arguments(const ec_private_key_template* t) {
    return check_arguments(t);
}

// Certificates and EC private keys have no value rule here.
CK_RV check_template_values(const certificate_template&) { return CKR_OK; }
CK_RV check_template_values(const rsa_public_key_template& t) {
    return check_rsa_modulus(t.modulus);
}
CK_RV check_template_values(const rsa_private_key_template& t) {
    return check_rsa_modulus(t.modulus);
}
CK_RV check_template_values(const ec_public_key_template& t) {
    // The content is discarded: only the form of the point is judged here, and build extracts the
    // content again when it fills the record.
    byte_view content{};
    return ec_point_content(t.ec_point, &content);
}
CK_RV check_template_values(const ec_private_key_template&) { return CKR_OK; }

// Each overload only pairs its template class with that class's layout.
void build_record_view(const certificate_template& t, object_record_view& out) {
    build(t, certificate_layout, out);
}
void build_record_view(const rsa_public_key_template& t, object_record_view& out) {
    build(t, rsa_public_layout, out);
}
void build_record_view(const rsa_private_key_template& t, object_record_view& out) {
    build(t, rsa_private_layout, out);
}
void build_record_view(const ec_public_key_template& t, object_record_view& out) {
    build(t, ec_public_layout, out);
}
void build_record_view(const ec_private_key_template& t, object_record_view& out) {
    build(t, ec_private_layout, out);
}

}  // namespace kr
