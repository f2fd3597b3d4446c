/*
 * Gives the token_link tests two TkUsbDevice fakes with different aims. scripted_device plays back
 * a queue of read_step results, one per bulk_read, and lets on_write queue a reply as each request
 * arrives. It also models per-endpoint halts across is_halted and clear_halt, and logs every call
 * as a short string in events so tests can check call order. wire_device instead pushes writes and
 * reads through the module's own write_bulk and read_bulk_buffered over a usb_wire of a given
 * packet size. After each write it drains every complete transfer to the token callback, which can
 * queue the reply that later reads see.
 */
#pragma once
// Test doubles under token_link:
//  - scripted_device: every bulk read answers from a script (or from a
//    responder that sees each request), endpoint halts follow a small
//    model, and every call is logged in order;
//  - wire_device: the real packet-buffered transfer rules over a simulated
//    packet pipe, with a token-side responder that sees whole transfers.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/answering_device.h"
#include "token/frame_header.h"
#include "unit/usb/usb_wire.h"
#include "usb/tk_usb_device.h"
#include "usb/usb_endpoints.h"

namespace kr::test {

using test_support::reply_frame;

// Two lowercase hex digits, so 0x81 gives "81" and 0x01 gives "01"; used in event strings.
inline std::string hex_address(std::uint8_t address)
{
    static const char digits[] = "0123456789abcdef";
    return {digits[address >> 4], digits[address & 15]};
}

class scripted_device : public TkUsbDevice {
public:
    // One scripted bulk_read: ok false makes the read fail; otherwise data is copied up to the
    // requested length and any rest of it is dropped.
    struct read_step {
        bool ok = true;
        bytes data;
    };

    // --- script ---
    std::vector<std::uint8_t> out_addresses{0x01};
    std::vector<std::uint8_t> in_addresses{0x81};
    bool write_ok = true;
    // Consumed one step per bulk_read call; when empty, the read fails like a timeout.
    std::deque<read_step> reads;
    // Called with each written request; usually queues the token's reply.
    std::function<void(const bytes&)> on_write;
    // Return value of every control_transfer.
    bool control_ok = true;
    std::map<std::uint8_t, int> polls_before_halt;  // -1: never halts; absent: at once
    // Endpoints whose halt clear_halt reports as cleared but leaves in place.
    std::set<std::uint8_t> halt_survives_clear;
    // Endpoints where clear_halt fails and the halt stays.
    std::set<std::uint8_t> clear_fails;
    // set_timeout returns false for these and stores nothing.
    std::set<std::uint8_t> timeout_refused;

    // --- record ---
    std::vector<bytes> writes;
    // Counts bulk_read calls on valid indexes, including those that time out.
    int read_calls = 0;
    // Entries like "write 8", "read 8", "poll 81" or "clear 81", in call order.
    std::vector<std::string> events;
    std::map<std::uint8_t, std::uint32_t> timeouts;
    std::vector<std::uint8_t> zero_length_enabled;
    // Set through forget() and the destructor, so a test can see both after the link has destroyed
    // the device; the bools must outlive it.
    bool* forgotten_flag = nullptr;
    bool* destroyed_flag = nullptr;

    ~scripted_device() override
    {
        if (destroyed_flag)
            *destroyed_flag = true;
    }

    // Queues the token's reply to the request that carries this sequence byte.
    void queue_reply(std::uint8_t sequence, std::uint8_t status_byte, const bytes& payload)
    {
        // Split into the first eight bytes and the payload as two reads, so a header read then a
        // payload read each consume one step; an empty payload adds no second step.
        const bytes frame = reply_frame(sequence, status_byte, payload);
        reads.push_back({true, bytes(frame.begin(), frame.begin() + 8)});
        if (!payload.empty())
            reads.push_back({true, payload});
    }

    // Replies to every request with this status byte and payload.
    void answer_every_request(std::uint8_t status_byte, bytes payload)
    {
        // The payload is copied into the handler, and request[4], the sequence byte, is echoed, so
        // each request must be at least five bytes long.
        on_write = [this, status_byte, payload](const bytes& request) {
            queue_reply(request[4], status_byte, payload);
        };
    }

