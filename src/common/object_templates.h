#pragma once
// The parsed C_CreateObject template of each object class the module can
// create, as the core hands it to the driver's create entries, and the
// object_flags word shared by core and driver.
#include <cstdint>

#include "pkcs11_types.h"

namespace kr {

// One bit per boolean object attribute.
using object_flags = std::uint32_t;

namespace object_flag {
inline constexpr object_flags token = 0x1;
inline constexpr object_flags private_ = 0x2;
inline constexpr object_flags modifiable = 0x4;
inline constexpr object_flags copyable = 0x8;
inline constexpr object_flags destroyable = 0x10;
inline constexpr object_flags trusted = 0x20;
inline constexpr object_flags sensitive = 0x40;
inline constexpr object_flags extractable = 0x400;
inline constexpr object_flags encrypt = 0x1000;
inline constexpr object_flags decrypt = 0x2000;
inline constexpr object_flags sign = 0x4000;
inline constexpr object_flags sign_recover = 0x8000;
inline constexpr object_flags verify = 0x10000;
inline constexpr object_flags verify_recover = 0x20000;
inline constexpr object_flags wrap = 0x40000;
inline constexpr object_flags wrap_with_trusted = 0x80000;
inline constexpr object_flags unwrap = 0x100000;
inline constexpr object_flags always_authenticate = 0x200000;

// Starting words before a template is applied.
inline constexpr object_flags certificate_default = modifiable | copyable | destroyable;
inline constexpr object_flags public_key_default = modifiable | copyable | destroyable;
// EXTRACTABLE has no record bit and starts clear: a private key is stored
// sensitive unless the template asks for CKA_EXTRACTABLE true (and not
// CKA_SENSITIVE true). It reads CKA_EXTRACTABLE true exactly when its record
// is not sensitive, that is when its secret parts can be read back.
inline constexpr object_flags private_key_default = public_key_default | private_;
}  // namespace object_flag

// Not-owning view of one attribute value in the application's template; it
// stays valid for the duration of the C_CreateObject call. Empty (NULL, 0)
// when the attribute is absent or given with length 0.
struct byte_view {
    const CK_BYTE* data;
    CK_ULONG length;

    bool empty() const { return length == 0; }
};

// The structures are plain data so that the core can zero-fill them before
// building them. Member names steer clear of the lower-case field macros of
// the compat PKCS#11 header (value, serial_number, count, ...).
struct certificate_template {
    byte_view label;
    byte_view subject;
    byte_view cert_value;  // CKA_VALUE, the DER certificate
    byte_view id;
    byte_view issuer;
    byte_view serial;  // CKA_SERIAL_NUMBER
    object_flags flags;
};

struct rsa_public_key_template {
    byte_view label;
    byte_view id;
    byte_view subject;
    byte_view modulus;
    byte_view public_exponent;
    object_flags flags;
};

struct ec_public_key_template {
    byte_view label;
    byte_view id;
    byte_view subject;
    byte_view ec_params;
    byte_view ec_point;  // the application's DER OCTET STRING, still wrapped
    object_flags flags;
};

struct rsa_private_key_template {
    byte_view label;
    byte_view id;
    byte_view subject;
    byte_view modulus;
    byte_view public_exponent;
    byte_view private_exponent;
    byte_view prime_1;
    byte_view prime_2;
    byte_view exponent_1;
    byte_view exponent_2;
    byte_view coefficient;
    object_flags flags;
};

struct ec_private_key_template {
    byte_view label;
    byte_view id;
    byte_view subject;
    byte_view ec_params;
    byte_view private_value;  // CKA_VALUE, the private scalar
    object_flags flags;
};

}  // namespace kr
