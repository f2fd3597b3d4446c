#pragma once
// One emulated token shared by the in-process adapters: the enumerator that
// lists it and every device object opened on it. Each call into the token
// runs under the token's own lock, since tests may drive the module from
// several threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "token_device.h"

namespace kremu {

class shared_token {
public:
    explicit shared_token(const token_options& options = {})
        : device_(options), address_(next_address()) {}

    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(device_);
    }

    // Unlocked access, for tests that poke the token between module calls.
    token_device& device() { return device_; }

    // Tokens are attached to the emulated bus when they are made. Plugging
    // one in again powers it up afresh (its persistent state stays) at a bus
    // address it has not had before, as a real bus gives a replugged device
    // a new one.
    void plug_in() {
        with([](token_device& d) { d.load_state(d.save_state()); });
        address_ = next_address();
        plugged_ = true;
    }
    // Gone from the bus: no longer listed, and every device object opened on
    // it fails as disconnected. Its state stays, for a later plug_in().
    void unplug() { plugged_ = false; }
    bool plugged() const { return plugged_; }
    std::uint64_t address() const { return address_; }

private:
    static std::uint64_t next_address() {
        static std::atomic<std::uint64_t> next{1};
        return next++;
    }

    std::mutex mutex_;
    token_device device_;
    std::atomic<bool> plugged_{true};
    std::atomic<std::uint64_t> address_{0};
};

// The emulated bus: every token that may be listed, in listing order.
using token_bus = std::vector<std::shared_ptr<shared_token>>;

}  // namespace kremu
