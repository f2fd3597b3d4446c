/*
 * Runs the bulk side of the emulated token. bulk_out cuts host data into packets for the OUT pipe,
 * and each completed transfer goes to handle_frame. handle_frame checks the frame, applies any
 * reply fault planned for its code and calls dispatch_request. answer and send then build, alter
 * and queue the reply frame that bulk_in reads. Every bulk transfer first passes count_transfer,
 * so once the vanish limit is hit nothing else runs. A successful load_state also wipes the
 * volatile state through power_up.
 */
#include "token_device.h"

#include <stdexcept>

#include "byte_order.h"
#include "command_dispatch.h"
#include "factory_state.h"
#include "frame.h"
#include "state_codec.h"
#include "token_commands.h"

namespace kremu {
namespace {

// identity_ is built first and in_ and out_ take their size from it, so a bad size throws before
// either pipe exists.
std::uint16_t checked_packet_size(std::uint16_t size) {
    if (size != 64 && size != 512) throw std::invalid_argument("packet size must be 64 or 512");
    return size;
}

}  // namespace

token_device::token_device(const token_options& options)
    : identity_{options.vendor_id, options.product_id, checked_packet_size(options.packet_size)},
      faults_(options.faults),
      in_(identity_.packet_size),
      out_(identity_.packet_size) {
    // token_state starts without an object store, so the store is made here, before the profile is
    // applied.
    state_.objects = make_object_store();
    apply_profile(state_, options.profile);
    if (options.random_seed) state_.random.seed(*options.random_seed);
}

token_device::~token_device() = default;

std::vector<std::uint8_t> token_device::descriptors() const {
    auto bytes = device_descriptor(identity_);
    const auto configuration = configuration_descriptor(identity_);
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return bytes;
}

// With vanish_at_transfer 3, the third transfer is counted, sets vanished_ and itself returns
// false. Later calls return false without counting. A limit of 0 never vanishes.
bool token_device::count_transfer() {
    if (vanished_) return false;
    ++transfers_;
    if (faults_.vanish_at_transfer != 0 && transfers_ >= faults_.vanish_at_transfer) vanished_ = true;
    return !vanished_;
}

xfer_status token_device::bulk_out(const std::uint8_t* data, std::size_t len, bool zero_packet) {
    if (!count_transfer()) return xfer_status::disconnected;
    if (out_halted_) return xfer_status::stall;
    const std::span<const std::uint8_t> bytes{data, len};
    const std::size_t packet = identity_.packet_size;
    const auto feed = [&](std::span<const std::uint8_t> chunk) {
        if (auto transfer = out_.receive_packet(chunk)) handle_frame(std::move(*transfer));
    };
    for (std::size_t at = 0; at < len; at += packet)
        feed(bytes.subspan(at, std::min(packet, len - at)));
    // The extra empty feed covers an empty write, or an exact multiple of the packet size when a
    // zero-length packet is asked for. For example, 128 bytes at 64 with zero_packet feed 64, 64
    // and an empty chunk.
    if (len == 0 || (zero_packet && len % packet == 0)) feed({});
    return xfer_status::ok;
}

in_result token_device::bulk_in(std::size_t len) {
    if (!count_transfer()) return {xfer_status::disconnected, {}};
    if (in_halted_) return {xfer_status::stall, {}};
    return in_.read(len);
}

void token_device::handle_frame(std::vector<std::uint8_t> frame) {
    // The sequence is read before any check, so even a refusal of a malformed frame echoes it when
    // byte 4 exists. Frames of 4 bytes or fewer are answered with 0.
    const std::uint8_t sequence = frame.size() > 4 ? frame[4] : 0;
    const auto refuse = [&](device_status status) {
        answer(sequence, device_reply::refuse(status), false, {});
    };
    if (frame.size() < frame_header_size) return refuse(device_status::length_invalid);
    if (!has_frame_magic(frame)) return refuse(device_status::frame_invalid);
    const request_header header = read_request_header(frame);
    // A sync frame must be a bare header with code, flag and length all zero. While the IN
    // endpoint is halted it is dropped with no reply at all.
    if (header.link_sync) {
        if (header.code != 0 || header.encrypted || header.length != 0 || frame.size() != frame_header_size)
            return refuse(device_status::frame_invalid);
        // The host's link-reset sync frame: echoed while the IN endpoint can carry it.
        auto echo = build_reply_frame(sequence, device_status::ok, false, {});
        echo[5] |= frame_link_sync;
        if (!in_halted_) send(std::move(echo), reply_fault::none);
        return;
    }
    // The declared length must match the bytes exactly, so surplus and truncation are both
    // length_invalid.
    if (frame.size() != frame_header_size + header.length) return refuse(device_status::length_invalid);

    // One planned fault is taken per ordinary frame. A status fault answers before dispatch, so
    // the command never runs and the state is unchanged.
    const reply_fault_rule fault = faults_.take_reply_fault(header.code);
    if (fault.kind == reply_fault::status)
        return answer(sequence, device_reply::refuse(fault.status), false, fault);
    // The key exchange consults the plan through the channel's own counter.
    state_.channel.refused_points = faults_.refused_key_exchange_points;
    auto result = dispatch_request(state_, header, std::span(frame).subspan(frame_header_size));
    // Copying the counter back keeps any refused points used up by this exchange for later
    // requests.
    faults_.refused_key_exchange_points = state_.channel.refused_points;
    answer(sequence, std::move(result.reply), result.encrypt_reply, fault);
}

void token_device::answer(std::uint8_t sequence, device_reply reply, bool encrypt,
                          const reply_fault_rule& fault) {
    auto& payload = reply.payload;
    // Length faults change the plaintext before encryption, so the encrypted payload is already
    // the wrong size.
    if (fault.kind == reply_fault::long_reply) payload.push_back(0);
    if (fault.kind == reply_fault::short_reply && !payload.empty()) payload.pop_back();
    cut_record_items(fault.kind, payload);
    if (encrypt && !state_.channel.transform(payload)) {
        reply = device_reply::refuse(device_status::device_fault);
    }
    // The counter is 8 bits, so a sequence of 255 becomes 0.
    if (fault.kind == reply_fault::bad_sequence) ++sequence;
    auto frame = build_reply_frame(sequence, reply.status, encrypt, payload);
    if (fault.kind == reply_fault::bad_magic) frame[3] = 'X';
    send(std::move(frame), fault.kind);
}

void token_device::send(std::vector<std::uint8_t> frame, reply_fault fault) {
    switch (fault) {
    case reply_fault::fail:
        // fail queues a failed transfer instead of a frame. drop queues nothing, so bulk_in finds
        // no reply for this request.
        in_.queue_failure();
        return;
    case reply_fault::drop:
        return;
    case reply_fault::short_header:
        frame.resize(5);
        break;
    case reply_fault::short_payload:
        // The length field at bytes 6-7 is raised by one so it claims a byte more than is sent. At
        // 0xFFFF it cannot grow, so the last byte is removed instead.
        if (frame.size() > frame_header_size && load_le16(frame, 6) == 0xFFFF)
            frame.pop_back();
        else
            store_le16(frame, 6, static_cast<std::uint16_t>(load_le16(frame, 6) + 1));
        break;
    default:
        break;
    }
    in_.queue_transfer(frame);
}

void token_device::on_claim() {
    // Discards anything queued before the claim in either direction.
    in_.flush();
    out_.flush();
}

void token_device::on_release() {}

std::vector<std::uint8_t> token_device::save_state() const {
    return encode_token_state(state_);
}

bool token_device::load_state(std::span<const std::uint8_t> bytes) {
    // decode_token_state leaves the state untouched on failure, so power_up runs only after a real
    // replacement.
    if (!decode_token_state(bytes, state_)) return false;
    power_up();
    return true;
}

void token_device::power_up() {
    // The loaded store holds no session objects, so the sessions just go.
    state_.sessions.clear();
    state_.channel.drop();
    state_.link_state = 1;
    in_.flush();
    out_.flush();
    // Together with link_state 1, this leaves a ready link even if the load came in the middle of
    // a link reset.
    in_halted_ = false;
    out_halted_ = false;
}

void token_device::script_random(std::span<const std::uint8_t> bytes) {
    state_.random.script(bytes);
}

open_refusal token_device::take_open_refusal() {
    // Busy refusals are used up before denied ones. With busy_opens 1 and denied_opens 2, the next
    // four opens get busy, access_denied, access_denied, none.
    if (faults_.busy_opens > 0) {
        --faults_.busy_opens;
        return open_refusal::busy;
    }
    if (faults_.denied_opens > 0) {
        --faults_.denied_opens;
        return open_refusal::access_denied;
    }
    return open_refusal::none;
}

}  // namespace kremu
