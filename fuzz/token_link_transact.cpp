// A token_link driven through a sequence of token commands against a fake
// device whose every reply the fuzzer writes: well-formed frames with any
// status, payload and encryption flag, frames with a wrong magic, sequence
// byte or announced length, raw bytes, silence and failing reads; endpoint
// halts for the link reset; points for the key agreement.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "token/frame_header.h"
#include "token/object_record.h"
#include "token/wire_format.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

// Caps the payload of a framed reply; raw unframed replies are capped separately at 80 bytes.
constexpr std::size_t max_reply = 600;

// One reply frame in one of several shapes.
std::optional<krfuzz::reply> make_reply(FuzzedDataProvider& in, const kr::token_link& link,
                                        const std::uint8_t* request, std::size_t length) {
    // An exhausted input always means silence, so the commands that follow see the token stop
    // answering, not malformed data.
    if (in.remaining_bytes() == 0) return std::nullopt;
    krfuzz::reply r;
    const int shape = in.ConsumeIntegralInRange(0, 9);
    // Shape picks the reply form: 0 silence, 1 raw bytes, 2 any status byte, 3 bad magic, 4 wrong
    // sequence, 5 any announced length, 6 a failing read, 7 a truncated frame; 8 and 9 fall
    // through as well-formed frames with status 0.
    if (shape == 0) return std::nullopt;  // the token stays silent
    if (shape == 1) {
        r.raw = true;
        r.payload = krfuzz::take(in, 80);
        return r;
    }
    bytes payload = krfuzz::take(in, max_reply);
    const bool encrypted = in.ConsumeBool();
    // The encrypted flag is set even when the link holds no keys or the payload is empty, so
    // frames that claim encryption also arrive in plain form.
    if (encrypted && link.keys && !payload.empty())
        kr::ctr_encrypt(*link.keys, payload.data(), payload.data(), payload.size());
    std::uint8_t status = shape == 2 ? in.ConsumeIntegral<std::uint8_t>() : 0;
    if (encrypted) status |= kr::frame_encrypted_flag;
    // The fifth request byte is echoed as the sequence; a request of four bytes or fewer gets 0.
    std::uint8_t sequence = length > 4 ? request[4] : 0;
    std::size_t announced = payload.size();
    bytes magic(kr::frame_magic.begin(), kr::frame_magic.end());
    switch (shape) {
        case 3: magic[in.ConsumeIntegralInRange<std::size_t>(0, 3)] ^= 0x20; break;
        // Adding 1 to 255 modulo 256 always changes the byte, for example 0xFF + 1 gives 0x00, so
        // this frame never echoes the request.
        case 4: sequence = static_cast<std::uint8_t>(sequence + in.ConsumeIntegralInRange(1, 255)); break;
        // The announced length can still equal the real payload size by chance, so some shape-5
        // frames are well formed.
        case 5: announced = in.ConsumeIntegralInRange<std::size_t>(0, 0xFFFF); break;
        case 6: r.fail_read = true; break;
        default: break;
    }
    r.raw = true;
    r.payload = magic;
    r.payload.push_back(sequence);
    r.payload.push_back(status);
    // Little-endian 16-bit length. An announced value up to 0xFFFF fits, and the real payload is
    // at most 600 bytes.
    r.payload.push_back(static_cast<std::uint8_t>(announced));
    r.payload.push_back(static_cast<std::uint8_t>(announced >> 8));
    r.payload.insert(r.payload.end(), payload.begin(), payload.end());
    if (shape == 7 && !r.payload.empty())  // cut short anywhere
        r.payload.resize(in.ConsumeIntegralInRange<std::size_t>(0, r.payload.size() - 1));
    return r;
}

// Draws each byte of the session identifier from the input. Once the input is spent, the remaining
// bytes are 0.
kr::device_session_id session_from(FuzzedDataProvider& in) {
    kr::device_session_id id{};
    for (auto& b : id) b = in.ConsumeIntegral<std::uint8_t>();
    return id;
}

// A pointer to `length` readable bytes, or NULL for an empty range.
const std::uint8_t* data_of(const bytes& b) { return b.empty() ? nullptr : b.data(); }

