#pragma once
// Shared by the harnesses: a fake token device that answers every request
// frame with replies the fuzzer chose, and small helpers.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "token/secure_channel.h"
#include "token/token_link.h"
#include "usb/tk_usb_device.h"

namespace krfuzz {

using bytes = std::vector<std::uint8_t>;

// A broken invariant is a finding like a sanitizer report: say which, stop.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void expect(bool ok, const char* what) {
    if (!ok) fail(what);
}

// One reply as the token would send it: header (magic, echoed sequence byte,
// status byte, 16-bit length) and payload, or exactly the raw bytes given.
struct reply {
    std::uint8_t device_status = 0;
    bytes payload;
    bool encrypted = false;  // payload encrypted under the link's keys, bit 7 set
    bool raw = false;        // send `payload` as the whole transfer, no header
    bool fail_read = false;  // the first read of this reply fails, as a USB error would
};

// A TkUsbDevice behind a token_link: each bulk write of a frame queues the
// next scripted reply (none left: the reads fail, as a silent token's would
// time out); bulk reads hand it out in chunks of at most the length asked.
class scripted_device final : public kr::TkUsbDevice {
public:
    std::deque<reply> replies;
    const kr::session_keys* keys = nullptr;  // for encrypted replies
    std::vector<bytes> writes;               // every request frame, as sent
    bool keep_writes = false;
    // Asked for a reply when the queue is empty; nothing means silence.
    std::function<std::optional<reply>(const std::uint8_t* request, std::size_t length)> next_reply;
    // Asked for every endpoint status, halt test and halt clearing; none: never halted.
    std::function<bool()> halted;
    std::function<bool()> control_ok;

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
        return !control_ok || control_ok();
    }

    bool bulk_write(std::uint32_t, const std::uint8_t* data, std::uint32_t length) override {
        if (keep_writes) writes.emplace_back(data, data + length);
        pending_.clear();
        fail_read_ = false;
        if (length < 8) return true;
        reply next;
        if (!replies.empty()) {
            next = std::move(replies.front());
            replies.pop_front();
        } else if (next_reply) {
            auto generated = next_reply(data, length);
            if (!generated) return true;
            next = std::move(*generated);
        } else {
            return true;
        }
        fail_read_ = next.fail_read;
        if (next.raw) {
            pending_ = std::move(next.payload);
            return true;
        }
        if (next.encrypted && keys != nullptr && !next.payload.empty())
            kr::ctr_encrypt(*keys, next.payload.data(), next.payload.data(), next.payload.size());
        const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(next.payload.size(), 0xFFFF));
        pending_ = {'K', 'R', 'V', 'W', data[4],
                    static_cast<std::uint8_t>((next.device_status & 0x3F) | (next.encrypted ? 0x80 : 0)),
                    static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
        pending_.insert(pending_.end(), next.payload.begin(), next.payload.begin() + n);
        return true;
    }

    bool bulk_read(std::uint32_t, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override {
        if (fail_read_) {
            fail_read_ = false;
            pending_.clear();
            return false;
        }
        if (pending_.empty()) return false;
        const std::size_t n = std::min<std::size_t>(length, pending_.size());
        std::copy_n(pending_.begin(), n, buffer);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        *transferred = static_cast<std::uint32_t>(n);
        return true;
    }

    bool is_halted(std::uint8_t) override { return halted && halted(); }
    bool discard_input(std::uint8_t) override {
        pending_.clear();
        return true;
    }
    bool clear_halt(std::uint8_t) override { return !control_ok || control_ok(); }
    bool open(libusb_device*, std::uint8_t) override { return true; }
    kr::usb_open_result open_with_result(libusb_device*, std::uint8_t) override {
        return kr::usb_open_result::opened;
    }
    bool get_endpoint_status(std::uint8_t, std::uint8_t status[2]) override {
        status[0] = halted && halted() ? 1 : 0;
        status[1] = 0;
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
    bool fail_read_ = false;
};

// Fixed session keys, so that an encrypted reply decrypts to the bytes the
// fuzzer chose.
inline std::unique_ptr<kr::session_keys> fixed_keys() {
    auto keys = std::make_unique<kr::session_keys>();
    for (std::size_t i = 0; i < keys->block.size(); ++i)
        keys->block[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    return keys;
}

// A token_link over a scripted device; with `secure` the channel is up under
// fixed keys, as after a key agreement.
struct scripted_link {
    kr::token_link link;
    scripted_device* device = nullptr;

    explicit scripted_link(bool secure) {
        auto owned = std::make_unique<scripted_device>();
        device = owned.get();
        link.device = std::move(owned);
        link.session_id = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
        link.session_open = 1;
        if (secure) {
            link.keys = fixed_keys();
            link.secure = 1;
            device->keys = link.keys.get();
        }
    }

    // The next reply: status 0 with this payload, encrypted when the channel is up.
    void answer(bytes payload, std::uint8_t status = 0) {
        device->replies.push_back({status, std::move(payload), link.secure != 0, false});
    }
};

// The rest of the input as bytes.
inline bytes rest(FuzzedDataProvider& in) { return in.ConsumeRemainingBytes<std::uint8_t>(); }

inline bytes take(FuzzedDataProvider& in, std::size_t max) {
    return in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, max));
}

}  // namespace krfuzz
