// Control requests of the token: the standard requests a host needs
// (status, features, descriptors, configuration) and the class request 0xFF
// that resets the link.
#include "byte_order.h"
#include "device_sessions.h"
#include "token_device.h"

namespace kremu {
namespace {

// Accepted only as type 0x21 with value, index and length all zero. Any other form stalls.
constexpr std::uint8_t link_reset_request = 0xFF;
// link_state from link_reset until both halts are cleared. Only set_halt's clear path and power_up
// return it to 1.
constexpr std::uint8_t link_resetting = 2;

namespace request {
constexpr std::uint8_t get_status = 0;
constexpr std::uint8_t clear_feature = 1;
constexpr std::uint8_t set_feature = 3;
constexpr std::uint8_t get_descriptor = 6;
constexpr std::uint8_t get_configuration = 8;
constexpr std::uint8_t set_configuration = 9;
constexpr std::uint8_t get_interface = 10;
constexpr std::uint8_t set_interface = 11;
}  // namespace request

namespace recipient {
constexpr std::uint8_t device = 0;
constexpr std::uint8_t interface = 1;
constexpr std::uint8_t endpoint = 2;
}  // namespace recipient

// The USB feature selector ENDPOINT_HALT. It is the only feature clear_feature and set_feature
// accept.
constexpr std::uint16_t endpoint_halt = 0;

struct setup_packet {
    std::uint8_t type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;

