#include "token_link.h"

#include "common/padded_text.h"
#include "frame_header.h"

namespace kr {

token_link::token_link() : tx_buffer(frame_header_size, 0)
{
    // Room for the largest frame up front: growing would free earlier
    // requests (PINs, key material) in storage the destructor never wipes.
    tx_buffer.reserve(frame_header_size + max_payload_length);
}

token_link::~token_link()
{
    keys.reset();
    // Without a secure channel the buffer may still hold a PIN in the clear.
    zero_fill(tx_buffer.data(), tx_buffer.size());
}

bool token_link::set_transfer_timeout(std::uint32_t milliseconds)
{
    if (!device)
        return false;
    if (device->in_endpoint_count() != 0 &&
        !device->set_timeout(device->in_endpoint_address(0), milliseconds))
        return false;
    if (device->out_endpoint_count() == 0)
        return true;
    return device->set_timeout(device->out_endpoint_address(0), milliseconds);
}

void token_link::forget_device()
{
    if (device) {
        device->forget();
        device.reset();
    }
}

}  // namespace kr
