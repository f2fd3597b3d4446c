// parse_der_octet_string on arbitrary bytes (the CKA_EC_POINT wrapper of a
// created public key): the answer must describe bytes inside the input, and
// must not depend on whether the caller asked for the view.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "mechanisms/der_octet_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size heap copy, so that any read past the end is reported.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[size]);
    if (size != 0) std::memcpy(input.get(), data, size);
    const std::uint8_t* begin = size != 0 ? input.get() : nullptr;

    kr::octet_string_view view;
    view.length = 0x5A5A;  // must be left alone on failure
    const std::size_t used = kr::parse_der_octet_string(begin, size, &view);
    krfuzz::expect(used == kr::parse_der_octet_string(begin, size, nullptr),
                   "answer depends on the output pointer");
    if (used == 0) {
        krfuzz::expect(view.length == 0x5A5A && view.data == nullptr, "view written on failure");
        return 0;
    }
    krfuzz::expect(used <= size, "claims more bytes than given");
    krfuzz::expect(view.length < used, "content as long as the whole string");
    if (view.length == 0) {
        krfuzz::expect(view.data == nullptr, "empty content with a pointer");
    } else {
        krfuzz::expect(view.data > begin && view.data + view.length == begin + used,
                       "content is not the tail of the string");
    }
    return 0;
}
