#pragma once
// How a token_device is built: USB packet size, random mode, faults and what
// the token holds when it is first powered.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "token_context.h"
#include "token_usb_ids.h"

namespace kremu {

inline constexpr std::uint8_t default_pin_tries = 10;

struct token_profile {
    // An uninitialised token is what leaves the factory: no PINs, no label.
    bool initialised = false;
    std::string so_pin;                  // used when initialised
    std::optional<std::string> user_pin; // user PIN set when present (needs initialised)
    std::string label;                   // up to 32 bytes, stored blank-padded
    std::array<std::uint8_t, serial_size> serial{0x4B, 0x52, 0x45, 0x4D, 0x00, 0x00, 0x00, 0x01};
    bool write_protected = false;
    std::uint8_t so_pin_tries = default_pin_tries;
    std::uint8_t user_pin_tries = default_pin_tries;
    std::uint8_t mode = 2;
    std::array<std::uint32_t, 2> feature_values{0x00000001, 0x00000003};

    // A token ready for use: initialised, both PINs set, labelled.
    static token_profile ready(std::string so_pin, std::string user_pin,
                               std::string label = "emulated token");
};

struct token_options {
    std::uint16_t packet_size = 64;  // 64 (full speed) or 512 (high speed)
    std::uint16_t vendor_id = kr::token_vendor_id;
    std::uint16_t product_id = kr::token_product_id;
    std::optional<std::uint64_t> random_seed;  // deterministic random bytes when set
    fault_plan faults;
    token_profile profile;
};

}  // namespace kremu
