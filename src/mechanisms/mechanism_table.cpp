/*
 * Defines the 21 mechanism rows through three builders that set the key-size range, flags and key
 * type for each family. find_mechanism then scans those rows.
 */
#include "mechanism_table.h"

#include "token/object_record.h"

namespace kr {

namespace {

constexpr CK_FLAGS digest_flags = CKF_DIGEST;
// Only the raw and PKCS#1 v1.5 RSA rows carry all four operations. The hashed RSA rows only sign
// and verify.
constexpr CK_FLAGS rsa_all_flags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS sign_verify_flags = CKF_HW | CKF_SIGN | CKF_VERIFY;
// OAEP rows encrypt and decrypt only, so no signing key check accepts them.
constexpr CK_FLAGS oaep_flags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;

// Digest rows report 0 for both key sizes and leave key_type at 0, so mechanism_fits_key rejects
// them for every key.
constexpr mechanism_row digest_row(CK_MECHANISM_TYPE type) { return {type, {0, 0, digest_flags}}; }
constexpr mechanism_row rsa_row(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    return {type, {1024, 4096, flags}, token_key_type::rsa};
}
constexpr mechanism_row ec_row(CK_MECHANISM_TYPE type) {
    return {type, {192, 521, sign_verify_flags}, token_key_type::ec};
}

}  // namespace

const std::array<mechanism_row, mechanism_count> mechanism_table = {
    digest_row(CKM_SHA_1),
    digest_row(CKM_SHA256),
    digest_row(CKM_SHA384),
    digest_row(CKM_SHA512),
    rsa_row(CKM_RSA_X_509, rsa_all_flags),
    rsa_row(CKM_RSA_PKCS, rsa_all_flags),
    rsa_row(CKM_SHA1_RSA_PKCS, sign_verify_flags),
    rsa_row(CKM_SHA256_RSA_PKCS, sign_verify_flags),
    rsa_row(CKM_SHA384_RSA_PKCS, sign_verify_flags),
    rsa_row(CKM_SHA512_RSA_PKCS, sign_verify_flags),
    rsa_row(CKM_RSA_PKCS_OAEP, oaep_flags),
    rsa_row(CKM_RSA_PKCS_PSS, sign_verify_flags),
    rsa_row(CKM_SHA1_RSA_PKCS_PSS, sign_verify_flags),
    rsa_row(CKM_SHA256_RSA_PKCS_PSS, sign_verify_flags),
    rsa_row(CKM_SHA384_RSA_PKCS_PSS, sign_verify_flags),
    rsa_row(CKM_SHA512_RSA_PKCS_PSS, sign_verify_flags),
    ec_row(CKM_ECDSA),
    ec_row(CKM_ECDSA_SHA1),
    ec_row(CKM_ECDSA_SHA256),
    ec_row(CKM_ECDSA_SHA384),
    ec_row(CKM_ECDSA_SHA512),
};

// Linear scan over the table. Each type appears once, so the first match is the only one, and NULL
// means the type is unlisted.
const mechanism_row* find_mechanism(CK_MECHANISM_TYPE type) {
    for (const auto& row : mechanism_table)
        if (row.type == type) return &row;
    return nullptr;
}

}  // namespace kr
