#pragma once
// The token's vendor hardware-feature object: it has no token record, exists
// while the status record's mode byte is 2, and carries a class, a feature
// type and a 24-byte value (a fixed identifier and the two values of query
// selector 17).
#include <array>
#include <cstdint>

#include "common/pkcs11_types.h"
#include "token/token_status_record.h"

namespace kr {

inline constexpr std::uint8_t vendor_feature_mode = 2;
inline constexpr std::size_t vendor_feature_value_size = 24;
inline constexpr std::array<std::uint8_t, 16> vendor_feature_identifier{
    'K', 'R', 'V', 'W', '-', 'F', 'E', 'A', 'T', 'U', 'R', 'E', '-', 'V', '0', '1'};

bool vendor_feature_object_exists(const token_status_record& record);

// The identifier, then both values little-endian.
std::array<std::uint8_t, vendor_feature_value_size> vendor_feature_value(std::uint32_t first,
                                                                         std::uint32_t second);

// Answers a template with the rules of every other object: an attribute the
// object lacks gives CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV get_vendor_feature_attributes(std::uint32_t first, std::uint32_t second,
                                    CK_ATTRIBUTE* attributes, CK_ULONG attribute_count);

}  // namespace kr
