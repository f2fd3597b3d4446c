// The read-object reply (command 20) from a fake token: the record parser,
// then C_GetAttributeValue's driver entry over the same reply, which maps
// the record to attributes with every getter.
//
// Input: byte 0 control (bit 0: secure channel up, bit 1: read the modulus
// the way PSS initialisation does), then the reply payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/object_read_entries.h"
#include "fuzz_support.h"
#include "mechanisms/rsa_modulus.h"
#include "token/object_record.h"
#include "token/wire_format.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

// Every attribute a getter answers, a few it never does, and the vendor range.
constexpr CK_ATTRIBUTE_TYPE attribute_types[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY,
    CKA_CHECK_VALUE, CKA_KEY_TYPE, CKA_SUBJECT, CKA_ID, CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT,
    CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE,
    CKA_START_DATE, CKA_END_DATE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
    CKA_COEFFICIENT, CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM, CKA_MODIFIABLE, CKA_COPYABLE, CKA_DESTROYABLE, CKA_EC_PARAMS,
    CKA_EC_POINT, CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED, CKA_PUBLIC_KEY_INFO,
    CKA_HW_FEATURE_TYPE, CKA_ALLOWED_MECHANISMS, CKA_VENDOR_DEFINED, 0x12345678UL,
};
constexpr std::size_t attribute_count = sizeof attribute_types / sizeof attribute_types[0];

// The items written back in wire form must give the reply's body exactly.
void check_record(const bytes& reply, const kr::object_record& record) {
    expect(reply.size() >= 4, "a record shorter than its header");
    expect(record.kind == reply[0] && record.flags == kr::get_u16le(&reply[1]), "header misread");
    expect(record.items.size() <= reply[3], "more items than announced");
    bytes body;
    for (const kr::object_item& item : record.items) {
        body.push_back(item.tag);
        const std::uint16_t length =
            item.hidden ? kr::hidden_item_length : static_cast<std::uint16_t>(item.data.size());
        expect(!item.hidden || item.data.empty(), "a hidden item with a value");
        expect(item.data.size() < kr::hidden_item_length, "an item too long for its header");
        body.push_back(static_cast<std::uint8_t>(length));
        body.push_back(static_cast<std::uint8_t>(length >> 8));
        body.insert(body.end(), item.data.begin(), item.data.end());
    }
    expect(body.size() == reply.size() - 4 && std::equal(body.begin(), body.end(), reply.begin() + 4),
           "parsed items do not account for the reply");
}

// Heap blocks of exactly the announced size, so an overrun is reported.
struct template_buffers {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;

    void add(CK_ATTRIBUTE_TYPE type, CK_ULONG length, bool with_buffer) {
        std::uint8_t* block = nullptr;
        if (with_buffer) {
            blocks.emplace_back(new std::uint8_t[length]);
            block = blocks.back().get();
        }
        entries.push_back({type, block, length});
    }
};

CK_RV get_attributes(kr::token_link& link, template_buffers& t) {
    return kr::driver_get_attribute_value(&link, 1, t.entries.data(),
                                          static_cast<CK_ULONG>(t.entries.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const bytes reply(data + 1, data + size);
    krfuzz::scripted_link fake(control & 1);
    kr::token_link& link = fake.link;

    // The parser through the command.
    kr::object_record record;
    fake.answer(reply);
    const std::uint8_t tags[] = {kr::item_tag::modulus, kr::item_tag::label};
    const kr::command_status status = link.read_object(link.session_id, 0, tags, control & 2 ? 1 : 2, record);
    if (status == kr::command_result::ok) check_record(reply, record);
    else expect(status == kr::command_result::malformed_reply, "an unexpected status for a bad reply");

    if (control & 2) {
        fake.answer(reply);
        kr::byte_buffer modulus;
        if (kr::read_rsa_modulus(&link, 0, modulus) == CKR_OK) {
            expect(status == kr::command_result::ok, "a modulus from a malformed record");
            expect(kr::modulus_bit_length(modulus) <= 8 * modulus.size(), "modulus longer than its bytes");
        }
    }

    // The same reply behind C_GetAttributeValue: a length query, then exact
    // buffers, then buffers one byte short.
    template_buffers query;
    for (CK_ATTRIBUTE_TYPE type : attribute_types) query.add(type, 0, false);
    fake.answer(reply);
    const CK_RV query_rv = get_attributes(link, query);
    if (status != kr::command_result::ok) {
        expect(query_rv != CKR_OK, "a malformed record answered");
        return 0;
    }

    template_buffers exact;
    template_buffers short_by_one;
    for (std::size_t i = 0; i < attribute_count; ++i) {
        const CK_ULONG length = query.entries[i].ulValueLen;
        if (length == CK_UNAVAILABLE_INFORMATION) continue;
        // Values come from the reply, except fixed-size ones and the
        // allowed-mechanism list (at most the 21 mechanisms).
        expect(length <= reply.size() + 21 * sizeof(CK_MECHANISM_TYPE),
               "an attribute longer than anything the reply holds");
        exact.add(attribute_types[i], length, true);
        if (length != 0) short_by_one.add(attribute_types[i], length - 1, true);
    }
    fake.answer(reply);
    const CK_RV exact_rv = get_attributes(link, exact);
    expect(exact_rv == CKR_OK, "available attributes refused with buffers of their size");
    for (std::size_t i = 0, j = 0; i < attribute_count; ++i) {
        if (query.entries[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        expect(exact.entries[j++].ulValueLen == query.entries[i].ulValueLen,
               "length differs between the query and the read");
    }
    if (!short_by_one.entries.empty()) {
        fake.answer(reply);
        expect(get_attributes(link, short_by_one) == CKR_BUFFER_TOO_SMALL,
               "a buffer one byte short accepted");
    }
    return 0;
}
