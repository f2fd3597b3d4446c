/*
 * Tests the vendor-defined hardware feature object: whether it exists for a given token mode, how
 * its value is built from the identifier and two 32-bit numbers, and which attributes the lookup
 * fills or refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/vendor_feature_object.h"

namespace kr {
namespace {

TEST(VendorFeatureObject, ExistsOnlyInMode2) {
    token_status_record r{};
    for (std::uint8_t mode : {0, 1, 3, 255}) {
        r.mode = mode;
        EXPECT_FALSE(vendor_feature_object_exists(r));
    }
    r.mode = 2;
    EXPECT_TRUE(vendor_feature_object_exists(r));
}

TEST(VendorFeatureObject, ValueRepeatsTheReplyBytes) {
    // Each number follows the identifier low byte first, so 0x04030201 and 0x08070605 give the
    // bytes 1 to 8 from offset 16.
    const auto value = vendor_feature_value(0x04030201, 0x08070605);
    EXPECT_TRUE(std::equal(vendor_feature_identifier.begin(), vendor_feature_identifier.end(),
                           value.begin()));
    const std::uint8_t tail[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), value.begin() + 16));
}

TEST(VendorFeatureObject, ThreeAttributesAndNothingElse) {
    CK_ULONG object_class = 0, feature_type = 0;
    std::uint8_t value[24] = {}, label[8] = {};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &object_class, sizeof object_class},
                        {CKA_HW_FEATURE_TYPE, &feature_type, sizeof feature_type},
                        {CKA_VALUE, value, sizeof value},
                        {CKA_LABEL, label, sizeof label}};
    // The unknown CKA_LABEL makes the call return CKR_ATTRIBUTE_TYPE_INVALID, yet the three known
    // attributes are still filled and the label's length becomes CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(get_vendor_feature_attributes(1, 2, t, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(object_class, CKO_HW_FEATURE);
    EXPECT_EQ(feature_type, CKH_VENDOR_DEFINED);
    EXPECT_EQ(t[2].ulValueLen, 24u);
    // The arguments 1 and 2 show up as the low bytes at offsets 16 and 20.
    EXPECT_EQ(value[16], 1);
    EXPECT_EQ(value[20], 2);
    EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    std::uint8_t small[16];
    CK_ATTRIBUTE too_small{CKA_VALUE, small, sizeof small};
    // A 16-byte buffer cannot hold the 24-byte value; the length is left at the caller's 16.
    EXPECT_EQ(get_vendor_feature_attributes(1, 2, &too_small, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(too_small.ulValueLen, 16u);
    // An empty template with a null pointer is accepted.
    EXPECT_EQ(get_vendor_feature_attributes(1, 2, nullptr, 0), CKR_OK);
}

}  // namespace
}  // namespace kr