    // Counts writes, failed ones on valid indexes included, plus reads; writes to a bad index
    // aren't recorded.
    int usb_transfers() const { return static_cast<int>(writes.size()) + read_calls; }

    void close() override {}
    bool is_open() const override { return true; }
    std::uint32_t out_endpoint_count() const override
    {
        return static_cast<std::uint32_t>(out_addresses.size());
    }
    std::uint32_t in_endpoint_count() const override
    {
        return static_cast<std::uint32_t>(in_addresses.size());
    }
    std::uint8_t out_endpoint_address(std::uint32_t index) const override
    {
        // at() throws for an index past the scripted addresses.
        return out_addresses.at(index);
    }
    std::uint8_t in_endpoint_address(std::uint32_t index) const override
    {
        return in_addresses.at(index);
    }
    bool enable_zero_length_packets(std::uint8_t address) override
    {
        zero_length_enabled.push_back(address);
        return true;
    }
    bool set_timeout(std::uint8_t address, std::uint32_t milliseconds) override
    {
        if (timeout_refused.count(address))
            return false;
        timeouts[address] = milliseconds;
        return true;
    }
    bool control_transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length, std::uint8_t*) override
    {
        events.push_back("control " + hex_address(type) + " " + hex_address(request) + " " +
                         std::to_string(value) + " " + std::to_string(index) + " " +
                         std::to_string(length));
        return control_ok;
    }
    bool bulk_write(std::uint32_t index, const std::uint8_t* data, std::uint32_t length) override
    {
        // A bad index fails before anything is logged or recorded.
        if (index >= out_addresses.size())
            return false;
        events.push_back("write " + std::to_string(length));
        writes.emplace_back(data, data + length);
        // A failed write is still logged and recorded, but on_write never sees it.
        if (!write_ok)
            return false;
        if (on_write)
            on_write(writes.back());
        return true;
    }
    bool bulk_read(std::uint32_t index, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override
    {
        if (index >= in_addresses.size())
            return false;
        ++read_calls;
        events.push_back("read " + std::to_string(length));
        if (reads.empty())
            return false;  // the token sends nothing: a timeout
        read_step step = std::move(reads.front());
        reads.pop_front();
        if (!step.ok)
            return false;
        const std::size_t count = std::min<std::size_t>(length, step.data.size());
        std::copy_n(step.data.begin(), count, buffer);
        *transferred = static_cast<std::uint32_t>(count);
        return true;
    }
    bool is_halted(std::uint8_t address) override
    {
        events.push_back("poll " + hex_address(address));
        if (halted.count(address))
            return true;
        // Once cleared, an endpoint never halts again on this device.
        if (cleared.count(address))
            return false;  // the token halts each endpoint once per reset request
        const auto rule = polls_before_halt.find(address);
        const int needed = rule == polls_before_halt.end() ? 0 : rule->second;
        if (needed < 0)
            return false;
        // With needed N the endpoint halts on poll N+1: N = 2 gives false, false, then true, and
        // an absent rule halts on the first poll.
        if (polls[address]++ < needed)
            return false;
        // Stays halted across polls until clear_halt removes it.
        halted.insert(address);
        return true;
    }
    bool discard_input(std::uint8_t address) override
    {
        events.push_back("discard " + hex_address(address));
        return true;
    }
    bool clear_halt(std::uint8_t address) override
    {
        events.push_back("clear " + hex_address(address));
        if (clear_fails.count(address))
            return false;
        // Only removing an actual halt counts as a reset; clearing an endpoint that isn't halted
        // leaves it free to halt later.
        if (!halt_survives_clear.count(address) && halted.erase(address))
            cleared.insert(address);
        return true;
    }
    bool open(libusb_device*, std::uint8_t) override { return false; }
    usb_open_result open_with_result(libusb_device*, std::uint8_t) override
    {
        return usb_open_result::failed;
    }
    bool get_endpoint_status(std::uint8_t, std::uint8_t[2]) override { return false; }
    bool get_interface_status(std::uint8_t, std::uint8_t[2]) override { return false; }
    bool get_device_status(std::uint8_t[2]) override { return false; }
    void forget() override
    {
        if (forgotten_flag)
            *forgotten_flag = true;
    }

    // Counts events that begin with prefix: "poll " counts polls on every endpoint, "poll 81" only
    // on that one.
    int count_events(const std::string& prefix) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
            return e.rfind(prefix, 0) == 0;
        }));
    }

