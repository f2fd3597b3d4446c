#pragma once
// Host-side digests: SHA-1, SHA-256, SHA-384 and SHA-512.
#include "context_base.h"
#include "hash_traits.h"

namespace kr {

template <class H>
class cpp_digest_transformer final : public digest_context {
public:
    std::uint32_t digest_size() const override { return H::DIGESTSIZE; }

    void update(const std::uint8_t* data, std::size_t length) override {
        hash_update(hash_, data, length);
    }

    // TruncatedFinal restarts the hash, so the context stands as if new.
    void finalize(std::uint8_t* out) override { hash_.TruncatedFinal(out, H::DIGESTSIZE); }

private:
    H hash_;
};

}  // namespace kr
