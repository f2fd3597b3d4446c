#pragma once
// What the runner plugs in: the token built from the command line (its
// state loaded from --state FILE), or the loopback test device.
#include <memory>
#include <string>

#include "open_check.h"
#include "runner_options.h"
#include "usb_function.h"

namespace kremu {

class emulated_device {
public:
    virtual ~emulated_device() = default;
    virtual usb_function& usb() = 0;
    // Whether this open of the device node stands; used up by the call.
    virtual open_answer take_open_refusal() { return open_answer::granted; }
    // Writes the device's state to file, replacing it whole or not at all.
    // A device without state writes nothing.
    virtual void save(const std::string& file) = 0;
};

// Throws std::runtime_error when the state file cannot be read or is not a
// token's state, std::invalid_argument for options no token could take.
std::unique_ptr<emulated_device> make_device(const runner_options& options);

}  // namespace kremu
