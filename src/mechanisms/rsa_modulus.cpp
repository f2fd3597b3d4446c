/*
 * Fetches an RSA key's modulus from the token and measures its bit length, ignoring leading zero
 * bytes.
 */
#include "rsa_modulus.h"

#include <bit>

#include "status_table.h"
#include "token/object_record.h"
#include "token/token_link.h"

namespace kr {

CK_RV read_rsa_modulus(token_link* link, std::uint32_t key_id, byte_buffer& modulus) {
    const std::uint8_t tags[1] = {item_tag::modulus};
    object_record record;
    const command_status status = link->read_object(link->session_id, key_id, tags, 1, record);
    if (status != command_result::ok)
        return is_device_failure(status) ? CKR_DEVICE_ERROR : CKR_KEY_HANDLE_INVALID;
    // A reply that does not carry the requested item first is treated like a missing key.
    if (record.items.empty() || record.items.front().tag != item_tag::modulus)
        return CKR_KEY_HANDLE_INVALID;
    modulus = std::move(record.items.front().data);
    return CKR_OK;
}

std::size_t modulus_bit_length(const byte_buffer& modulus) {
    std::size_t first = 0;
    while (first < modulus.size() && modulus[first] == 0) ++first;
    if (first == modulus.size()) return 0;
    const std::size_t bytes_after = modulus.size() - first - 1;
    // For example, {0x00, 0x01, 0x00}: first is 1, one byte follows, and bit_width(0x01) is 1,
    // giving 8 + 1 = 9 bits.
    return 8 * bytes_after + static_cast<std::size_t>(std::bit_width(modulus[first]));
}

}  // namespace kr
