#pragma once
// One opened token: its USB device and everything the token protocol keeps
// per token. Used only under the module's global lock (or by a caller that
// serialises its calls).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_buffer.h"
#include "command_status.h"
#include "secure_channel.h"
#include "usb/tk_usb_device.h"
#include "token_status_record.h"

namespace kr {

// The token's own session, sent first in every session-bound command.
using device_session_id = std::array<std::uint8_t, 16>;

// Object command types (object_record.h).
struct object_record;
struct object_record_view;
struct object_item_view;
struct object_info;
struct key_info;
struct attribute_change_set;

// What the link reset needs from the operating system; tests substitute both.
struct reset_environment {
    // Milliseconds on a monotonic clock.
    std::function<std::uint64_t()> now_ms;
    // The running kernel's release string, or nothing when it cannot be read.
    std::function<std::optional<std::string>()> kernel_release;

    static reset_environment system();
};

class token_link {
public:
    token_link();
    ~token_link();
    token_link(const token_link&) = delete;
    token_link& operator=(const token_link&) = delete;

    // The first IN and first OUT endpoint get this timeout; a direction
    // without endpoints is skipped. False without a device.
    bool set_transfer_timeout(std::uint32_t milliseconds);

    // Fork child: drops the inherited device without any USB call.
    void forget_device();

    // --- frame layer ---

    // The payload area (byte 8 on) of the transmit buffer, grown to hold
    // length bytes; null for a length above 65535 (the buffer is unchanged).
    // Valid until the buffer grows again.
    std::uint8_t* payload_buffer(std::size_t length);

    // Sends the payload already at payload_buffer() as command (low 6 bits),
    // encrypted when asked, and leaves the reply payload, decrypted when the
    // token flagged it, in reply. No reply-length rule is applied here.
    command_status transact(std::uint32_t command, bool encrypt, std::size_t payload_length,
                            byte_buffer& reply);

    // transact() encrypted exactly when the secure channel is up: the form
    // every token command uses.
    command_status exchange(std::uint32_t command, std::size_t payload_length, byte_buffer& reply);

    // From here on every exchange fails without touching the device, until a
    // new device is installed or the link is reset: for a reply that could
    // not be read whole, and for a token whose state the module can no
    // longer vouch for.
    void mark_broken() { link_broken = 1; }

    // --- link set-up ---

    // Link reset: control request, wait for and clear every endpoint halt,
    // then the token must report link state 1.
    bool reset();
    bool reset(const reset_environment& environment);

    // ECDH key agreement; installs the session keys and raises the secure
    // channel on success.
    command_status agree_keys();

    // --- query commands ---

    command_status query(std::uint32_t selector, byte_buffer& reply);
    command_status read_status_record(token_status_record& out);
    command_status query_link_state(std::uint32_t& state);
    command_status query_hw_feature_values(std::uint32_t& first, std::uint32_t& second);

    // --- token commands (token_admin_commands.cpp, token_object_commands.cpp) ---

    command_status factory_reset(const std::uint8_t* pin, std::size_t pin_length);
    command_status init_token(const std::uint8_t* so_pin, std::size_t pin_length,
                              const std::uint8_t* label /* 32 bytes */);
    command_status init_token_with_data(const std::uint8_t* pin, std::size_t pin_length,
                                        const std::uint8_t* label /* 32 bytes */,
                                        const std::uint8_t* data, std::size_t data_length);
    command_status open_device_session(device_session_id& out);
    command_status close_device_session(const device_session_id& session);
    command_status login(const device_session_id& session, bool security_officer,
                         const std::uint8_t* pin, std::size_t pin_length);
    command_status logout(const device_session_id& session);
    command_status init_pin(const device_session_id& session, const std::uint8_t* pin,
                            std::size_t pin_length);
    command_status set_pin(const device_session_id& session, const std::uint8_t* old_pin,
                           std::size_t old_length, const std::uint8_t* new_pin,
                           std::size_t new_length);
    command_status generate_random(std::size_t count, byte_buffer& reply);

    command_status list_objects(const device_session_id& session,
                                std::vector<std::uint32_t>& identifiers);
    command_status get_object_info(const device_session_id& session, std::uint32_t object_id,
                                   object_info& out);
    command_status destroy_object(const device_session_id& session, std::uint32_t object_id);
    command_status create_object(const device_session_id& session,
                                 const object_record_view& record, std::uint32_t& new_id);
    command_status read_object(const device_session_id& session, std::uint32_t object_id,
                               const std::uint8_t* tags, std::size_t tag_count,
                               object_record& out);
    command_status modify_object(const device_session_id& session, std::uint32_t object_id,
                                 const attribute_change_set& changes);
    command_status sign(const device_session_id& session, std::uint32_t key_id,
                        const std::uint8_t* data, std::size_t length, byte_buffer& signature);
    command_status verify(const device_session_id& session, std::uint32_t key_id,
                          const std::uint8_t* data, std::size_t length,
                          const std::uint8_t* signature, std::size_t signature_length);
    command_status public_key_operation(const device_session_id& session, std::uint32_t key_id,
                                        const std::uint8_t* data, std::size_t length,
                                        byte_buffer& reply);
    // The private-key operation (token command 27).
    command_status decrypt(const device_session_id& session, std::uint32_t key_id,
                           const std::uint8_t* data, std::size_t length, byte_buffer& reply);
    command_status get_key_info(const device_session_id& session, std::uint32_t key_id,
                                key_info& out);

    // --- end of token commands ---

    // Protocol state. The frame layer, the key agreement and the reset keep
    // it consistent: secure is 1 only while keys are installed, and while
    // link_broken is 1 every exchange fails without touching the device.
    std::unique_ptr<TkUsbDevice> device;
    byte_buffer tx_buffer;  // header at 0..7, payload from 8; grows, never shrinks
    std::uint32_t sequence = 0;  // the frame carries its low 8 bits
    std::unique_ptr<session_keys> keys;
    std::uint8_t secure = 0;
    std::uint8_t last_device_status = 0;
    std::uint8_t link_broken = 0;

    // Kept here for the driver, which fills and reads them.
    device_session_id session_id{};
    std::uint8_t session_open = 0;
    token_status_record status_record{};
    // 1 after a token-changing command whose status-record re-read failed:
    // the record no longer describes the token and must be read again.
    std::uint8_t status_record_stale = 0;
    // The token's answer to the serial query, from the first that succeeded:
    // the serial stays what the token gave even when a later query fails.
    std::optional<byte_buffer> serial_reply;

private:
    // A query whose reply must be exactly `length` bytes long.
    command_status query_exact(std::uint32_t selector, std::size_t length, byte_buffer& reply);
};

}  // namespace kr
