// The status-record reply (query selector 16) and the serial query (6) from
// a fake token: the exact-length query, then C_GetTokenInfo's driver entry,
// which turns the record's texts, flags and versions into CK_TOKEN_INFO.
//
// Input: byte 0 control (bit 0: secure channel up, bit 1: the status query
// fails with device status byte 2, bit 2: the serial query fails), byte 1
// length L of the status reply (108 is the right one; 0 means 108), then
// the status reply, then the serial reply.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/token_entries.h"
#include "fuzz_support.h"
#include "token/token_status_record.h"

using krfuzz::expect;

namespace {

// Fixed-width PKCS#11 text is blank-padded, so no byte may be left as it
// was: a byte still holding each run's fill was never written.
void check_field(const CK_UTF8CHAR* a, const CK_UTF8CHAR* b, std::size_t width, const char* what) {
    for (std::size_t i = 0; i < width; ++i)
        if (a[i] == 0xCD && b[i] == 0x3C) {
            std::fprintf(stderr, "%s: byte %zu not written\n", what, i);
            krfuzz::fail("a text field of CK_TOKEN_INFO left partly unwritten");
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const std::size_t wanted = data[1] == 0 ? sizeof(kr::token_status_record) : data[1];
    const std::size_t status_length = std::min(wanted, size - 2);
    const krfuzz::bytes status_reply(data + 2, data + 2 + status_length);
    const krfuzz::bytes serial_reply(data + 2 + status_length, data + size);
    const std::uint8_t status_device_status = (control & 2) ? data[2 % size] & 0x3F : 0;

    krfuzz::scripted_link fake(control & 1);
    kr::token_link& link = fake.link;

    kr::token_status_record record;
    std::memset(&record, 0x11, sizeof record);
    fake.answer(status_reply, status_device_status);
    const kr::command_status status = link.read_status_record(record);
    if (status == kr::command_result::ok) {
        expect(status_reply.size() == sizeof record, "a status record of the wrong size accepted");
        expect(std::memcmp(&record, status_reply.data(), sizeof record) == 0, "record misread");
    } else {
        for (std::size_t i = 0; i < sizeof record; ++i)
            expect(reinterpret_cast<const std::uint8_t*>(&record)[i] == 0x11, "record written on failure");
    }

    // Twice, over buffers filled differently. The entry starts from a
    // previous record, which it keeps when its refresh fails.
    CK_TOKEN_INFO info[2];
    const std::uint8_t fill[2] = {0xCD, 0x3C};
    for (int run = 0; run < 2; ++run) {
        // A record that names its serial leaves the serial reply unasked.
        fake.device->replies.clear();
        std::memset(&link.status_record, 0, sizeof link.status_record);
        link.status_record.mode = 2;
        fake.answer(status_reply, status_device_status);
        fake.answer(serial_reply, (control & 4) ? 6 : 0);
        std::memset(&info[run], fill[run], sizeof info[run]);
        expect(kr::driver_get_token_info(&link, &info[run]) == CKR_OK, "token information refused");
        expect(info[run].ulMinPinLen <= info[run].ulMaxPinLen, "PIN length range upside down");
    }
    check_field(info[0].label, info[1].label, sizeof info[0].label, "label");
    check_field(info[0].manufacturerID, info[1].manufacturerID, sizeof info[0].manufacturerID, "manufacturerID");
    check_field(info[0].model, info[1].model, sizeof info[0].model, "model");
    check_field(info[0].serialNumber, info[1].serialNumber, sizeof info[0].serialNumber, "serialNumber");
    check_field(info[0].utcTime, info[1].utcTime, sizeof info[0].utcTime, "utcTime");
    return 0;
}
