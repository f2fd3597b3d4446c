#pragma once
// A TkUsbDevice with one bulk endpoint each way that records every request
// frame and answers it with the reply frame of answer(), echoing the
// request's sequence byte. Nothing stalls and every status reads zero, so a
// test sees only what the token says. Without an answer the next read fails,
// as it would on a vanished token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "usb/tk_usb_device.h"

namespace kr::test_support {

using bytes = std::vector<std::uint8_t>;

struct token_answer {
    std::uint8_t status_byte = 0;  // device status, bit 7 for an encrypted payload
    bytes payload;
    bool misnumbered = false;  // sent under a sequence byte other than the request's
};

inline bytes reply_frame(std::uint8_t sequence, std::uint8_t status_byte, const bytes& payload) {
    bytes frame = {0x4B, 0x52, 0x56, 0x57, sequence, status_byte,
                   static_cast<std::uint8_t>(payload.size()),
                   static_cast<std::uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class answering_device : public TkUsbDevice {
public:
    std::vector<bytes> frames;  // every request frame, as written

    void close() override {}
    bool is_open() const override { return true; }
    std::uint32_t out_endpoint_count() const override { return 1; }
    std::uint32_t in_endpoint_count() const override { return 1; }
    std::uint8_t out_endpoint_address(std::uint32_t index) const override {
        if (index != 0) throw std::out_of_range("out endpoint");
        return 0x01;
    }
    std::uint8_t in_endpoint_address(std::uint32_t index) const override {
        if (index != 0) throw std::out_of_range("in endpoint");
        return 0x81;
    }
    bool enable_zero_length_packets(std::uint8_t) override { return true; }
    bool set_timeout(std::uint8_t, std::uint32_t) override { return true; }
    bool control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint16_t,
                          std::uint8_t*) override {
        return true;
    }

    bool bulk_write(std::uint32_t, const std::uint8_t* data, std::uint32_t length) override {
        frames.emplace_back(data, data + length);
        pending_.clear();
        if (length < 8) return true;
        if (const std::optional<token_answer> reply = answer(frames.back()))
            pending_ = reply_frame(reply->misnumbered ? data[4] ^ 0x80 : data[4],
                                   reply->status_byte, reply->payload);
        return true;
    }

    bool bulk_read(std::uint32_t, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override {
        if (pending_.empty()) return false;
        const std::size_t n = std::min<std::size_t>(length, pending_.size());
        std::copy_n(pending_.begin(), n, buffer);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        *transferred = static_cast<std::uint32_t>(n);
        return true;
    }

    bool is_halted(std::uint8_t) override { return false; }
    bool discard_input(std::uint8_t) override { return true; }
    bool clear_halt(std::uint8_t) override { return true; }
    bool open(libusb_device*, std::uint8_t) override { return true; }
    usb_open_result open_with_result(libusb_device*, std::uint8_t) override {
        return usb_open_result::opened;
    }
    bool get_endpoint_status(std::uint8_t, std::uint8_t status[2]) override {
        status[0] = status[1] = 0;
        return true;
    }
    bool get_interface_status(std::uint8_t, std::uint8_t status[2]) override {
        status[0] = status[1] = 0;
        return true;
    }
    bool get_device_status(std::uint8_t status[2]) override {
        status[0] = status[1] = 0;
        return true;
    }

protected:
    // The token's reply to one request frame (at least a header long).
    virtual std::optional<token_answer> answer(const bytes& request) = 0;

private:
    bytes pending_;
};

}  // namespace kr::test_support
