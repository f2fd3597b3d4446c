/*
 * Answers attribute templates for the token's vendor hardware-feature object and builds its
 * 24-byte value. vendor_feature_value puts the 16-byte identifier first, then two 32-bit numbers
 * little-endian at offsets 16 and 20. get_vendor_feature_attributes builds that value once and
 * answers each template entry through answer_feature_attribute, folding the per-entry results with
 * ranked_result.
 */
#include "vendor_feature_object.h"

#include <algorithm>

#include "attribute_value.h"

namespace kr {

namespace {

CK_RV answer_feature_attribute(const std::array<std::uint8_t, vendor_feature_value_size>& value,
                               CK_ATTRIBUTE* attribute) {
    // Only the class, the feature type and the value are answered; any other type is refused on
    // that entry alone, and the loop still answers the entries after it.
    switch (attribute->type) {
        case CKA_CLASS: return answer_ulong(attribute, CKO_HW_FEATURE);
        case CKA_HW_FEATURE_TYPE: return answer_ulong(attribute, CKH_VENDOR_DEFINED);
        case CKA_VALUE: return answer_bytes(attribute, value.data(), value.size());
        default: return answer_refused(attribute, CKR_ATTRIBUTE_TYPE_INVALID);
    }
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void put_le32(std::uint8_t* out, std::uint32_t number) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(number >> (8 * i));
}

}  // namespace

bool vendor_feature_object_exists(const token_status_record& record) {
    return record.mode == vendor_feature_mode;
}

std::array<std::uint8_t, vendor_feature_value_size> vendor_feature_value(std::uint32_t first,
                                                                         std::uint32_t second) {
    std::array<std::uint8_t, vendor_feature_value_size> value{};
    std::copy(vendor_feature_identifier.begin(), vendor_feature_identifier.end(), value.begin());
    put_le32(value.data() + 16, first);
    put_le32(value.data() + 20, second);
    return value;
}

CK_RV get_vendor_feature_attributes(std::uint32_t first, std::uint32_t second,
                                    CK_ATTRIBUTE* attributes, CK_ULONG attribute_count) {
    const auto value = vendor_feature_value(first, second);
    // Starting at CKR_OK makes an empty template (count 0) succeed; otherwise each entry's answer
    // is combined with the results so far through ranked_result.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < attribute_count; ++i)
        result = ranked_result(result, answer_feature_attribute(value, &attributes[i]));
    return result;
}

}  // namespace kr
