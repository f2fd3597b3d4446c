/*
 * Adapts one shared emulated token to the module's USB device interface. open_with_result reads
 * the token's descriptors into lists of bulk IN and OUT endpoints and claims the token, all under
 * the token's lock. Bulk reads and writes go through the module's own kr::read_bulk_buffered and
 * kr::write_bulk, which drive a transfer function from transfer_on that locks the token and turns
 * each xfer_status into a libusb code. Control transfers are packed into an 8-byte setup packet,
 * and the status queries are GET_STATUS control transfers. Most calls also check that the token is
 * still plugged in at the bus address recorded when it was opened.
 */
#include "emu_usb_device.h"

#include <libusb.h>

#include <algorithm>
#include <span>
#include <stdexcept>

namespace kremu {
namespace {

// USB descriptor type codes (bDescriptorType) for interface and endpoint, and the bulk value of
// the transfer-type bits in an endpoint's bmAttributes.
constexpr std::uint8_t descriptor_interface = 4;
constexpr std::uint8_t descriptor_endpoint = 5;
constexpr std::uint8_t transfer_type_bulk = 2;

// no_data becomes a libusb timeout, so the module's transfer code sees an idle emulated endpoint
// the way it sees an idle real one.
int libusb_code(xfer_status status) {
    switch (status) {
    case xfer_status::ok: return LIBUSB_SUCCESS;
    case xfer_status::stall: return LIBUSB_ERROR_PIPE;
    case xfer_status::no_data: return LIBUSB_ERROR_TIMEOUT;
    case xfer_status::overflow: return LIBUSB_ERROR_OVERFLOW;
    case xfer_status::disconnected: return LIBUSB_ERROR_NO_DEVICE;
    case xfer_status::error: return LIBUSB_ERROR_IO;
    }
    // Reached only for a value outside the enumeration.
    return LIBUSB_ERROR_OTHER;
}

// The bulk endpoints of the first interface's first alternate setting, as
// the descriptors list them. False for a bulk endpoint of packet size 0.
bool collect_endpoints(std::span<const std::uint8_t> descriptors, std::uint8_t zero_length_packets,
                       std::vector<kr::InEndpoint>& in, std::vector<kr::OutEndpoint>& out) {
    bool in_first_setting = false;
    // Each descriptor starts with bLength and bDescriptorType. The walk stops when fewer than two
    // bytes remain or bLength is below 2, since a zero length would never advance. Example: an
    // 18-byte device descriptor, then configuration at 18, interface at 27 and endpoints at 36 and
    // 43.
    for (std::size_t at = 0; at + 2 <= descriptors.size() && descriptors[at] >= 2; at += descriptors[at]) {
        // A bLength running past the end gives a shortened view instead of reading beyond the
        // buffer; the size check below then skips a truncated endpoint.
        const auto d = descriptors.subspan(at, std::min<std::size_t>(descriptors[at], descriptors.size() - at));
        // Only endpoints between the first interface descriptor and the next one are collected; a
        // second interface descriptor ends the walk.
        if (d[1] == descriptor_interface) {
            if (in_first_setting) break;
            in_first_setting = true;
            continue;
        }
        if (!in_first_setting || d[1] != descriptor_endpoint || d.size() < 7) continue;
        if ((d[3] & 3) != transfer_type_bulk) continue;
        // wMaxPacketSize is little-endian: bytes 0x00, 0x02 give 512.
        const auto packet_size = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
        if (packet_size == 0) return false;
        // Bit 7 of bEndpointAddress set means an IN endpoint, such as 0x81.
        if (d[2] & 0x80) {
            kr::InEndpoint endpoint;
            endpoint.address = d[2];
            endpoint.zero_length_packets = zero_length_packets;
            endpoint.max_packet_size = packet_size;
            endpoint.packet_buffer.assign(packet_size, 0);
            in.push_back(std::move(endpoint));
        } else {
            kr::OutEndpoint endpoint;
            endpoint.address = d[2];
            endpoint.zero_length_packets = zero_length_packets;
            endpoint.max_packet_size = packet_size;
            out.push_back(endpoint);
        }
    }
    return true;
}

// The pointer refers into the vector and is invalidated when forget or a new open clears it.
template <typename Endpoint>
Endpoint* find_endpoint(std::vector<Endpoint>& endpoints, std::uint8_t address) {
    const auto it = std::find_if(endpoints.begin(), endpoints.end(),
                                 [&](const Endpoint& e) { return e.address == address; });
    return it == endpoints.end() ? nullptr : &*it;
}

}  // namespace

emu_usb_device::emu_usb_device(std::shared_ptr<shared_token> token) : token_(std::move(token)) {}

emu_usb_device::~emu_usb_device() {
    close();
}

// The token is told of the release only if this object had opened it and it is still at the same
// bus address. A token that was unplugged or replugged is not told, but the local endpoint state
// is dropped either way.
void emu_usb_device::close() {
    if (open_ && attached()) token_->with([](token_device& d) { d.on_release(); });
    forget();
}

// Drops only the local view; the token is not called.
void emu_usb_device::forget() {
    open_ = false;
    in_endpoints_.clear();
    out_endpoints_.clear();
}

std::uint32_t emu_usb_device::out_endpoint_count() const {
    return static_cast<std::uint32_t>(out_endpoints_.size());
}

std::uint32_t emu_usb_device::in_endpoint_count() const {
    return static_cast<std::uint32_t>(in_endpoints_.size());
}

// at() throws std::out_of_range for an index past the endpoint list.
std::uint8_t emu_usb_device::out_endpoint_address(std::uint32_t index) const {
    return out_endpoints_.at(index).address;
}

std::uint8_t emu_usb_device::in_endpoint_address(std::uint32_t index) const {
    return in_endpoints_.at(index).address;
}

// Looks in the OUT list first, then the IN list. Before open both lists are empty, so this returns
// false.
bool emu_usb_device::enable_zero_length_packets(std::uint8_t address) {
    if (auto* out = find_endpoint(out_endpoints_, address)) {
        out->zero_length_packets = 1;
        return true;
    }
    if (auto* in = find_endpoint(in_endpoints_, address)) {
        in->zero_length_packets = 1;
        return true;
    }
    return false;
}

// Timeouts are kept for form only: the emulated token answers at once, and
// a transfer with nothing to deliver fails as a timeout straight away.
bool emu_usb_device::set_timeout(std::uint8_t address, std::uint32_t milliseconds) {
    if (auto* out = find_endpoint(out_endpoints_, address)) {
        out->timeout_ms = milliseconds;
        return true;
    }
    if (auto* in = find_endpoint(in_endpoints_, address)) {
        in->timeout_ms = milliseconds;
        return true;
    }
    return false;
}

// Fails when the object is not open, when the token is no longer at the address it was opened at,
// or when a data stage of wLength bytes has no buffer.
bool emu_usb_device::control_transfer(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                      std::uint16_t wValue, std::uint16_t wIndex,
                                      std::uint16_t wLength, std::uint8_t* data) {
    if (!open_ || !attached() || (data == nullptr && wLength != 0)) return false;
    // Setup fields go out little-endian: wValue 0x0302 becomes bytes 0x02, 0x03.
    const std::uint8_t setup[8] = {bmRequestType, bRequest,
                                   static_cast<std::uint8_t>(wValue), static_cast<std::uint8_t>(wValue >> 8),
                                   static_cast<std::uint8_t>(wIndex), static_cast<std::uint8_t>(wIndex >> 8),
                                   static_cast<std::uint8_t>(wLength), static_cast<std::uint8_t>(wLength >> 8)};
    // Bit 7 of bmRequestType selects an IN request, whose reply comes back in buffer; an OUT
    // request hands its wLength bytes to the token.
    const bool in = (bmRequestType & 0x80) != 0;
    std::vector<std::uint8_t> buffer;
    if (!in && wLength != 0) buffer.assign(data, data + wLength);
    const xfer_status status = token_->with([&](token_device& d) { return d.control(setup, buffer); });
    if (status != xfer_status::ok) return false;
    if (!in) return true;
    // At most wLength bytes are copied, but only a reply of exactly wLength counts as success.
    // Example: wLength 2 with a 1-byte reply writes data[0] and returns false.
    std::copy_n(buffer.begin(), std::min<std::size_t>(buffer.size(), wLength), data);
    return buffer.size() == wLength;
}

// The returned function holds its own reference to the token and the address seen at open. gone()
// is evaluated on every call, so an unplug between two transfers makes the later one fail as
// no-device.
kr::bulk_transfer_fn emu_usb_device::transfer_on(bool in) const {
    auto token = token_;
    const std::uint64_t address = address_;
    const auto gone = [token, address] { return !token->plugged() || token->address() != address; };
    if (in) {
        return [token, gone](std::uint8_t* data, int length, int* transferred) {
            *transferred = 0;
            if (gone()) return libusb_code(xfer_status::disconnected);
            in_result result = token->with([&](token_device& d) { return d.bulk_in(static_cast<std::size_t>(length)); });
            // Clamped to the caller's length in case the token returns more; the bytes are copied
            // even when the status is not ok.
            const std::size_t count = std::min(result.data.size(), static_cast<std::size_t>(length));
            std::copy_n(result.data.begin(), count, data);
            *transferred = static_cast<int>(count);
            return libusb_code(result.status);
        };
    }
    return [token, gone](std::uint8_t* data, int length, int* transferred) {
        *transferred = 0;
        if (gone()) return libusb_code(xfer_status::disconnected);
        // All or nothing: an ok write reports every byte as sent, and any other status reports
        // none. The token is never asked for a terminating zero-length packet here.
        const xfer_status status = token->with(
            [&](token_device& d) { return d.bulk_out(data, static_cast<std::size_t>(length), false); });
        *transferred = status == xfer_status::ok ? length : 0;
        return libusb_code(status);
    };
}

bool emu_usb_device::bulk_write(std::uint32_t out_index, const std::uint8_t* data, std::uint32_t length) {
    // A closed object or a bad index fails without a transfer; a detached token is caught inside
    // the transfer function.
    if (!open_ || out_index >= out_endpoints_.size()) return false;
    return kr::write_bulk(out_endpoints_[out_index], data, length, transfer_on(false));
}

bool emu_usb_device::bulk_read(std::uint32_t in_index, std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t* transferred) {
    if (!open_ || in_index >= in_endpoints_.size()) return false;
    return kr::read_bulk_buffered(in_endpoints_[in_index], buffer, length, transferred, transfer_on(true));
}

// GET_STATUS with a 2-byte reply. The callers pass 0x80, 0x81 or 0x82: a device-to-host request to
// the device, interface or endpoint recipient.
bool emu_usb_device::get_status(std::uint8_t request_type, std::uint16_t index, std::uint8_t status[2]) {
    return control_transfer(request_type, LIBUSB_REQUEST_GET_STATUS, 0, index, 2, status);
}

bool emu_usb_device::get_endpoint_status(std::uint8_t address, std::uint8_t status[2]) {
    return get_status(0x82, address, status);
}

bool emu_usb_device::get_interface_status(std::uint8_t interface_number, std::uint8_t status[2]) {
    return get_status(0x81, interface_number, status);
}

bool emu_usb_device::get_device_status(std::uint8_t status[2]) {
    return get_status(0x80, 0, status);
}

bool emu_usb_device::is_halted(std::uint8_t address) {
    std::uint8_t status[2] = {0, 0};
    // Bit 0 of an endpoint's status is its halt flag. A failed query counts as not halted.
    return get_endpoint_status(address, status) && (status[0] & 1) != 0;
}

// Drops bytes staged for the IN endpoint without calling the token. Always returns true, even for
// an unknown address or a closed object.
bool emu_usb_device::discard_input(std::uint8_t address) {
    if (auto* in = find_endpoint(in_endpoints_, address)) {
        in->buffered = 0;
        in->read_position = 0;
    }
    return true;
}

bool emu_usb_device::clear_halt(std::uint8_t address) {
    if (!open_ || !attached()) return false;
    return token_->with([&](token_device& d) { return d.clear_halt(address); }) == xfer_status::ok;
}

bool emu_usb_device::open(libusb_device* device, std::uint8_t zero_length_packets) {
    return open_with_result(device, zero_length_packets) == kr::usb_open_result::opened;
}

// The libusb device is never read. close() runs first, so reopening releases any earlier claim.
// After the unlocked plugged check, the vanished check, the open refusal, the endpoint parse and
// on_claim all run under one lock. open_ is set only after on_claim.
kr::usb_open_result emu_usb_device::open_with_result(libusb_device*, std::uint8_t zero_length_packets) {
    close();
    if (!token_->plugged()) return kr::usb_open_result::no_device;
    address_ = token_->address();
    return token_->with([&](token_device& d) {
        if (d.vanished()) return kr::usb_open_result::no_device;
        switch (d.take_open_refusal()) {
        case open_refusal::busy: return kr::usb_open_result::busy;
        case open_refusal::access_denied: return kr::usb_open_result::access_denied;
        case open_refusal::none: break;
        }
        if (!collect_endpoints(d.descriptors(), zero_length_packets, in_endpoints_, out_endpoints_))
            return kr::usb_open_result::failed;
        d.on_claim();
        open_ = true;
        return kr::usb_open_result::opened;
    });
}

}  // namespace kremu
