#pragma once
// A token_link over a device that answers each request frame with the next
// scripted reply (echoing the sequence byte) and records every frame, secure
// channel down so that request payloads can be read as sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "token/token_link.h"
#include "usb/tk_usb_device.h"

namespace kr::driver_test {

using bytes = std::vector<std::uint8_t>;

struct reply {
    std::uint8_t device_status = 0;
    bytes payload;
};

class scripted_token_device : public TkUsbDevice {
public:
    std::vector<bytes> frames;
    std::deque<reply> replies;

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
        if (replies.empty() || length < 8) return true;
        const reply next = std::move(replies.front());
        replies.pop_front();
        const auto n = static_cast<std::uint16_t>(next.payload.size());
        pending_ = {'K',
                    'R',
                    'V',
                    'W',
                    data[4],
                    next.device_status,
                    static_cast<std::uint8_t>(n),
                    static_cast<std::uint8_t>(n >> 8)};
        pending_.insert(pending_.end(), next.payload.begin(), next.payload.end());
        return true;
    }
    bool bulk_read(std::uint32_t, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override {
        if (pending_.empty()) return false;  // no reply scripted: a vanished token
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

private:
    bytes pending_;
};

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline const device_session_id test_session = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

inline bytes session_bytes() { return bytes(test_session.begin(), test_session.end()); }

class ScriptedTokenTest : public ::testing::Test {
protected:
    ScriptedTokenTest() {
        auto owned = std::make_unique<scripted_token_device>();
        device = owned.get();
        link.device = std::move(owned);
    }

    void open_session() {
        link.session_id = test_session;
        link.session_open = 1;
    }

    void script(std::uint8_t device_status, bytes payload = {}) {
        device->replies.push_back({device_status, std::move(payload)});
    }
    void script_ok(bytes payload = {}) { script(0, std::move(payload)); }

    std::size_t frames_sent() const { return device->frames.size(); }
    std::uint8_t command_of(std::size_t frame) const {
        return device->frames.at(frame).at(5) & 0x3F;
    }
    bytes payload_of(std::size_t frame) const {
        const bytes& f = device->frames.at(frame);
        return bytes(f.begin() + 8, f.end());
    }
    std::uint8_t last_command() const { return command_of(frames_sent() - 1); }
    bytes last_payload() const { return payload_of(frames_sent() - 1); }

    token_link link;
    scripted_token_device* device = nullptr;
};

}  // namespace kr::driver_test
