#include "rsa_output.h"

#include <cstring>

namespace kr {

bool pad_to_modulus_length(byte_buffer& value, std::size_t k) {
    if (value.size() > k) return false;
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

}  // namespace kr