void run_one(FuzzedDataProvider& in, kr::token_link& link) {
    // The session and id are drawn before the command is chosen, even for commands that ignore
    // them, so each step consumes these bytes first.
    const kr::device_session_id session = session_from(in);
    const std::uint32_t id = in.ConsumeIntegral<std::uint32_t>();
    kr::byte_buffer reply;
    switch (in.ConsumeIntegralInRange(0, 27)) {
        case 0: (void)link.query(in.ConsumeIntegral<std::uint32_t>(), reply); break;
        case 1: (void)link.read_status_record(link.status_record); break;
        case 2: {
            std::uint32_t state = 0;
            (void)link.query_link_state(state);
            break;
        }
        case 3: {
            std::uint32_t a = 0, b = 0;
            (void)link.query_hw_feature_values(a, b);
            break;
        }
        case 4: {
            kr::device_session_id out{};
            (void)link.open_device_session(out);
            break;
        }
        case 5: (void)link.close_device_session(session); break;
        case 6: {
            const bytes pin = krfuzz::take(in, 300);
            (void)link.login(session, in.ConsumeBool(), data_of(pin), pin.size());
            break;
        }
        case 7: {
            // The count can exceed 16 bits. Success is allowed only for a count the frame can
            // carry.
            const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 0x10010);
            if (link.generate_random(count, reply) == kr::command_result::ok)
                expect(count <= 0xFFFF, "a random count above 16 bits sent");
            break;
        }
        case 8: {
            std::vector<std::uint32_t> ids;
            (void)link.list_objects(session, ids);
            break;
        }
        case 9: {
            kr::object_info info;
            (void)link.get_object_info(session, id, info);
            break;
        }
        case 10: {
            const bytes tags = krfuzz::take(in, 260);
            kr::object_record record;
            (void)link.read_object(session, id, data_of(tags), tags.size(), record);
            break;
        }
        // Two selector values lead here, so object writes are chosen twice as often as any other
        // single command.
        case 11:
        case 12: {
            // Items of any length, some without a value: the command must
            // refuse what it cannot frame, never write past its buffer.
            std::vector<bytes> values;
            kr::attribute_change_set changes;
            kr::object_record_view record{in.ConsumeIntegral<std::uint8_t>(),
                                          in.ConsumeIntegral<std::uint16_t>(), {}};
            const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 260);
            // Reserving keeps values from reallocating while items hold pointers into its
            // elements.
            values.reserve(count);
            // Stops early when the input runs out, so a record can hold fewer than count items.
            for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
                values.push_back(krfuzz::take(in, 40));
                kr::object_item_view item{in.ConsumeIntegral<std::uint8_t>(), values.back().size(),
                                          data_of(values.back())};
                if (in.ConsumeBool()) item.data = nullptr;  // a length without a value
                // About one item in sixteen gets a length of up to 70000, beyond the 16-bit item
                // header, and no data.
                if (in.ConsumeIntegralInRange(0, 15) == 0)
                    item.length = in.ConsumeIntegralInRange<std::size_t>(0, 70000), item.data = nullptr;
                record.items.push_back(item);
            }
            // The same item list either creates an object or, with fuzzed set and clear bit masks,
            // modifies the object named by id.
            if (in.ConsumeBool()) {
                std::uint32_t new_id = 0;
                (void)link.create_object(session, record, new_id);
            } else {
                changes.set_bits = in.ConsumeIntegral<std::uint16_t>();
                changes.clear_bits = in.ConsumeIntegral<std::uint16_t>();
                changes.items = record.items;
                (void)link.modify_object(session, id, changes);
            }
            break;
        }
        case 13: {
            const bytes block = krfuzz::take(in, 600);
            (void)link.sign(session, id, data_of(block), block.size(), reply);
            break;
        }
        case 14: {
            const bytes data = krfuzz::take(in, 300);
            const bytes signature = krfuzz::take(in, 300);
            (void)link.verify(session, id, data_of(data), data.size(), data_of(signature),
                              signature.size());
            break;
        }
        case 15: {
            const bytes block = krfuzz::take(in, 600);
            (void)link.public_key_operation(session, id, data_of(block), block.size(), reply);
            break;
        }
        case 16: {
            const bytes block = krfuzz::take(in, 600);
            (void)link.decrypt(session, id, data_of(block), block.size(), reply);
            break;
        }
        case 17: {
            kr::key_info info;
            (void)link.get_key_info(session, id, info);
            break;
        }
        case 18: {
            const kr::command_status status = link.agree_keys();
            // Success of the agreement must coincide exactly with a secure link that holds keys; a
            // failed agreement must leave the link not secure, or secure only with the keys it
            // had.
            expect((status == kr::command_result::ok) == (link.secure == 1 && link.keys != nullptr),
                   "secure channel state does not follow the key agreement");
            break;
        }
        case 19: {
            std::uint64_t clock = 0;
            const std::string release = in.ConsumeRandomLengthString(12);
            const bool no_release = in.ConsumeBool();
            kr::reset_environment environment{
                [&clock] { return clock += 97; },
                [&] { return no_release ? std::nullopt : std::optional<std::string>(release); }};
            // A successful reset must clear the broken flag. Whether or not it succeeds, the link
            // must never be secure without keys.
            if (link.reset(environment)) expect(link.link_broken == 0, "a reset link still broken");
            expect(link.secure == 0 || link.keys != nullptr, "secure without keys after a reset");
            break;
        }
        case 20: {
            // The vendor request: any 6-bit command with a raw payload.
            const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 0x10010);
            std::uint8_t* payload = link.payload_buffer(length);
            if (payload == nullptr) {
                // Only lengths that cannot be framed, above 0xFFFF, may be refused.
                expect(length > 0xFFFF, "payload buffer refused for a framable length");
                break;
            }
            const bytes content = krfuzz::take(in, 200);
            // At most min(content, length) bytes are copied, so a long buffer keeps whatever it
            // held past the copied part.
            std::copy(content.begin(), content.begin() + std::min(content.size(), length), payload);
            (void)link.transact(in.ConsumeIntegral<std::uint32_t>(), in.ConsumeBool(), length, reply);
            break;
        }
        case 21: {
            const bytes pin = krfuzz::take(in, 300);
            (void)link.factory_reset(data_of(pin), pin.size());
            break;
        }
        case 22: {
            const bytes pin = krfuzz::take(in, 300);
            std::uint8_t label[32] = {};
            (void)link.init_token(data_of(pin), pin.size(), label);
            break;
        }
        case 23: {
            const bytes pin = krfuzz::take(in, 100);
            const bytes extra = krfuzz::take(in, 300);
            std::uint8_t label[32] = {};
            (void)link.init_token_with_data(data_of(pin), pin.size(), label, data_of(extra), extra.size());
            break;
        }
        case 24: {
            const bytes old_pin = krfuzz::take(in, 100);
            const bytes new_pin = krfuzz::take(in, 100);
            (void)link.set_pin(session, data_of(old_pin), old_pin.size(), data_of(new_pin), new_pin.size());
            break;
        }
        case 25: {
            const bytes pin = krfuzz::take(in, 100);
            (void)link.init_pin(session, data_of(pin), pin.size());
            break;
        }
        case 26: (void)link.logout(session); break;
        case 27:
            // What opening the token again would give: a working link.
            link.link_broken = 0;
            break;
    }
    // Checked after every command, including those whose status is discarded.
    expect(link.secure == 0 || link.keys != nullptr, "secure channel up without keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first input bit decides whether the secure channel starts up.
    krfuzz::scripted_link fake(in.ConsumeBool());
    kr::token_link& link = fake.link;
    // The callbacks share `in` with run_one, so reply bytes, halts and control results come from
    // the same stream as the commands. How many bytes each command uses therefore depends on how
    // many replies it asks for.
    fake.device->next_reply = [&](const std::uint8_t* request, std::size_t length) {
        return make_reply(in, link, request, length);
    };
    // Once the input is spent, ConsumeBool gives false, so no endpoint reports a halt.
    fake.device->halted = [&] { return in.ConsumeBool(); };
    // A control transfer fails for one value in eight, and always once the input is spent, since
    // the range then yields 0.
    fake.device->control_ok = [&] { return in.ConsumeIntegralInRange(0, 7) != 0; };

    // At most 12 commands run per input, fewer if the bytes run out first.
    for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step) run_one(in, link);
    return 0;
}
