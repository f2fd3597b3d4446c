// The object-list reply (command 16) from a fake token: the list parser,
// then the driver entry behind C_FindObjects that turns identifiers into
// handles.
//
// Input: byte 0 control (bit 0: secure channel up, bit 1: the search asks
// for hardware-feature objects, bit 2: the status record announces the
// vendor feature object), then the reply payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/object_handle.h"
#include "driver/object_read_entries.h"
#include "fuzz_support.h"
#include "token/wire_format.h"

using krfuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const krfuzz::bytes reply(data + 1, data + size);
    krfuzz::scripted_link fake(control & 1);
    kr::token_link& link = fake.link;
    link.status_record.mode = (control & 4) ? 2 : 0;

    std::vector<std::uint32_t> ids{7, 7, 7};  // replaced on success only
    fake.answer(reply);
    const kr::command_status status = link.list_objects(link.session_id, ids);
    if (status == kr::command_result::ok) {
        expect(reply.size() == 4 + 4 * ids.size() && kr::get_u32le(reply.data()) == ids.size(),
               "count and identifiers do not fill the reply");
        for (std::size_t i = 0; i < ids.size(); ++i)
            expect(ids[i] == kr::get_u32le(&reply[4 + 4 * i]), "identifier misread");
    } else {
        expect(ids == std::vector<std::uint32_t>{7, 7, 7}, "output written on failure");
    }

    std::vector<CK_OBJECT_HANDLE> handles{99};
    fake.answer(reply);
    const CK_RV rv = kr::driver_list_objects(&link, &handles, control & 2);
    expect((rv == CKR_OK) == (status == kr::command_result::ok), "entry and command disagree");
    if (rv != CKR_OK) {
        expect(handles.empty(), "handles left behind by a failed listing");
        return 0;
    }
    std::size_t feature = 0;
    for (CK_OBJECT_HANDLE h : handles) {
        if (h == kr::hw_feature_handle) {
            ++feature;
            continue;
        }
        std::uint32_t id = 0;
        expect(kr::handle_to_object_id(h, &id), "a handle outside the object range");
    }
    expect(feature == ((control & 2) && (control & 4) ? 1u : 0u), "feature object listed wrongly");
    expect(handles.size() <= ids.size() + feature, "more handles than identifiers");
    return 0;
}
