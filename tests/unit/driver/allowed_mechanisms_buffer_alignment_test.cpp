// CKA_ALLOWED_MECHANISMS is written into whatever buffer the application
// hands over; PKCS#11 promises no alignment for pValue.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "driver/attribute_getters.h"

namespace kr {
namespace {

object_record rsa_public_with_verify_and_encrypt() {
    return {object_kind::public_key,
            static_cast<record_flags>(record_flag::verify | record_flag::encrypt),
            {{item_tag::key_type, false, {token_key_type::rsa}}}};
}

TEST(AllowedMechanismsBuffer, MisalignedBufferReceivesTheListByteForByte) {
    const object_record record = rsa_public_with_verify_and_encrypt();
    constexpr std::size_t count = 12;  // X_509, PKCS, four SHA-n, OAEP, five PSS
    constexpr std::size_t length = count * sizeof(CK_MECHANISM_TYPE);

    // One byte past an aligned start: never a valid CK_MECHANISM_TYPE address.
    alignas(CK_MECHANISM_TYPE) std::array<std::uint8_t, length + 1> storage{};
    CK_ATTRIBUTE attribute{CKA_ALLOWED_MECHANISMS, storage.data() + 1, length};
    ASSERT_EQ(get_rsa_public_key_attribute(record, &attribute), CKR_OK);
    ASSERT_EQ(attribute.ulValueLen, length);

    std::vector<CK_MECHANISM_TYPE> got(count);
    std::memcpy(got.data(), storage.data() + 1, length);
    const std::vector<CK_MECHANISM_TYPE> expected{
        CKM_RSA_X_509,       CKM_RSA_PKCS,          CKM_SHA1_RSA_PKCS,
        CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,   CKM_SHA512_RSA_PKCS,
        CKM_RSA_PKCS_OAEP,   CKM_RSA_PKCS_PSS,      CKM_SHA1_RSA_PKCS_PSS,
        CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(storage[0], 0u);  // nothing written before the buffer
}

TEST(AllowedMechanismsBuffer, MisalignedBufferOneEntryShortIsUntouched) {
    const object_record record = rsa_public_with_verify_and_encrypt();
    constexpr std::size_t length = 12 * sizeof(CK_MECHANISM_TYPE);
    std::array<std::uint8_t, length> storage{};
    storage.fill(0xEE);
    CK_ATTRIBUTE attribute{CKA_ALLOWED_MECHANISMS, storage.data() + 3,
                           length - sizeof(CK_MECHANISM_TYPE)};
    EXPECT_EQ(get_rsa_public_key_attribute(record, &attribute), CKR_BUFFER_TOO_SMALL);
    for (std::uint8_t byte : storage) EXPECT_EQ(byte, 0xEE);
}

}  // namespace
}  // namespace kr
