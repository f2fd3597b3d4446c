/*
 * Hands out random bytes in a fixed order: scripted bytes first, then either the seeded SHA-256
 * stream or RAND_bytes. Unused digest bytes are kept in pending_, so consecutive calls read one
 * continuous stream.
 */
#include "random_source.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "byte_order.h"

namespace kremu {

void random_source::seed(std::uint64_t seed) {
    seed_ = seed;
    // Reseeding restarts the block counter and drops any unused digest tail, so the stream starts
    // over from block 0.
    block_ = 0;
    pending_.clear();
}

void random_source::use_system() {
    seed_.reset();
    // block_ is kept here; a later seed() resets it anyway.
    pending_.clear();
}

void random_source::script(std::span<const std::uint8_t> bytes) {
    scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
}

bool random_source::fill(std::span<std::uint8_t> out) {
    // With 10 scripted bytes and a 40-byte request, the first 10 come from the script and the
    // other 30 from the current mode.
    const std::size_t from_script = std::min(out.size(), scripted_.size());
    std::copy_n(scripted_.begin(), from_script, out.begin());
    scripted_.erase(scripted_.begin(), scripted_.begin() + static_cast<std::ptrdiff_t>(from_script));
    out = out.subspan(from_script);
    if (out.empty()) return true;
    if (seed_) {
        fill_deterministic(out);
        return true;
    }
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void random_source::fill_deterministic(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (pending_.empty()) {
            std::vector<std::uint8_t> input;
            append_le64(input, *seed_);
            append_le64(input, block_++);
            pending_.resize(EVP_MAX_MD_SIZE);
            unsigned int length = 0;
            EVP_Digest(input.data(), input.size(), pending_.data(), &length, EVP_sha256(), nullptr);
            pending_.resize(length);
        }
        // For example, 30 bytes wanted from a fresh 32-byte block: 30 are copied and 2 stay in
        // pending_ for the next call.
        const std::size_t take = std::min(out.size(), pending_.size());
        std::copy_n(pending_.begin(), take, out.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
        out = out.subspan(take);
    }
}

}  // namespace kremu
