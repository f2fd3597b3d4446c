#pragma once
// One emulated token shared by the in-process adapters: the enumerator that
// lists it and every device object opened on it. Each call into the token
// runs under the token's own lock, since tests may drive the module from
// several threads.
#include <memory>
#include <mutex>
#include <utility>

#include "token_device.h"

namespace kremu {

class shared_token {
public:
    explicit shared_token(const token_options& options = {}) : device_(options) {}

    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(device_);
    }

    // Unlocked access, for tests that poke the token between module calls.
    token_device& device() { return device_; }

private:
    std::mutex mutex_;
    token_device device_;
};

}  // namespace kremu
