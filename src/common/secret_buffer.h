#pragma once
// Byte buffers for secrets that pass through the host: decrypted plaintext,
// the encoded blocks that carry it, the token's private-key results. Their
// storage is zero-filled whenever it is released, the old storage of a
// reallocation included, so no copy outlives its use.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "padded_text.h"

namespace kr {

// Hands storage out as Upstream (a stateless allocator) does and wipes it
// before handing it back.
template <class T, class Upstream = std::allocator<T>>
class wiping_allocator {
public:
    using value_type = T;

    template <class U>
    struct rebind {
        using other =
            wiping_allocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    wiping_allocator() = default;
    template <class U, class UpstreamU>
    wiping_allocator(const wiping_allocator<U, UpstreamU>&) noexcept {}

    T* allocate(std::size_t n) { return Upstream().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        zero_fill(p, n * sizeof(T));
        Upstream().deallocate(p, n);
    }

    template <class U, class UpstreamU>
    bool operator==(const wiping_allocator<U, UpstreamU>&) const noexcept {
        return true;
    }
};

using secret_buffer = std::vector<std::uint8_t, wiping_allocator<std::uint8_t>>;

}  // namespace kr