    // The bits follow the USB request type byte: bit 7 is direction, bits 5-6 are the kind (0
    // standard, 1 class) and bits 0-4 the recipient. For example, 0x21 is host-to-device, class,
    // interface.
    bool device_to_host() const { return (type & 0x80) != 0; }
    std::uint8_t kind() const { return (type >> 5) & 3; }
    std::uint8_t to() const { return type & 0x1F; }
};

setup_packet parse_setup(const std::uint8_t setup[8]) {
    const std::span<const std::uint8_t> s{setup, 8};
    // wValue, wIndex and wLength are little-endian at offsets 2, 4 and 6.
    return {s[0], s[1], load_le16(s, 2), load_le16(s, 4), load_le16(s, 6)};
}

xfer_status reply_with(std::vector<std::uint8_t> bytes, const setup_packet& setup,
                       std::vector<std::uint8_t>& data) {
    // The host's wLength caps the reply. A 9-byte reply asked for with length 4 sends 4 bytes, and
    // a shorter reply goes out unpadded.
    if (bytes.size() > setup.length) bytes.resize(setup.length);
    data = std::move(bytes);
    return xfer_status::ok;
}

}  // namespace

xfer_status token_device::control(const std::uint8_t setup[8], std::vector<std::uint8_t>& data) {
    if (!count_transfer()) return xfer_status::disconnected;
    // Vendor (2) and reserved (3) kinds stall, but the transfer has already been counted.
    switch (parse_setup(setup).kind()) {
    case 0: return standard_request(setup, data);
    case 1: return class_request(setup, data);
    default: return xfer_status::stall;
    }
}

xfer_status token_device::standard_request(const std::uint8_t raw[8], std::vector<std::uint8_t>& data) {
    const setup_packet s = parse_setup(raw);
    const bool in = s.device_to_host();
    switch (s.request) {
    case request::get_status:
        if (!in || s.value != 0) break;
        // For either bulk endpoint, the first byte reports its halt (1 halted). The endpoint with
        // index 0 falls through and gets {0,0}, and any other nonzero index stalls.
        if (s.to() == recipient::endpoint && (s.index == bulk_in_address || s.index == bulk_out_address))
            return reply_with({static_cast<std::uint8_t>(halted(static_cast<std::uint8_t>(s.index))), 0}, s, data);
        if ((s.to() == recipient::endpoint || s.to() == recipient::interface) && s.index != 0) break;
        if (s.to() > recipient::endpoint) break;
        return reply_with({0, 0}, s, data);
    case request::clear_feature:
    case request::set_feature:
        if (in || s.to() != recipient::endpoint || s.value != endpoint_halt) break;
        // Shares set_halt with clear_halt, but control has already counted this transfer, so it is
        // not counted twice.
        return set_halt(static_cast<std::uint8_t>(s.index), s.request == request::set_feature);
    case request::get_descriptor:
        if (!in || s.to() != recipient::device) break;
        if (auto bytes = descriptor(s.value)) return reply_with(std::move(*bytes), s, data);
        break;
    case request::get_configuration:
        if (!in || s.to() != recipient::device) break;
        // Always reports configuration 1. set_configuration accepts 0 or 1 but stores neither.
        return reply_with({1}, s, data);
    case request::set_configuration:
        if (in || s.to() != recipient::device || s.value > 1) break;
        return xfer_status::ok;
    case request::get_interface:
        if (!in || s.to() != recipient::interface || s.index != 0) break;
        return reply_with({0}, s, data);
    case request::set_interface:
        if (in || s.to() != recipient::interface || s.index != 0 || s.value != 0) break;
        return xfer_status::ok;
    default:
        break;
    }
    return xfer_status::stall;
}

xfer_status token_device::class_request(const std::uint8_t raw[8], std::vector<std::uint8_t>&) {
    const setup_packet s = parse_setup(raw);
    if (s.type != 0x21 || s.request != link_reset_request || s.value != 0 || s.index != 0 || s.length != 0)
        return xfer_status::stall;
    link_reset();
    return xfer_status::ok;
}

// Everything in flight goes, the channel keys and device sessions with it;
// the host then clears both halts and finds the link ready (state 1).
void token_device::link_reset() {
    // Nothing queued before the reset survives. With never_halt the endpoints stay unhalted, and
    // because clearing an unhalted endpoint returns early, link_state stays 2 until power_up.
    in_.flush();
    out_.flush();
    state_.channel.drop();
    end_all_sessions(state_);
    state_.link_state = link_resetting;
    if (faults_.never_halt) return;
    in_halted_ = true;
    out_halted_ = true;
}

xfer_status token_device::clear_halt(std::uint8_t endpoint) {
    if (!count_transfer()) return xfer_status::disconnected;
    return set_halt(endpoint, false);
}

xfer_status token_device::set_halt(std::uint8_t endpoint, bool halt) {
    // Endpoint 0 accepts any halt request and changes nothing. Any other address outside the two
    // bulk ones stalls.
    bool* flag = endpoint == bulk_in_address ? &in_halted_ : endpoint == bulk_out_address ? &out_halted_ : nullptr;
    if (!flag) return endpoint == 0 ? xfer_status::ok : xfer_status::stall;
    if (halt) {
        *flag = true;
        return xfer_status::ok;
    }
    // Clearing an endpoint that is not halted, or any clear under never_clear, reports ok and
    // keeps the IN queue.
    if (!*flag || faults_.never_clear) return xfer_status::ok;
    // Whatever was queued while the IN endpoint was halted is stale.
    if (endpoint == bulk_in_address) in_.flush();
    *flag = false;
    // The link is ready again only after the second clear. After clearing IN then OUT, state is
    // still 2 after IN and becomes 1 after OUT.
    if (state_.link_state == link_resetting && !in_halted_ && !out_halted_) state_.link_state = 1;
    return xfer_status::ok;
}

bool token_device::halted(std::uint8_t endpoint) const {
    // Any address other than the two bulk endpoints reads as not halted.
    return endpoint == bulk_in_address ? in_halted_ : endpoint == bulk_out_address && out_halted_;
}

std::optional<std::vector<std::uint8_t>> token_device::descriptor(std::uint16_t value) const {
    // The high byte of wValue is the descriptor type and the low byte its index: 1 is the device,
    // 2 the configuration, 3 any string index. Everything else returns nullopt, which stalls.
    const auto type = static_cast<std::uint8_t>(value >> 8);
    const auto index = static_cast<std::uint8_t>(value);
    if (type == 1 && index == 0) return device_descriptor(identity_);
    if (type == 2 && index == 0) return configuration_descriptor(identity_);
    if (type == 3) return string_descriptor(index);
    return std::nullopt;
}

}  // namespace kremu
