/*
 * Echoes each bulk OUT transfer back on bulk IN through a queue of messages, each holding a count
 * of bytes already sent, so one reply can span several IN transfers. bulk_in cuts replies on
 * packet boundaries and keeps a reply of whole packets queued until an empty IN closes it. control
 * answers endpoint GET_STATUS, the zero-packet probe and the halt request; clear_halt lifts a
 * halt. The two halt flags gate both bulk directions, and claiming the interface drops queued
 * replies but keeps the halts.
 */
#include "loopback_device.h"

#include <algorithm>

namespace kremu {

namespace {

// Splits a 16-bit value into the little-endian byte pair descriptors use: 0x0200 gives 0x00, then
// 0x02.
constexpr std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

std::uint16_t word_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

loopback_device::loopback_device(std::uint16_t packet_size) : packet_size_(packet_size) {}

std::vector<std::uint8_t> loopback_device::descriptors() const {
    // Packet sizes above 64 report USB 2.0, others 1.1; both endpoints carry the same size.
    const bool high_speed = packet_size_ > 64;
    return {
        // device
        18, 1, lo(high_speed ? 0x0200 : 0x0110), hi(high_speed ? 0x0200 : 0x0110), 0xFF, 0, 0, 64,
        lo(vendor), hi(vendor), lo(product), hi(product), 0x00, 0x01, 0, 0, 0, 1,
        // configuration: one interface, bus powered, 100 mA
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,
        // interface 0: two endpoints, vendor class
        9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
        // bulk IN 0x81, bulk OUT 0x01
        7, 5, 0x81, 2, lo(packet_size_), hi(packet_size_), 0,
        7, 5, 0x01, 2, lo(packet_size_), hi(packet_size_), 0,
    };
}

xfer_status loopback_device::bulk_out(const std::uint8_t* data, std::size_t len, bool zero_packet) {
    // A halted OUT refuses the transfer without queuing it.
    if (out_halted_) return xfer_status::stall;
    last_zero_packet_ = zero_packet;
    echo_.push_back({std::vector<std::uint8_t>(data, data + len), 0});
    return xfer_status::ok;
}

in_result loopback_device::bulk_in(std::size_t len) {
    if (in_halted_) return {xfer_status::stall, {}};
    if (echo_.empty()) return {xfer_status::no_data, {}};
    message& m = echo_.front();
    const std::size_t left = m.bytes.size() - m.sent;
    std::size_t take = std::min(left, len);
    // With 64-byte packets, a 100-byte reply and an 80-byte buffer: take 80 is cut to 64, below
    // 80, so overflow and nothing is sent. With a 64-byte buffer take stays 64 and 36 bytes wait
    // for the next IN.
    if (take < left) {
        // The host's buffer ends inside the reply: whole packets fit, the
        // next one would not.
        take = take / packet_size_ * packet_size_;
        if (take < len) return {xfer_status::overflow, {}};
    }
    auto first = m.bytes.begin() + static_cast<std::ptrdiff_t>(m.sent);
    in_result r{xfer_status::ok, std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(take))};
    m.sent += take;
    // A reply of whole packets that filled the host's buffer exactly is still
    // open: the zero-length packet closing it goes with the next IN transfer.
    const bool still_open = take % packet_size_ == 0 && take == len;
    if (m.sent == m.bytes.size() && !still_open) echo_.pop_front();
    return r;
}

xfer_status loopback_device::control(const std::uint8_t setup[8], std::vector<std::uint8_t>& data) {
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = word_at(setup + 2);
    const std::uint16_t index = word_at(setup + 4);
    if (type == 0x82 && request == 0) {  // GET_STATUS, endpoint
        if (index != 0x81 && index != 0x01) return xfer_status::stall;
        data = {static_cast<std::uint8_t>(halt_of(static_cast<std::uint8_t>(index)) ? 1 : 0), 0};
        return xfer_status::ok;
    }
    if (type == 0xA1 && request == probe_request) {
        data = {static_cast<std::uint8_t>(last_zero_packet_)};
        return xfer_status::ok;
    }
    if (type == 0x21 && request == probe_request && (value == 0x81 || value == 0x01)) {
        halt_of(static_cast<std::uint8_t>(value)) = true;
        return xfer_status::ok;
    }
    return xfer_status::stall;
}

xfer_status loopback_device::clear_halt(std::uint8_t endpoint) {
    if (endpoint != 0x81 && endpoint != 0x01) return xfer_status::error;
    halt_of(endpoint) = false;
    return xfer_status::ok;
}

// Replies left by an earlier client are dropped; halt flags stay as they were.
void loopback_device::on_claim() { echo_.clear(); }

}  // namespace kremu
