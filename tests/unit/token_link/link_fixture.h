#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "fake_devices.h"
#include "token/token_link.h"

namespace kr::test {

// A link whose device is a scripted_device, as after the device is installed.
class scripted_link : public ::testing::Test {
protected:
    scripted_link()
    {
        auto owned = std::make_unique<scripted_device>();
        device = owned.get();
        link.device = std::move(owned);
    }

    // Installs a fixed key block and raises the secure channel.
    void raise_secure_channel(const bytes& block)
    {
        link.keys = std::make_unique<session_keys>();
        std::copy(block.begin(), block.end(), link.keys->block.begin());
        link.secure = 1;
    }

    token_link link;
    scripted_device* device;
};

inline bytes from_hex(const char* hex)
{
    bytes out;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

}  // namespace kr::test
