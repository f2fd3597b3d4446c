/*
 * Fills the fixed-size status record from the token state. flag_bits packs the token and PIN
 * conditions into byte 1, and put_text copies the manufacturer and model texts, cut to their
 * fields. Every other byte is a direct copy of the mode, label, final-try tests, versions or retry
 * counters.
 */
#include "status_record.h"

#include <algorithm>
#include <cstring>

namespace kremu {
namespace {

std::uint8_t flag_bits(const token_state& state) {
    using namespace status_flag;
    std::uint8_t flags = 0;
    if (state.initialised) flags |= token_initialised;
    if (state.user_pin.set) flags |= user_pin_initialised;
    if (state.write_protected) flags |= write_protected;
    if (state.so_pin.locked()) flags |= so_pin_locked;
    if (state.so_pin.count_low()) flags |= so_pin_count_low;
    if (state.user_pin.locked()) flags |= user_pin_locked;
    if (state.user_pin.count_low()) flags |= user_pin_count_low;
    return flags;
}

// Copies at most field.size() bytes and adds no terminator. A shorter text leaves the rest of its
// field zero because the record starts value-initialised.
void put_text(std::span<std::uint8_t> field, const char* text) {
    std::copy_n(text, std::min(std::strlen(text), field.size()), field.begin());
}

}  // namespace

std::array<std::uint8_t, status_record_size> build_status_record(const token_state& state) {
    std::array<std::uint8_t, status_record_size> record{};
    const std::span<std::uint8_t> r{record};
    r[0] = state.mode;
    r[1] = flag_bits(state);
    r[2] = state.so_pin.final_try() ? 1 : 0;
    r[3] = state.user_pin.final_try() ? 1 : 0;
    // The label is always label_size (32) bytes, so it fills bytes 4-35 exactly and stops where
    // the manufacturer field at 36 begins.
    std::copy(state.label.begin(), state.label.end(), r.begin() + 4);
    put_text(r.subspan(36, 32), token_manufacturer);
    put_text(r.subspan(68, 16), token_model);
    // Bytes 84-99 (serial text) stay zero: the host takes the serial from selector 6.
    r[100] = hardware_version[0];
    r[101] = hardware_version[1];
    r[102] = firmware_version[0];
    r[103] = firmware_version[1];
    r[104] = state.so_pin.tries_left;
    r[105] = state.user_pin.tries_left;
    r[106] = state.so_pin.max_tries;
    r[107] = state.user_pin.max_tries;
    return record;
}

}  // namespace kremu
