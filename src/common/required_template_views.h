/*
 * Lists, for each creation-template struct, the byte_view members that must be non-empty, as
 * arrays of pointers-to-member, and checks a template against that list. Each template type has
 * its own specialization, and has_required_views walks that array and stops at the first empty
 * view.
 */
#pragma once
// The values each class's creation template must carry: the one list that
// the core's template parser and the driver's record builder both check.
#include <array>

#include "object_templates.h"

namespace kr {

// Declared but never defined, so calling has_required_views with a template type that lacks a
// specialization fails to compile.
template <class Template>
struct required_views;

template <>
struct required_views<certificate_template> {
    static constexpr std::array<byte_view certificate_template::*, 1> members{
        &certificate_template::cert_value};
};

template <>
struct required_views<rsa_public_key_template> {
    static constexpr std::array<byte_view rsa_public_key_template::*, 2> members{
        &rsa_public_key_template::modulus, &rsa_public_key_template::public_exponent};
};

template <>
struct required_views<ec_public_key_template> {
    static constexpr std::array<byte_view ec_public_key_template::*, 2> members{
        &ec_public_key_template::ec_params, &ec_public_key_template::ec_point};
};

template <>
struct required_views<rsa_private_key_template> {
    static constexpr std::array<byte_view rsa_private_key_template::*, 8> members{
        &rsa_private_key_template::modulus,          &rsa_private_key_template::public_exponent,
        &rsa_private_key_template::private_exponent, &rsa_private_key_template::prime_1,
        &rsa_private_key_template::prime_2,          &rsa_private_key_template::exponent_1,
        &rsa_private_key_template::exponent_2,       &rsa_private_key_template::coefficient,
    };
};

template <>
struct required_views<ec_private_key_template> {
    static constexpr std::array<byte_view ec_private_key_template::*, 2> members{
        &ec_private_key_template::ec_params, &ec_private_key_template::private_value};
};

// Whether every required view is non-empty.
template <class Template>
constexpr bool has_required_views(const Template& tmpl) {
    // For example, an rsa_public_key_template with its modulus set and a public_exponent of length
    // 0 returns false on the second member.
    for (byte_view Template::*member : required_views<Template>::members)
        if ((tmpl.*member).empty()) return false;
    return true;
}

}  // namespace kr
