#pragma once
// MGF1 over one of the Crypto++ hash classes. Its hash object is its own,
// independent of the hash of the context that owns it.
#include <algorithm>
#include <array>
#include <cstring>

#include "hash_traits.h"
#include "mgf1_base.h"

namespace kr {

template <class H>
class MGF1_core final : public MGF1_base {
public:
    std::size_t digest_size() const override { return H::DIGESTSIZE; }

    const std::uint8_t* block() const override { return block_.data(); }

    void next_block(const std::uint8_t* seed, std::size_t seed_length) override {
        const std::uint8_t counter_bytes[4] = {
            static_cast<std::uint8_t>(counter_ >> 24), static_cast<std::uint8_t>(counter_ >> 16),
            static_cast<std::uint8_t>(counter_ >> 8), static_cast<std::uint8_t>(counter_)};
        hash_update(hash_, seed, seed_length);
        hash_.Update(counter_bytes, sizeof counter_bytes);
        hash_.TruncatedFinal(block_.data(), block_.size());
        ++counter_;
    }

    // The RFC's limit L <= 2^32 * hLen is not tested: masks here are shorter
    // than an RSA modulus, which is below 65536 bytes.
    void generate(std::uint8_t* out, std::size_t mask_length, const std::uint8_t* seed,
                  std::size_t seed_length) override {
        if (out == nullptr || mask_length == 0) return;
        reset();
        std::size_t done = 0;
        while (done < mask_length) {
            next_block(seed, seed_length);
            const std::size_t n = std::min(mask_length - done, block_.size());
            std::memcpy(out + done, block_.data(), n);
            done += n;
        }
    }

    void reset() override { counter_ = 0; }

    std::uint32_t counter() const { return counter_; }

private:
    H hash_;
    std::array<std::uint8_t, H::DIGESTSIZE> block_{};
    std::uint32_t counter_ = 0;
};

}  // namespace kr
