/*
 * Keeps a queue of packets bound for the host, shared by three calls. queue_transfer cuts a reply
 * into packet-sized chunks, and queue_failure puts an error marker in the same queue. read drains
 * packets in order until a short packet, a full room, an empty queue or a marker stops it.
 */
#include "bulk_in_pipe.h"

#include <algorithm>

namespace kremu {

void bulk_in_pipe::queue_transfer(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += packet_size_) {
        const auto chunk = bytes.subspan(at, std::min<std::size_t>(packet_size_, bytes.size() - at));
        packets_.push_back({{chunk.begin(), chunk.end()}, false});
    }
    // For 128 bytes with a packet size of 64, this gives two full packets and then an empty one,
    // so the reply still ends on a short packet. An empty transfer queues just the empty packet.
    if (bytes.size() % packet_size_ == 0) packets_.push_back({});
}

void bulk_in_pipe::queue_failure() {
    packets_.push_back({{}, true});
}

in_result bulk_in_pipe::read(std::size_t room) {
    in_result result;
    if (packets_.empty()) {
        result.status = xfer_status::no_data;
        return result;
    }
    if (packets_.front().failure) {
        packets_.pop_front();
        result.status = xfer_status::error;
        return result;
    }
    while (!packets_.empty() && !packets_.front().failure) {
        const std::vector<std::uint8_t> bytes = std::move(packets_.front().bytes);
        packets_.pop_front();
        // room minus data.size() cannot wrap, because read returns as soon as data reaches room.
        if (bytes.size() > room - result.data.size()) {
            // Babble: the device sent more than the host asked for.
            result.status = xfer_status::overflow;
            return result;
        }
        result.data.insert(result.data.end(), bytes.begin(), bytes.end());
        // A short packet, including the zero-length one queued after full packets, ends the
        // transfer.
        if (bytes.size() < packet_size_ || result.data.size() == room) return result;
    }
    // The loop also stops at a failure marker, which is left queued for the next read.
    result.status = xfer_status::no_data;
    return result;
}

}  // namespace kremu
