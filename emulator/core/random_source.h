#pragma once
// The token's random bytes: OpenSSL's RAND_bytes, or a seeded reproducible
// stream for known-answer tests. Bytes scripted by a test are handed out
// first, before either source is used.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace kremu {

class random_source {
public:
    // From now on the stream is SHA-256(seed || block counter), 8 bytes each
    // little-endian, block after block: the same seed gives the same bytes.
    void seed(std::uint64_t seed);
    // Back to RAND_bytes.
    void use_system();
    bool deterministic() const { return seed_.has_value(); }

    // The next bytes handed out, exactly these, whatever the mode.
    void script(std::span<const std::uint8_t> bytes);
    std::size_t scripted_pending() const { return scripted_.size(); }

    // False only when the system generator fails.
    bool fill(std::span<std::uint8_t> out);

private:
    void fill_deterministic(std::span<std::uint8_t> out);

    std::optional<std::uint64_t> seed_;
    std::uint64_t block_ = 0;
    std::vector<std::uint8_t> pending_;  // unused tail of the last deterministic block
    std::deque<std::uint8_t> scripted_;
};

}  // namespace kremu
