#pragma once
// The token's USB descriptors: one configuration, interface 0 alternate
// setting 0 (vendor class) with bulk IN 0x81 and bulk OUT 0x01.
#include <cstdint>
#include <optional>
#include <vector>

namespace kremu {

inline constexpr std::uint8_t bulk_in_address = 0x81;
inline constexpr std::uint8_t bulk_out_address = 0x01;

struct usb_identity {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t packet_size = 64;  // wMaxPacketSize of both bulk endpoints
};

std::vector<std::uint8_t> device_descriptor(const usb_identity& identity);
// Configuration, interface and endpoint descriptors (wTotalLength bytes).
std::vector<std::uint8_t> configuration_descriptor(const usb_identity& identity);
// String descriptor by index (0: language list); none for an unknown index.
std::optional<std::vector<std::uint8_t>> string_descriptor(std::uint8_t index);

}  // namespace kremu
