#pragma once
// Test tooling for the runner itself: a device with the token's endpoint
// layout that echoes every bulk OUT transfer on bulk IN, with the same
// short-packet rules (a reply of whole packets ends with a zero-length
// packet). Control requests let a test halt endpoints and see whether the
// last OUT transfer asked for a zero-length packet.
#include <cstdint>
#include <deque>
#include <vector>

#include "usb_function.h"

namespace kremu {

class loopback_device final : public usb_function {
public:
    static constexpr std::uint16_t vendor = 0xF055;
    static constexpr std::uint16_t product = 0x4C42;
    // Class request, interface recipient. IN: one byte, 1 when the last
    // bulk OUT transfer asked for a zero-length packet. OUT with wValue =
    // endpoint: halt that endpoint.
    static constexpr std::uint8_t probe_request = 0xFF;

    explicit loopback_device(std::uint16_t packet_size = 64);

    std::vector<std::uint8_t> descriptors() const override;
    std::uint16_t vendor_id() const override { return vendor; }
    std::uint16_t product_id() const override { return product; }
    std::uint16_t max_packet_size() const override { return packet_size_; }

    xfer_status bulk_out(const std::uint8_t* data, std::size_t len, bool zero_packet) override;
    in_result bulk_in(std::size_t len) override;
    xfer_status control(const std::uint8_t setup[8], std::vector<std::uint8_t>& data) override;
    xfer_status clear_halt(std::uint8_t endpoint) override;
    void on_claim() override;
    void on_release() override {}

private:
    struct message {
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
    };

    bool& halt_of(std::uint8_t endpoint) { return endpoint & 0x80 ? in_halted_ : out_halted_; }

    std::uint16_t packet_size_;
    std::deque<message> echo_;
    bool in_halted_ = false;
    bool out_halted_ = false;
    bool last_zero_packet_ = false;
};

}  // namespace kremu
