#pragma once
// The bulk endpoints of an opened device and the transfer rules on them:
// a zero-length packet ends every OUT transfer that fills whole packets, and
// IN data goes through a one-packet buffer that also consumes the
// zero-length packet the token sends in the same case.
#include <cstdint>
#include <functional>
#include <vector>

#include "common/byte_buffer.h"
#include "usb_open_result.h"

struct libusb_interface_descriptor;

namespace kr {

struct InEndpoint {
    std::uint8_t address = 0;
    std::uint8_t zero_length_packets = 0;
    std::uint16_t max_packet_size = 0;
    std::uint16_t buffered = 0;       // valid bytes in packet_buffer
    std::uint16_t read_position = 0;  // of those, already handed out
    std::uint32_t timeout_ms = 0;     // 0: no limit
    byte_buffer packet_buffer;        // max_packet_size bytes
};

struct OutEndpoint {
    std::uint8_t address = 0;
    std::uint8_t zero_length_packets = 0;
    std::uint16_t max_packet_size = 0;
    std::uint32_t timeout_ms = 0;
};

// One raw bulk transfer on the endpoint in question, with libusb's
// conventions: 0 or a negative error code, the byte count in *transferred.
using bulk_transfer_fn = std::function<int(std::uint8_t* data, int length, int* transferred)>;

// Records the bulk endpoints of an alternate setting in descriptor order,
// with the given zero-length-packet flag. A bulk endpoint with a maximum
// packet size of 0 can use neither rule, so it fails the opening.
usb_open_result collect_bulk_endpoints(const libusb_interface_descriptor& setting,
                                       std::uint8_t zero_length_packets,
                                       std::vector<InEndpoint>& in_endpoints,
                                       std::vector<OutEndpoint>& out_endpoints);

// The whole of data in one transfer, then a zero-length packet when the
// rules are on and the length is a multiple of the packet size.
bool write_bulk(const OutEndpoint& endpoint, const std::uint8_t* data, std::uint32_t length,
                const bulk_transfer_fn& transfer);

// Up to length bytes, buffered bytes first; *transferred gets the count,
// which may be short when the token ended its transfer early.
bool read_bulk_buffered(InEndpoint& endpoint, std::uint8_t* buffer, std::uint32_t length,
                        std::uint32_t* transferred, const bulk_transfer_fn& transfer);

}  // namespace kr
