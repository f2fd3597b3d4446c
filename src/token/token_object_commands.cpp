// Object and key commands: list, describe, create, read, modify and destroy
// object records; sign, verify, public-key and private-key operations and the
// key description.
#include <optional>
#include <span>

#include "command_payload.h"
#include "wire_format.h"
#include "object_record.h"
#include "token_link.h"

namespace kr {

namespace {

// Command codes handed to exchange(). The frame keeps only the low 6 bits of a command, and every
// code here is below 64.
enum : std::uint32_t {
    cmd_list_objects = 16,
    cmd_get_object_info = 17,
    cmd_destroy_object = 18,
    cmd_create_object = 19,
    cmd_read_object = 20,
    cmd_modify_object = 21,
    cmd_sign = 24,
    cmd_verify = 25,
    cmd_public_key_operation = 26,
    cmd_private_key_operation = 27,
    cmd_get_key_info = 28,
};

// Object and key identifiers travel as 4-byte little-endian integers, both in requests and in the
// create reply.
constexpr std::size_t object_id_size = 4;
// Session identifier and object (or key) identifier.
constexpr std::size_t addressed_size = session_id_size + object_id_size;
// Create layout: the session, then 1 kind byte, 2 flag bytes and 1 item-count byte. The items
// follow.
constexpr std::size_t create_fixed_size = session_id_size + 1 + 2 + 1;
// Modify layout: the addressed part, a 16-bit set mask, a 16-bit clear mask and an item-count
// byte. modify_object writes them at p, p+2 and p+4.
constexpr std::size_t modify_fixed_size = addressed_size + 2 + 2 + 1;
// Read layout: the addressed part and one tag-count byte. The tag bytes follow.
constexpr std::size_t read_fixed_size = addressed_size + 1;
// Verify layout: the addressed part and the 16-bit signature length. The signature and then the
// data follow.
constexpr std::size_t verify_fixed_size = addressed_size + 2;
// The tag count is sent as a single byte, so 255 is the largest count that survives the cast in
// read_object.
constexpr std::size_t max_tag_count = 255;
// The signature length must fit the 16-bit length field of the verify request.
constexpr std::size_t max_signature_length = 0xFFFF;
// Only this reply byte means the signature matched. Every other single byte becomes
// signature_invalid.
constexpr std::uint8_t signature_valid = 1;

// Writes the session and then the identifier little-endian. It returns the position just past
// both, so the caller can chain the next field. p must have room for addressed_size bytes.
std::uint8_t* put_addressed(std::uint8_t* p, const device_session_id& session, std::uint32_t id) {
    p = put_session(p, session);
    put_u32le(p, id);
    return p + object_id_size;
}

// Payload length of a record request with these items, or nothing when it
// is refused (more items than a count byte holds, or over the limit).
std::optional<std::size_t> record_payload_length(std::size_t fixed,
                                                 std::span<const object_item_view> items) {
    // Both refusals happen before payload_buffer is called, so a refused request leaves the
    // transmit buffer unchanged. Callers report nullopt as too_long.
    if (items.size() > max_record_items) return std::nullopt;
    const std::size_t item_bytes = items_wire_size(items);
    if (exceeds_payload_limit(fixed, item_bytes)) return std::nullopt;
    // This sum is both the size asked of payload_buffer and the payload length handed to exchange,
    // so the two cannot disagree.
    return fixed + item_bytes;
}

// Commands 17, 18 and 28 carry only the session and an identifier.
command_status exchange_addressed(token_link& link, std::uint32_t command,
                                  const device_session_id& session, std::uint32_t id,
                                  byte_buffer& reply) {
    // The reply is left unparsed for the caller. get_object_info and get_key_info parse it, each
    // in its own way.
    put_addressed(link.payload_buffer(addressed_size), session, id);
    return link.exchange(command, addressed_size, reply);
}

// Commands 24, 26 and 27: session, key identifier and one data block.
command_status exchange_key_operation(token_link& link, std::uint32_t command,
                                      const device_session_id& session, std::uint32_t key_id,
                                      const std::uint8_t* data, std::size_t length,
                                      byte_buffer& reply) {
    // A null data pointer is accepted only with length 0, which sends just the session and the key
    // identifier.
    if (data == nullptr && length != 0) return command_result::bad_arguments;
    // The limit is checked before the buffer is grown, so a too_long call changes nothing in the
    // link.
    if (exceeds_payload_limit(addressed_size, length)) return command_result::too_long;

    const std::size_t payload_length = addressed_size + length;
    // The reply goes straight into the caller's buffer with no length rule. sign adds its own
    // non-empty check, while the public-key and private-key operations accept any reply, including
    // an empty one.
    put_bytes(put_addressed(link.payload_buffer(payload_length), session, key_id), data, length);
    return link.exchange(command, payload_length, reply);
}

}  // namespace

// The payload is only the session. A transport or token failure is returned as is. A reply that
// parse_object_list rejects becomes malformed_reply.
command_status token_link::list_objects(const device_session_id& session,
                                        std::vector<std::uint32_t>& identifiers) {
    byte_buffer reply;
    put_session(payload_buffer(session_id_size), session);
    const command_status status = exchange(cmd_list_objects, session_id_size, reply);
    if (status != command_result::ok) return status;
    return parse_object_list(reply, identifiers) ? command_result::ok
                                                 : command_result::malformed_reply;
}

// The status from exchange_addressed is returned without parsing unless it is ok. After that,
// parse_object_info alone decides between ok and malformed_reply.
command_status token_link::get_object_info(const device_session_id& session,
                                           std::uint32_t object_id, object_info& out) {
    byte_buffer reply;
    const command_status status =
        exchange_addressed(*this, cmd_get_object_info, session, object_id, reply);
    if (status != command_result::ok) return status;
    return parse_object_info(reply, out) ? command_result::ok : command_result::malformed_reply;
}

// No reply buffer is kept here. exchange_expecting_empty judges the reply and returns the status.
command_status token_link::destroy_object(const device_session_id& session,
                                          std::uint32_t object_id) {
    put_addressed(payload_buffer(addressed_size), session, object_id);
    return exchange_expecting_empty(*this, cmd_destroy_object, addressed_size);
}

// Layout after the session: kind at p[0], flags little-endian at p[1..2], item count at p[3],
// items from p+4. For example, two items taking 20 wire bytes give a length of create_fixed_size +
// 20, with 2 in the count byte.
command_status token_link::create_object(const device_session_id& session,
                                         const object_record_view& record,
                                         std::uint32_t& new_id) {
    const auto length = record_payload_length(create_fixed_size, record.items);
    if (!length) return command_result::too_long;

    std::uint8_t* p = put_session(payload_buffer(*length), session);
    p[0] = record.kind;
    put_u16le(p + 1, record.flags);
    p[3] = static_cast<std::uint8_t>(record.items.size());
    // If write_items fails, nothing is sent. The transmit buffer may already hold part of the
    // request, but the next command overwrites it.
    if (!write_items(record.items, p + 4)) return command_result::bad_arguments;

    byte_buffer reply;
    const command_status status = exchange(cmd_create_object, *length, reply);
    if (status != command_result::ok) return status;
    // The reply must be exactly the 4-byte new identifier. new_id is written only on success, so
    // after any failure it keeps the caller's old value.
    if (reply.size() != object_id_size) return command_result::malformed_reply;
    new_id = get_u32le(reply.data());
    return command_result::ok;
}

command_status token_link::read_object(const device_session_id& session,
                                       std::uint32_t object_id, const std::uint8_t* tags,
                                       std::size_t tag_count, object_record& out) {
    // The count travels as one byte, so more than 255 tags are refused rather than cut short by
    // the cast below.
    if ((tags == nullptr && tag_count != 0) || tag_count > max_tag_count)
        return command_result::bad_arguments;

    // For example, with 3 tags the payload is read_fixed_size + 3 bytes: the count byte 3 followed
    // by the three tags.
    const std::size_t length = read_fixed_size + tag_count;
    std::uint8_t* p = put_addressed(payload_buffer(length), session, object_id);
    *p++ = static_cast<std::uint8_t>(tag_count);
    put_bytes(p, tags, tag_count);

    // Emptied before sending, so that no failure leaves stale items behind.
    out.items.clear();
    byte_buffer reply;
    const command_status status = exchange(cmd_read_object, length, reply);
    if (status != command_result::ok) return status;
    // After a transport or token error, out holds no items, because the return comes before any
    // parse.
    return parse_object_record(reply, out) ? command_result::ok : command_result::malformed_reply;
}

command_status token_link::modify_object(const device_session_id& session,
                                         std::uint32_t object_id,
                                         const attribute_change_set& changes) {
    // The length covers the addressed part, both masks, the count byte and the items. For example,
    // one item of 8 wire bytes gives modify_fixed_size + 8.
    const auto length = record_payload_length(modify_fixed_size, changes.items);
    if (!length) return command_result::too_long;

    std::uint8_t* p = put_addressed(payload_buffer(*length), session, object_id);
    put_u16le(p, changes.set_bits);
    put_u16le(p + 2, changes.clear_bits);
    p[4] = static_cast<std::uint8_t>(changes.items.size());
    // The items start right after the count byte at p+4, matching modify_fixed_size.
    if (!write_items(changes.items, p + 5)) return command_result::bad_arguments;
    return exchange_expecting_empty(*this, cmd_modify_object, *length);
}

command_status token_link::sign(const device_session_id& session, std::uint32_t key_id,
                                const std::uint8_t* data, std::size_t length,
                                byte_buffer& signature) {
    const command_status status =
        exchange_key_operation(*this, cmd_sign, session, key_id, data, length, signature);
    if (status != command_result::ok) return status;
    // Whatever the token returned stays in signature. An empty reply is reported as
    // malformed_reply instead of a zero-length signature.
    return signature.empty() ? command_result::malformed_reply : command_result::ok;
}

command_status token_link::verify(const device_session_id& session, std::uint32_t key_id,
                                  const std::uint8_t* data, std::size_t length,
                                  const std::uint8_t* signature, std::size_t signature_length) {
    // Null pointers are allowed only with zero lengths. The signature length must fit the 16-bit
    // field written below.
    if ((data == nullptr && length != 0) || (signature == nullptr && signature_length != 0) ||
        signature_length > max_signature_length)
        return command_result::bad_arguments;
    // The three-part limit check covers the fixed part, the signature and the data together,
    // before the buffer is grown.
    if (exceeds_payload_limit(verify_fixed_size, signature_length, length))
        return command_result::too_long;

    // For example, a 64-byte signature over 32 bytes of data gives verify_fixed_size + 96. The
    // length field holds 64, which lets the token tell where the signature ends and the data
    // begins.
    const std::size_t payload_length = verify_fixed_size + signature_length + length;
    std::uint8_t* p = put_addressed(payload_buffer(payload_length), session, key_id);
    put_u16le(p, static_cast<std::uint16_t>(signature_length));
    p = put_bytes(p + 2, signature, signature_length);
    put_bytes(p, data, length);

    byte_buffer reply;
    const command_status status = exchange(cmd_verify, payload_length, reply);
    if (status != command_result::ok) return status;
    // The reply must be a single byte. A rejected signature therefore gets its own status,
    // distinct from transport or format failures.
    if (reply.size() != 1) return command_result::malformed_reply;
    return reply[0] == signature_valid ? command_result::ok : command_result::signature_invalid;
}

// No reply rule is applied beyond exchange's, so an empty result is returned as ok.
command_status token_link::public_key_operation(const device_session_id& session,
                                                std::uint32_t key_id, const std::uint8_t* data,
                                                std::size_t length, byte_buffer& reply) {
    return exchange_key_operation(*this, cmd_public_key_operation, session, key_id, data, length,
                                  reply);
}

// This is the same request shape as public_key_operation, sent as command 27. The reply is
// returned unchecked.
command_status token_link::decrypt(const device_session_id& session, std::uint32_t key_id,
                                   const std::uint8_t* data, std::size_t length,
                                   byte_buffer& reply) {
    return exchange_key_operation(*this, cmd_private_key_operation, session, key_id, data,
                                  length, reply);
}

command_status token_link::get_key_info(const device_session_id& session, std::uint32_t key_id,
                                        key_info& out) {
    byte_buffer reply;
    const command_status status =
        exchange_addressed(*this, cmd_get_key_info, session, key_id, reply);
    if (status != command_result::ok) return status;
    // parse_key_info alone decides whether an ok exchange becomes ok or malformed_reply.
    return parse_key_info(reply, out) ? command_result::ok : command_result::malformed_reply;
}

}  // namespace kr
