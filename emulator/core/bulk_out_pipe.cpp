/*
 * Appends each packet to partial_, capping the total at max_kept bytes. When a short packet
 * arrives and something has been gathered, it returns the gathered transfer and leaves partial_
 * empty.
 */
#include "bulk_out_pipe.h"

#include <algorithm>

namespace kremu {

std::optional<std::vector<std::uint8_t>> bulk_out_pipe::receive_packet(
    std::span<const std::uint8_t> packet) {
    const std::size_t keep = std::min(packet.size(), max_kept - std::min(max_kept, partial_.size()));
    partial_.insert(partial_.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(keep));
    if (packet.size() == packet_size_) return std::nullopt;
    if (partial_.empty()) return std::nullopt;
    std::vector<std::uint8_t> transfer;
    transfer.swap(partial_);
    return transfer;
}

}  // namespace kremu
