/*
 * Holds the PIN rules that login and PIN changes share: comparing a presented PIN and counting
 * tries, the length rule for new PINs, and storing a PIN.
 */
#include "pin_rules.h"

#include <openssl/crypto.h>

namespace kremu {

device_status check_pin(pin_slot& slot, std::span<const std::uint8_t> presented) {
    if (slot.locked()) return device_status::pin_locked;
    // A length mismatch fails before any comparison; PINs of equal length go through
    // CRYPTO_memcmp, whose running time does not depend on where the bytes differ.
    const bool match = presented.size() == slot.value.size() &&
                       CRYPTO_memcmp(presented.data(), slot.value.data(), presented.size()) == 0;
    if (!match) {
        --slot.tries_left;
        return device_status::pin_incorrect;
    }
    slot.tries_left = slot.max_tries;
    return device_status::ok;
}

bool acceptable_new_pin(std::span<const std::uint8_t> pin) {
    return pin.size() >= min_pin_length && pin.size() <= max_pin_length;
}

void set_pin(pin_slot& slot, std::span<const std::uint8_t> pin) {
    slot.set = true;
    slot.value.assign(pin.begin(), pin.end());
    slot.tries_left = slot.max_tries;
}

}  // namespace kremu
