/*
 * Reads facts about the token through query command 3. The payload is only the selector, written
 * as a 4-byte little-endian integer. The reply must have an exact length before it is decoded. The
 * status record is copied byte for byte into token_status_record, the link state is one 32-bit
 * value, and the hardware features are two 32-bit values. The outputs are written only on success.
 */
#include <cstring>

#include "token_link.h"
#include "wire_format.h"

namespace kr {

namespace {

constexpr std::uint8_t query_command = 3;
constexpr std::uint32_t link_state_selector = 3;
constexpr std::uint32_t status_record_selector = 16;
constexpr std::uint32_t hw_feature_selector = 17;

}  // namespace

command_status token_link::query(std::uint32_t selector, byte_buffer& reply)
{
    // The whole payload is the 4-byte selector. For example, selector 16 goes out as the bytes 10
    // 00 00 00.
    put_u32le(payload_buffer(sizeof selector), selector);
    return exchange(query_command, sizeof selector, reply);
}

command_status token_link::query_exact(std::uint32_t selector, std::size_t length,
                                       byte_buffer& reply)
{
    const command_status status = query(selector, reply);
    if (status != command_result::ok)
        return status;
    // A reply is neither truncated nor padded. One byte short or one byte long gives
    // malformed_reply, and the callers then leave their outputs unchanged.
    return reply.size() == length ? command_result::ok : command_result::malformed_reply;
}

command_status token_link::read_status_record(token_status_record& out)
{
    byte_buffer reply;
    const command_status status = query_exact(status_record_selector, sizeof out, reply);
    // The reply has exactly sizeof out bytes. token_status_record is trivially copyable and 108
    // bytes long, so memcpy fills every field straight from the wire.
    if (status == command_result::ok)
        std::memcpy(&out, reply.data(), sizeof out);
    return status;
}

command_status token_link::query_link_state(std::uint32_t& state)
{
    byte_buffer reply;
    const command_status status = query_exact(link_state_selector, 4, reply);
    if (status == command_result::ok)
        state = get_u32le(reply.data());
    return status;
}

command_status token_link::query_hw_feature_values(std::uint32_t& first, std::uint32_t& second)
{
    byte_buffer reply;
    const command_status status = query_exact(hw_feature_selector, 8, reply);
    if (status == command_result::ok) {
        first = get_u32le(reply.data());
        second = get_u32le(reply.data() + 4);
    }
    return status;
}

}  // namespace kr
