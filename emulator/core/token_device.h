#pragma once
// The emulated token as a USB function: descriptors, the two bulk
// endpoints with packet and zero-length-packet semantics, halts and the
// link reset, and behind them the frame layer, secure channel and command
// set. Not thread-safe (see usb_function.h).
#include <cstdint>
#include <span>
#include <vector>

#include "bulk_in_pipe.h"
#include "bulk_out_pipe.h"
#include "fault_plan.h"
#include "token_context.h"
#include "token_options.h"
#include "usb_descriptors.h"
#include "usb_function.h"

namespace kremu {

enum class open_refusal : std::uint8_t { none, busy, access_denied };

class token_device final : public usb_function {
public:
    // Throws std::invalid_argument for a packet size other than 64 or 512
    // and for a profile no token could hold.
    explicit token_device(const token_options& options = {});
    ~token_device() override;

    std::vector<std::uint8_t> descriptors() const override;
    std::uint16_t vendor_id() const override { return identity_.vendor_id; }
    std::uint16_t product_id() const override { return identity_.product_id; }
    std::uint16_t max_packet_size() const override { return identity_.packet_size; }

    xfer_status bulk_out(const std::uint8_t* data, std::size_t len, bool zero_packet) override;
    in_result bulk_in(std::size_t len) override;
    xfer_status control(const std::uint8_t setup[8], std::vector<std::uint8_t>& data) override;
    xfer_status clear_halt(std::uint8_t endpoint) override;
    void on_claim() override;
    void on_release() override;

    // The whole persistent state (PINs, counters, label, serial, objects).
    std::vector<std::uint8_t> save_state() const;
    // Replaces it and powers the token up afresh: sessions, logins, channel
    // keys, halts and queued transfers are gone. False, and no change, for
    // bytes that save_state did not produce.
    bool load_state(std::span<const std::uint8_t> bytes);

    // The next random bytes the token hands out (command 15), exactly these.
    void script_random(std::span<const std::uint8_t> bytes);

    fault_plan& faults() { return faults_; }
    token_state& state() { return state_; }
    const token_state& state() const { return state_; }

    bool halted(std::uint8_t endpoint) const;
    // Unplugged by the vanish fault: every transfer fails as disconnected.
    bool vanished() const { return vanished_; }
    // For the adapters: whether this open is refused, used up by the call.
    open_refusal take_open_refusal();
    // Bulk and control transfers seen so far (the vanish fault counts them).
    std::uint64_t transfer_count() const { return transfers_; }

private:
    bool count_transfer();
    void handle_frame(std::vector<std::uint8_t> frame);
    void answer(std::uint8_t sequence, device_reply reply, bool encrypt, const reply_fault_rule& fault);
    void send(std::vector<std::uint8_t> frame, reply_fault fault);
    void link_reset();
    void power_up();
    xfer_status standard_request(const std::uint8_t setup[8], std::vector<std::uint8_t>& data);
    xfer_status class_request(const std::uint8_t setup[8], std::vector<std::uint8_t>& data);
    xfer_status set_halt(std::uint8_t endpoint, bool halt);
    std::optional<std::vector<std::uint8_t>> descriptor(std::uint16_t value) const;

    usb_identity identity_;
    fault_plan faults_;
    token_state state_;
    bulk_in_pipe in_;
    bulk_out_pipe out_;
    bool in_halted_ = false;
    bool out_halted_ = false;
    bool vanished_ = false;
    std::uint64_t transfers_ = 0;
};

}  // namespace kremu
