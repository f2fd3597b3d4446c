// The object-information reply (command 17) from a fake token: the parser,
// then the driver entry that reads an object's flags.
//
// Input: byte 0 control (bit 0: secure channel up), then the reply payload.
#include <cstddef>
#include <cstdint>

#include "driver/object_read_entries.h"
#include "fuzz_support.h"
#include "token/object_record.h"
#include "token/wire_format.h"

using krfuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const krfuzz::bytes reply(data + 1, data + size);
    krfuzz::scripted_link fake(data[0] & 1);
    kr::token_link& link = fake.link;

    kr::object_info info;
    info.kind = 0xEE;
    fake.answer(reply);
    const kr::command_status status = link.get_object_info(link.session_id, 5, info);
    if (status == kr::command_result::ok) {
        expect(reply.size() >= 6, "a short reply accepted");
        expect(info.kind == reply[0] && info.flags == kr::get_u16le(&reply[1]) &&
                   info.aux_value == kr::get_u16le(&reply[3]),
               "fields misread");
        expect(info.trailing.size() == reply.size() - 6 &&
                   std::equal(info.trailing.begin(), info.trailing.end(), reply.begin() + 6),
               "trailing bytes misread");
    } else {
        expect(info.kind == 0xEE, "output written on failure");
    }

    unsigned long long flags = 0xDEADull;
    fake.answer(reply);
    const CK_RV rv = kr::driver_get_object_flags(&link, 6, &flags);
    expect((rv == CKR_OK) == (status == kr::command_result::ok), "entry and command disagree");
    return 0;
}
