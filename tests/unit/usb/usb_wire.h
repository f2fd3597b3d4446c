#pragma once
// A simulated bulk pipe pair with USB packet semantics, for the transfer
// rules above it. A host IN transfer takes packets until its buffer is full
// or a short (or zero-length) packet ends it; a packet larger than the room
// left overflows; with nothing queued it times out. A host OUT transfer of n
// bytes becomes ceil(n / M) packets (one zero-length packet for n = 0).
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace kr::test {

using bytes = std::vector<std::uint8_t>;

class usb_wire {
public:
    explicit usb_wire(std::uint16_t max_packet) : max_packet(max_packet) {}

    // Host side, with libusb_bulk_transfer's conventions.
    int host_out(const std::uint8_t* data, int length, int* transferred)
    {
        out_transfer_lengths.push_back(length);
        int offset = 0;
        do {
            const int chunk = std::min<int>(max_packet, length - offset);
            out_packets.emplace_back(data + offset, data + offset + chunk);
            offset += chunk;
        } while (offset < length);
        *transferred = length;
        return LIBUSB_SUCCESS;
    }

    int host_in(std::uint8_t* data, int length, int* transferred)
    {
        ++in_transfers;
        in_transfer_lengths.push_back(length);
        *transferred = 0;
        if (in_packets.empty())
            return LIBUSB_ERROR_TIMEOUT;
        while (*transferred < length) {
            if (in_packets.empty())
                return LIBUSB_ERROR_TIMEOUT;  // a full packet promised more
            const bytes& packet = in_packets.front();
            if (static_cast<int>(packet.size()) > length - *transferred)
                return LIBUSB_ERROR_OVERFLOW;
            std::copy(packet.begin(), packet.end(), data + *transferred);
            *transferred += static_cast<int>(packet.size());
            const bool short_packet = packet.size() < max_packet;
            in_packets.pop_front();
            if (short_packet)
                break;
        }
        return LIBUSB_SUCCESS;
    }

    // Token side: one IN transfer, ended by a zero-length packet when it
    // fills whole packets.
    void token_send(const bytes& transfer)
    {
        std::size_t offset = 0;
        while (transfer.size() - offset >= max_packet) {
            in_packets.emplace_back(transfer.begin() + offset,
                                    transfer.begin() + offset + max_packet);
            offset += max_packet;
        }
        in_packets.emplace_back(transfer.begin() + offset, transfer.end());
    }

    // Token side: the next complete OUT transfer, which ends with the first
    // short packet; nothing while no short packet has arrived.
    std::optional<bytes> token_receive()
    {
        auto end = std::find_if(out_packets.begin(), out_packets.end(),
                                [&](const bytes& p) { return p.size() < max_packet; });
        if (end == out_packets.end())
            return std::nullopt;
        bytes transfer;
        for (auto it = out_packets.begin(); it != end + 1; ++it)
            transfer.insert(transfer.end(), it->begin(), it->end());
        out_packets.erase(out_packets.begin(), end + 1);
        return transfer;
    }

    std::uint16_t max_packet;
    std::deque<bytes> in_packets;
    std::deque<bytes> out_packets;
    std::vector<int> out_transfer_lengths;
    std::vector<int> in_transfer_lengths;
    int in_transfers = 0;
};

}  // namespace kr::test
