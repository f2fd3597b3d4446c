#pragma once
// The token's bulk IN endpoint: what it has queued for the host, packet by
// packet. A transfer that fills whole packets is followed by a zero-length
// packet, so the host always sees where a reply ends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "usb_function.h"

namespace kremu {

class bulk_in_pipe {
public:
    explicit bulk_in_pipe(std::uint16_t packet_size) : packet_size_(packet_size) {}

    void queue_transfer(std::span<const std::uint8_t> bytes);
    // The next read fails with an I/O error instead of delivering data.
    void queue_failure();
    void flush() { packets_.clear(); }
    bool empty() const { return packets_.empty(); }

    // One host IN transfer of at most room bytes. Packets are delivered until
    // the room is filled or a short packet ends the transfer. When the queue
    // runs dry before either, the status is no_data (the host's transfer
    // would time out) and data holds what was delivered.
    in_result read(std::size_t room);

private:
    struct packet {
        std::vector<std::uint8_t> bytes;
        bool failure = false;
    };
    std::uint16_t packet_size_;
    std::deque<packet> packets_;
};

}  // namespace kremu
