#pragma once
// The token's bulk OUT endpoint: reassembles the host's packets into one
// transfer. A packet shorter than the packet size (a zero-length one
// included) ends the transfer, so a frame that fills whole packets is only
// complete once the host's zero-length packet arrives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kremu {

class bulk_out_pipe {
public:
    // Longer transfers are cut here; they can never be a valid frame anyway.
    static constexpr std::size_t max_kept = 8 + 65535 + 1;

    explicit bulk_out_pipe(std::uint16_t packet_size) : packet_size_(packet_size) {}

    // One packet of at most the packet size. Returns the whole transfer when
    // this packet ends it; a zero-length packet with nothing before it ends
    // no transfer.
    std::optional<std::vector<std::uint8_t>> receive_packet(std::span<const std::uint8_t> packet);
    void flush() { partial_.clear(); }
    bool pending() const { return !partial_.empty(); }

private:
    std::uint16_t packet_size_;
    std::vector<std::uint8_t> partial_;
};

}  // namespace kremu
