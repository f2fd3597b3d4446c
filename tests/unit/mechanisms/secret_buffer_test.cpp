// The buffers that hold plaintext and private-key results are zero-filled
// whenever their storage goes back, a reallocation included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/secret_buffer.h"

namespace kr {
namespace {

// Looks at each block just before it is freed.
struct release_log {
    static inline int releases = 0;
    static inline int with_data_left = 0;
};

template <class T>
struct checking_upstream {
    using value_type = T;
    checking_upstream() = default;
    template <class U>
    checking_upstream(const checking_upstream<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++release_log::releases;
        if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; }))
            ++release_log::with_data_left;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const checking_upstream<U>&) const noexcept {
        return true;
    }
};

// The buffer type with its storage handed out by checking_upstream: a wiping
// allocator keeps its wiping over the checking one; any other allocator is
// replaced by it, and so is seen to leave its data behind.
template <class Allocator>
struct checked_allocator {
    using type = checking_upstream<typename Allocator::value_type>;
};
template <class T, class Upstream>
struct checked_allocator<wiping_allocator<T, Upstream>> {
    using type = wiping_allocator<T, checking_upstream<T>>;
};

template <class Buffer>
struct checked;
template <template <class, class> class Container, class T, class Allocator>
struct checked<Container<T, Allocator>> {
    using type = Container<T, typename checked_allocator<Allocator>::type>;
};

// What secret_buffer is, down to its allocator, over the checking upstream.
using checked_secret = checked<secret_buffer>::type;
using checked_plain = checked<std::vector<std::uint8_t>>::type;

template <class Buffer>
void fill_grow_and_release() {
    Buffer buffer(16, 0xA5);
    buffer.insert(buffer.begin(), 300, 0x5A);  // reallocates: the first block goes back
    buffer.assign(8, 0x11);
    buffer.shrink_to_fit();                    // and again
}

TEST(secret_buffer, storage_is_zero_when_it_goes_back) {
    release_log::releases = release_log::with_data_left = 0;
    fill_grow_and_release<checked_secret>();
    EXPECT_GE(release_log::releases, 3);
    EXPECT_EQ(release_log::with_data_left, 0);
}

// The check can fail: without the wiping allocator the data is still there.
TEST(secret_buffer, a_plain_buffer_leaves_its_data_behind) {
    release_log::releases = release_log::with_data_left = 0;
    fill_grow_and_release<checked_plain>();
    EXPECT_GE(release_log::releases, 3);
    EXPECT_EQ(release_log::with_data_left, release_log::releases);
}

}  // namespace
}  // namespace kr
