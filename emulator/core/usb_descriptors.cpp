#include "usb_descriptors.h"

#include <array>
#include <initializer_list>
#include <string_view>

#include "byte_order.h"

namespace kremu {
namespace {

constexpr std::uint16_t device_release = 0x0100;
constexpr std::array<std::string_view, 3> strings{
    "VELMO CORPORATION",  // iManufacturer
    "KIRVA DADA",         // iProduct
    "KREMU-0001",         // iSerialNumber
};

// Byte by byte: GCC 12 at -O3 misreads vector::insert of a short
// initializer list as an over-read.
void append_bytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

void append_endpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint16_t packet_size) {
    append_bytes(out, {7, 0x05, address, 0x02});  // bulk
    append_le16(out, packet_size);
    out.push_back(0);  // bInterval
}

}  // namespace

std::vector<std::uint8_t> device_descriptor(const usb_identity& identity) {
    // USB 2.0 device of vendor class; packet size 512 means high speed.
    std::vector<std::uint8_t> d{18, 0x01};
    append_le16(d, 0x0200);
    append_bytes(d, {0xFF, 0x00, 0x00, 64});
    append_le16(d, identity.vendor_id);
    append_le16(d, identity.product_id);
    append_le16(d, device_release);
    append_bytes(d, {1, 2, 3, 1});  // string indices, one configuration
    return d;
}

std::vector<std::uint8_t> configuration_descriptor(const usb_identity& identity) {
    constexpr std::uint16_t total = 9 + 9 + 7 + 7;
    std::vector<std::uint8_t> c{9, 0x02};
    append_le16(c, total);
    append_bytes(c, {1, 1, 0, 0x80, 50});  // one interface, value 1, bus powered, 100 mA
    append_bytes(c, {9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0});
    append_endpoint(c, bulk_in_address, identity.packet_size);
    append_endpoint(c, bulk_out_address, identity.packet_size);
    return c;
}

std::optional<std::vector<std::uint8_t>> string_descriptor(std::uint8_t index) {
    if (index == 0) return std::vector<std::uint8_t>{4, 0x03, 0x09, 0x04};  // en-US
    if (index > strings.size()) return std::nullopt;
    const std::string_view text = strings[index - 1];
    std::vector<std::uint8_t> s{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char ch : text) append_le16(s, static_cast<std::uint8_t>(ch));
    return s;
}

}  // namespace kremu
