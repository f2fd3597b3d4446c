/*
 * Turns the token's RSA replies into k-byte octet strings. Public-key results are left-padded and
 * copied out. Private-key results are placed right-aligned into a secret_buffer, and the raw reply
 * is zeroed.
 */
#include "rsa_output.h"

#include <cstring>

#include "common/padded_text.h"
#include "status_table.h"
#include "token/token_link.h"

namespace kr {

bool pad_to_modulus_length(byte_buffer& value, std::size_t k) {
    if (value.size() > k) return false;
    // For example, a 254-byte value with k 256 gets two zero bytes in front.
    value.insert(value.begin(), k - value.size(), 0x00);
    return true;
}

CK_RV deliver_rsa_result(byte_buffer& result, std::size_t k, std::uint8_t* out,
                         std::size_t* out_length) {
    if (!pad_to_modulus_length(result, k)) return CKR_DEVICE_ERROR;
    if (k != 0) std::memcpy(out, result.data(), k);
    *out_length = k;
    return CKR_OK;
}

namespace {

// The token layer hands replies over in plain byte buffers.
struct reply_wiper {
    byte_buffer& reply;
    ~reply_wiper() { zero_fill(reply.data(), reply.size()); }
};

}  // namespace

CK_RV private_key_result(token_link* link, std::uint32_t key_id, const std::uint8_t* in,
                         std::size_t length, std::size_t k, secret_buffer& result) {
    byte_buffer reply;
    // Declared after reply, the wiper is destroyed first and zeroes the reply on every return
    // path.
    const reply_wiper wiper{reply};
    const command_status status = link->decrypt(link->session_id, key_id, in, length, reply);
    if (status != command_result::ok) return status_to_rv(status);
    if (reply.size() > k) return CKR_DEVICE_ERROR;
    result.assign(k, 0x00);
    // The reply lands right-aligned: 255 bytes with k 256 are copied from offset 1, behind one
    // zero byte.
    if (!reply.empty()) std::memcpy(result.data() + (k - reply.size()), reply.data(), reply.size());
    return CKR_OK;
}

}  // namespace kr
