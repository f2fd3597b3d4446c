#pragma once
// Mask generation function MGF1 (RFC 8017 B.2.1) as seen by its owners.
#include <cstddef>
#include <cstdint>

namespace kr {

class MGF1_base {
public:
    virtual ~MGF1_base() = default;
    virtual std::size_t digest_size() const = 0;
    // The block made by the last next_block.
    virtual const std::uint8_t* block() const = 0;
    virtual void next_block(const std::uint8_t* seed, std::size_t seed_length) = 0;
    // out[0 .. mask_length) = MGF1(seed, mask_length). Nothing happens for a
    // NULL out or a zero length. out must not overlap the seed.
    virtual void generate(std::uint8_t* out, std::size_t mask_length, const std::uint8_t* seed,
                          std::size_t seed_length) = 0;
    virtual void reset() = 0;

protected:
    MGF1_base() = default;
    MGF1_base(const MGF1_base&) = delete;
    MGF1_base& operator=(const MGF1_base&) = delete;
};

}  // namespace kr
