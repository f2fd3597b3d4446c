/*
 * Serialises the persistent token state to a flat byte image and reads it back. encode_token_state
 * writes, in order, the 8-byte magic, a flag byte, the label, serial, mode, both feature words,
 * the SO and user PIN slots, the init data and the object store's saved bytes, with blob lengths
 * as little-endian 32-bit words. decode_token_state reads the same order through reader and checks
 * every field and their consistency into locals. Only then does it write token_state, so a
 * rejected image leaves the state as it was.
 */
#include "state_codec.h"

#include <algorithm>
#include <array>
#include <optional>

#include "byte_order.h"
#include "pin_rules.h"

namespace kremu {
namespace {

constexpr std::array<std::uint8_t, 8> state_magic{'K', 'R', 'E', 'M', 'U', 'S', 'T', 1};
constexpr std::uint8_t flag_initialised = 0x01;
constexpr std::uint8_t flag_write_protected = 0x02;

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_blob(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    append_le32(out, static_cast<std::uint32_t>(bytes.size()));
    append_bytes(out, bytes);
}

// A PIN slot is three bytes (set flag, max_tries, tries_left) followed by its value as a
// length-prefixed blob; a 4-byte PIN takes 3 + 4 + 4 = 11 bytes.
void append_pin(std::vector<std::uint8_t>& out, const pin_slot& pin) {
    out.push_back(pin.set ? 1 : 0);
    out.push_back(pin.max_tries);
    out.push_back(pin.tries_left);
    append_blob(out, pin.value);
}

// Sequential reader that fails once and stays failed.
class reader {
public:
    explicit reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> take(std::size_t count) {
        // The check compares against the remaining bytes rather than computing pos_ + count, so a
        // huge count cannot wrap. Once the reader has failed, every later take returns empty.
        if (!ok_ || bytes_.size() - pos_ < count) {
            ok_ = false;
            return {};
        }
        const auto out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }
    std::uint8_t u8() {
        const auto b = take(1);
        // A failed read yields 0, so callers check ok() once at the end instead of after each
        // field.
        return b.empty() ? 0 : b[0];
    }
    std::uint32_t u32() {
        const auto b = take(4);
        return b.empty() ? 0 : load_le32(b, 0);
    }
    // Reads a length, then that many bytes. If the length read failed, take(0) on the failed
    // reader keeps it failed.
    std::span<const std::uint8_t> blob() { return take(u32()); }
    // Trailing bytes after the last field make finished() false.
    bool finished() const { return ok_ && pos_ == bytes_.size(); }
    bool ok() const { return ok_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

std::optional<pin_slot> read_pin(reader& in) {
    pin_slot pin;
    const std::uint8_t set = in.u8();
    pin.max_tries = in.u8();
    pin.tries_left = in.u8();
    const auto value = in.blob();
    // The checks run only after all four reads. A zero max_tries, or more tries left than the
    // maximum, is refused.
    if (!in.ok() || set > 1 || pin.max_tries == 0 || pin.tries_left > pin.max_tries) return std::nullopt;
    pin.set = set == 1;
    // A set PIN must meet the new-PIN length rule of 4 to 256 bytes, and an unset slot must carry
    // an empty value.
    if (pin.set ? !acceptable_new_pin(value) : !value.empty()) return std::nullopt;
    pin.value.assign(value.begin(), value.end());
    return pin;
}

}  // namespace

std::vector<std::uint8_t> encode_token_state(const token_state& state) {
    std::vector<std::uint8_t> out(state_magic.begin(), state_magic.end());
    out.push_back(static_cast<std::uint8_t>((state.initialised ? flag_initialised : 0) |
                                            (state.write_protected ? flag_write_protected : 0)));
    // label and serial are written without a length prefix; decode reads back exactly label_size
    // and serial_size bytes.
    append_bytes(out, state.label);
    append_bytes(out, state.serial);
    out.push_back(state.mode);
    append_le32(out, state.feature_values[0]);
    append_le32(out, state.feature_values[1]);
    append_pin(out, state.so_pin);
    append_pin(out, state.user_pin);
    append_blob(out, state.init_data);
    // With no object store, an empty blob is written; decode then loads that into a fresh store.
    append_blob(out, state.objects ? state.objects->save() : std::vector<std::uint8_t>{});
    return out;
}

bool decode_token_state(std::span<const std::uint8_t> bytes, token_state& state) {
    reader in{bytes};
    const auto magic = in.take(state_magic.size());
    if (!in.ok() || !std::equal(magic.begin(), magic.end(), state_magic.begin())) return false;
    const std::uint8_t flags = in.u8();
    const auto label = in.take(label_size);
    const auto serial = in.take(serial_size);
    const std::uint8_t mode = in.u8();
    const std::array<std::uint32_t, 2> features{in.u32(), in.u32()};
    const auto so_pin = read_pin(in);
    const auto user_pin = read_pin(in);
    const auto init_data = in.blob();
    const auto objects = in.blob();
    // Unknown flag bits are refused, as are trailing bytes and invalid PIN slots.
    if (!in.finished() || !so_pin || !user_pin || (flags & ~(flag_initialised | flag_write_protected)))
        return false;
    const bool initialised = flags & flag_initialised;
    // The SO PIN is set exactly when the token is initialised, and a user PIN may exist only on an
    // initialised token.
    if (so_pin->set != initialised || (user_pin->set && !initialised)) return false;

    auto store = make_object_store();
    // The object store is rebuilt and loaded before any field of state changes, so a load failure
    // also leaves state untouched.
    if (!store || !store->load(objects)) return false;

    state.initialised = initialised;
    state.write_protected = flags & flag_write_protected;
    std::copy(label.begin(), label.end(), state.label.begin());
    std::copy(serial.begin(), serial.end(), state.serial.begin());
    state.mode = mode;
    state.feature_values = features;
    state.so_pin = *so_pin;
    state.user_pin = *user_pin;
    state.init_data.assign(init_data.begin(), init_data.end());
    state.objects = std::move(store);
    return true;
}

}  // namespace kremu
