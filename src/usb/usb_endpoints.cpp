/*
 * Builds the per-direction bulk endpoint lists from an alternate setting and runs bulk writes and
 * buffered reads through a caller-supplied raw transfer function, so these rules work without a
 * real device behind them. A write sends the whole payload in one transfer and adds a zero-length
 * packet when the flag is on and the length is a whole number of packets. A read serves the
 * endpoint's one-packet buffer first, then moves whole packets straight into the caller's buffer,
 * and finally refills the packet buffer for a remainder or to take the packet that follows;
 * buffered and read_position carry leftover bytes between calls.
 */
#include "usb_endpoints.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace kr {

namespace {

constexpr std::uint8_t transfer_type_mask = 0x03;
constexpr std::uint8_t direction_in = 0x80;

bool is_bulk(const libusb_endpoint_descriptor& endpoint)
{
    return (endpoint.bmAttributes & transfer_type_mask) == LIBUSB_TRANSFER_TYPE_BULK;
}

// Reads one packet into the endpoint's buffer; the buffered count becomes
// what arrived.
bool refill_packet(InEndpoint& endpoint, const bulk_transfer_fn& transfer)
{
    int received = 0;
    if (transfer(endpoint.packet_buffer.data(), endpoint.max_packet_size, &received) < 0)
        return false;
    // The count is clamped so a negative or oversized report can never make buffered exceed the
    // buffer's size.
    endpoint.buffered = static_cast<std::uint16_t>(
        std::clamp(received, 0, static_cast<int>(endpoint.max_packet_size)));
    endpoint.read_position = 0;
    return true;
}

}  // namespace

usb_open_result collect_bulk_endpoints(const libusb_interface_descriptor& setting,
                                       std::uint8_t zero_length_packets,
                                       std::vector<InEndpoint>& in_endpoints,
                                       std::vector<OutEndpoint>& out_endpoints)
{
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& descriptor = setting.endpoint[i];
        if (!is_bulk(descriptor))
            continue;
        if (descriptor.wMaxPacketSize == 0)
            return usb_open_result::failed;
        // Bit 7 of the address selects IN; only IN endpoints get a zeroed buffer of one packet.
        if (descriptor.bEndpointAddress & direction_in) {
            InEndpoint endpoint;
            endpoint.address = descriptor.bEndpointAddress;
            endpoint.zero_length_packets = zero_length_packets;
            endpoint.max_packet_size = descriptor.wMaxPacketSize;
            endpoint.packet_buffer.assign(descriptor.wMaxPacketSize, 0);
            in_endpoints.push_back(std::move(endpoint));
        } else {
            OutEndpoint endpoint;
            endpoint.address = descriptor.bEndpointAddress;
            endpoint.zero_length_packets = zero_length_packets;
            endpoint.max_packet_size = descriptor.wMaxPacketSize;
            out_endpoints.push_back(endpoint);
        }
    }
    return usb_open_result::opened;
}

bool write_bulk(const OutEndpoint& endpoint, const std::uint8_t* data, std::uint32_t length,
                const bulk_transfer_fn& transfer)
{
    // The length must fit libusb's int, and a zero packet size would make the modulo below divide
    // by zero.
    if ((data == nullptr && length != 0) || length > INT_MAX || endpoint.max_packet_size == 0)
        return false;
    std::uint8_t empty = 0;
    // libusb does not write through an OUT buffer; the cast only meets its signature.
    auto* bytes = length != 0 ? const_cast<std::uint8_t*>(data) : &empty;
    int sent = 0;
    if (transfer(bytes, static_cast<int>(length), &sent) < 0 ||
        sent != static_cast<int>(length))
        return false;
    // With a 64-byte packet and the flag on, 128 bytes are followed by an empty packet; 100 bytes
    // stop after the first transfer.
    if (endpoint.zero_length_packets == 0 || length % endpoint.max_packet_size != 0)
        return true;
    return transfer(&empty, 0, &sent) >= 0;
}

bool read_bulk_buffered(InEndpoint& endpoint, std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred, const bulk_transfer_fn& transfer)
{
    if (buffer == nullptr || length == 0 || transferred == nullptr || length > INT_MAX ||
        endpoint.max_packet_size == 0)
        return false;

    const std::size_t packet = endpoint.max_packet_size;
    // Whatever the last refill left unread, possibly 0.
    const std::size_t unread = endpoint.buffered - endpoint.read_position;

    if (unread >= length) {
        std::memcpy(buffer, endpoint.packet_buffer.data() + endpoint.read_position, length);
        endpoint.read_position = static_cast<std::uint16_t>(endpoint.read_position + length);
        *transferred = length;
        // When a full packet has just been used up, the refill reads whatever follows, either the
        // zero-length packet that closes a transfer of whole packets or further data, into the
        // buffer.
        const bool full_packet_used_up =
            endpoint.read_position == endpoint.buffered && endpoint.buffered == packet;
        if (endpoint.zero_length_packets != 0 && full_packet_used_up)
            return refill_packet(endpoint, transfer);
        return true;
    }

    std::size_t delivered = unread;
    if (unread != 0)
        std::memcpy(buffer, endpoint.packet_buffer.data() + endpoint.read_position, unread);
    endpoint.buffered = 0;
    endpoint.read_position = 0;

    const std::size_t rest = length - delivered;
    // Only whole packets go straight to the caller, so the device never sends more than the buffer
    // holds: packet 64 and rest 150 read 128 directly and leave 22 for the refill.
    if (rest >= packet) {
        const int wanted = static_cast<int>(rest - rest % packet);
        int received = 0;
        if (transfer(buffer + delivered, wanted, &received) < 0)
            return false;
        delivered += static_cast<std::size_t>(std::clamp(received, 0, wanted));
        // A short direct read means the token ended its transfer, so nothing more is asked for.
        if (received < wanted) {
            *transferred = static_cast<std::uint32_t>(delivered);
            return true;
        }
    }

    // The refill runs for a partial-packet remainder, and with the flag on even after a full
    // delivery, in which case it takes the packet that follows a run of full packets.
    if (delivered < length || endpoint.zero_length_packets != 0) {
        if (!refill_packet(endpoint, transfer))
            return false;
        // A zero-length refill leaves buffered at 0, so the count stays short.
        if (delivered < length && endpoint.buffered != 0) {
            const std::size_t take = std::min<std::size_t>(length - delivered, endpoint.buffered);
            std::memcpy(buffer + delivered, endpoint.packet_buffer.data(), take);
            // Bytes beyond take stay buffered: a 64-byte packet with 22 wanted leaves 42 for the
            // next call.
            endpoint.read_position = static_cast<std::uint16_t>(take);
            delivered += take;
        }
    }
    *transferred = static_cast<std::uint32_t>(delivered);
    return true;
}

}  // namespace kr