private:
    // Endpoints halted right now.
    std::set<std::uint8_t> halted;
    // Endpoints whose halt clear_halt has removed.
    std::set<std::uint8_t> cleared;
    // Polls per endpoint since construction, compared against polls_before_halt.
    std::map<std::uint8_t, int> polls;
};

// One bulk IN (0x81) and one bulk OUT (0x01) endpoint of packet size M with
// the module's transfer rules; the token side sees whole OUT transfers.
class wire_device : public TkUsbDevice {
public:
    // read_bulk_buffered works through in.packet_buffer, so it is sized to one zeroed packet here;
    // OUT gets no buffer.
    explicit wire_device(std::uint16_t max_packet) : wire(max_packet)
    {
        in.address = 0x81;
        in.max_packet_size = max_packet;
        in.packet_buffer.assign(max_packet, 0);
        out.address = 0x01;
        out.max_packet_size = max_packet;
    }

    usb_wire wire;
    // Called with every complete request transfer the token receives.
    std::function<void(const bytes&)> token;
    // Every complete request transfer the token side has received, in order.
    std::vector<bytes> received;

    void close() override {}
    bool is_open() const override { return true; }
    std::uint32_t out_endpoint_count() const override { return 1; }
    std::uint32_t in_endpoint_count() const override { return 1; }
    std::uint8_t out_endpoint_address(std::uint32_t index) const override
    {
        if (index != 0)
            throw std::out_of_range("endpoint");
        return out.address;
    }
    std::uint8_t in_endpoint_address(std::uint32_t index) const override
    {
        if (index != 0)
            throw std::out_of_range("endpoint");
        return in.address;
    }
    bool enable_zero_length_packets(std::uint8_t address) override
    {
        // Only the two known addresses accept the setting; anything else returns false.
        if (address == in.address)
            in.zero_length_packets = 1;
        else if (address == out.address)
            out.zero_length_packets = 1;
        else
            return false;
        return true;
    }
    bool set_timeout(std::uint8_t, std::uint32_t) override { return true; }
    bool control_transfer(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                          std::uint16_t, std::uint8_t*) override
    {
        return false;
    }
    bool bulk_write(std::uint32_t index, const std::uint8_t* data, std::uint32_t length) override
    {
        if (index != 0)
            return false;
        // write_bulk applies the module's OUT transfer rules, sending through wire.host_out.
        const bool ok = write_bulk(out, data, length, [this](std::uint8_t* d, int n, int* done) {
            return wire.host_out(d, n, done);
        });
        // Drained even when the write failed, so any transfer the token completed is still
        // delivered; token may queue its reply on the wire here.
        while (auto transfer = wire.token_receive()) {
            received.push_back(*transfer);
            if (token)
                token(*transfer);
        }
        return ok;
    }
    bool bulk_read(std::uint32_t index, std::uint8_t* buffer, std::uint32_t length,
                   std::uint32_t* transferred) override
    {
        if (index != 0)
            return false;
        // Reads go through the module's buffered IN path, pulling packets from wire.host_in into
        // in's packet buffer.
        return read_bulk_buffered(in, buffer, length, transferred,
                                  [this](std::uint8_t* d, int n, int* done) {
                                      return wire.host_in(d, n, done);
                                  });
    }
    // This model has no halts and no control transfers, and clear_halt always fails.
    bool is_halted(std::uint8_t) override { return false; }
    bool discard_input(std::uint8_t) override { return true; }
    bool clear_halt(std::uint8_t) override { return false; }
    bool open(libusb_device*, std::uint8_t) override { return false; }
    usb_open_result open_with_result(libusb_device*, std::uint8_t) override
    {
        return usb_open_result::failed;
    }
    bool get_endpoint_status(std::uint8_t, std::uint8_t[2]) override { return false; }
    bool get_interface_status(std::uint8_t, std::uint8_t[2]) override { return false; }
    bool get_device_status(std::uint8_t[2]) override { return false; }

    InEndpoint in;
    OutEndpoint out;
};

}  // namespace kr::test
