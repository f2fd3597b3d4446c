/*
 * Acts as the token end for the command tests. Each bulk_write is stored in writes, and when a
 * reply is queued and the write is at least the eight-byte header, it pops that reply. It encrypts
 * the reply's payload with keys if the reply is marked encrypted, then stages header plus payload
 * in pending_. bulk_read hands pending_ out in slices of at most the requested length, so a header
 * read followed by a payload read each get their part. Tests queue replies before running a
 * command; for encrypted replies they point keys at the same session_keys the link holds.
 */
#pragma once
// A TkUsbDevice that records every request frame and answers each one with
// the next scripted reply, echoing the request's sequence byte. Without a
// scripted reply the header read fails, as a vanished token would.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include "token/secure_channel.h"
#include "usb/tk_usb_device.h"

namespace kr::testing {

using bytes = std::vector<std::uint8_t>;

struct scripted_reply {
    std::uint8_t device_status = 0;
    bytes payload;
    bool encrypted = false;  // payload encrypted under the device's keys
};

class scripted_device : public TkUsbDevice {
public:
    std::vector<bytes> writes;
    // Consumed front first, one per qualifying write; a write too short for a header leaves the
    // queue untouched.
    std::deque<scripted_reply> replies;
    const session_keys* keys = nullptr;  // for encrypted replies

    void close() override {}
    bool is_open() const override { return true; }
    std::uint32_t out_endpoint_count() const override { return 1; }
    std::uint32_t in_endpoint_count() const override { return 1; }
    std::uint8_t out_endpoint_address(std::uint32_t index) const override {
        // Only endpoint index 0 exists; any other index throws.
        if (index != 0) throw std::out_of_range("out endpoint");
        return 0x01;
    }
    std::uint8_t in_endpoint_address(std::uint32_t index) const override {
        if (index != 0) throw std::out_of_range("in endpoint");
        return 0x81;
    }
    bool enable_zero_length_packets(std::uint8_t) override { return true; }
    bool set_timeout(std::uint8_t, std::uint32_t) override { return true; }
    bool control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                          std::uint16_t, std::uint8_t*) override {
        return true;
    }

    bool bulk_write(std::uint32_t, const std::uint8_t* data, std::uint32_t length) override {
        writes.emplace_back(data, data + length);
        // Unread bytes of an earlier reply are dropped, so every request starts from a clean
        // reply.
        pending_.clear();
        if (replies.empty() || length < 8) return true;
        scripted_reply reply = std::move(replies.front());
        replies.pop_front();
        // A reply marked encrypted but with no keys or no payload goes out unencrypted, though
        // still flagged.
        if (reply.encrypted && keys != nullptr && !reply.payload.empty())
            ctr_encrypt(*keys, reply.payload.data(), reply.payload.data(), reply.payload.size());
        // Truncated to 16 bits, the width of the header's length field.
        const auto n = static_cast<std::uint16_t>(reply.payload.size());
        // Header: four fixed bytes, the request's byte 4 echoed as the sequence, the status with
        // bit 7 set for encrypted payloads, then the payload length low byte first; a 3-byte
        // payload gives 3, 0.
        pending_ = {'K', 'R', 'V', 'W', data[4],
                    static_cast<std::uint8_t>(reply.device_status | (reply.encrypted ? 0x80 : 0)),
                    static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        pending_.insert(pending_.end(), reply.payload.begin(), reply.payload.end());
        return true;
    }

    bool bulk_read(std::uint32_t, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override {
        // Nothing staged reads as a failed transfer.
        if (pending_.empty()) return false;
        const std::size_t n = std::min<std::size_t>(length, pending_.size());
        std::copy_n(pending_.begin(), n, buffer);
        // Consumed bytes are removed, so the next read continues where this one stopped.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        *transferred = static_cast<std::uint32_t>(n);
        return true;
    }

    bool is_halted(std::uint8_t) override { return false; }
    bool discard_input(std::uint8_t) override { return true; }
    bool clear_halt(std::uint8_t) override { return true; }
    bool open(libusb_device*, std::uint8_t) override { return true; }
    usb_open_result open_with_result(libusb_device*, std::uint8_t) override {
        return usb_open_result{};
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

}  // namespace kr::testing
