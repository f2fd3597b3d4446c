#pragma once
// Test fixture: emulated tokens attached to the module's device manager for
// as long as the object lives. The destructor gives the device manager a
// fresh libusb enumerator for the token's identifiers again, as the module
// builds at load time. Use it while the module is not initialised (create it
// before C_Initialize, destroy it after C_Finalize).
#include <cstddef>
#include <memory>
#include <vector>

#include "shared_token.h"

namespace kremu {

class inprocess_token {
public:
    explicit inprocess_token(const token_options& options = {});
    explicit inprocess_token(const std::vector<token_options>& tokens);
    ~inprocess_token();
    inprocess_token(const inprocess_token&) = delete;
    inprocess_token& operator=(const inprocess_token&) = delete;

    // The token at that position of the bus (its slot position while every
    // token is plugged in); unlocked, for use between module calls.
    token_device& device(std::size_t index = 0) { return bus_->at(index)->device(); }
    std::shared_ptr<shared_token> shared(std::size_t index = 0) { return bus_->at(index); }
    std::size_t size() const { return bus_->size(); }

    // Plugs another token in behind the others; returns its bus position.
    // Between module calls only: the next slot count lists it.
    std::size_t plug_in(const token_options& options = {});
    // Pulls the token at that bus position out (see shared_token::unplug).
    void unplug(std::size_t index) { bus_->at(index)->unplug(); }

private:
    std::shared_ptr<token_bus> bus_;
};

}  // namespace kremu
