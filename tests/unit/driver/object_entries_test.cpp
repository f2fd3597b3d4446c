/*
 * Tests the object entries against a scripted token whose replies are queued before each call:
 * creation, destruction, listing, flag and attribute reads, and attribute changes. The helpers
 * rebuild the wire forms the driver sends and reads. An item is a tag byte, a 16-bit little-endian
 * length and the value. A record is a kind byte, 16-bit little-endian flags, a one-byte item count
 * and the items. Object handles are device identifiers plus one, limited to 1..0x10000, and one
 * extra handle stands for a feature object. The handle and argument checks shown here send no
 * frame.
 */
#include <functional>
#include <vector>

#include "driver/object_create_entries.h"
#include "driver/object_read_entries.h"
#include "driver/set_attribute_entry.h"
#include "scripted_token.h"

namespace kr::driver_test {
namespace {

constexpr std::uint8_t device_object_missing = 21;  // -> CKR_OBJECT_HANDLE_INVALID
// Handle of the feature object, which answers only when the status record's mode is 2; in modes 0
// and 1 it is refused.
constexpr CK_OBJECT_HANDLE feature_handle = 0x80000000UL;

// Views a byte vector without copying, so the vector must outlive the template holding the view.
byte_view view_of(const bytes& b) { return {b.data(), static_cast<CK_ULONG>(b.size())}; }

bytes item_wire(std::uint8_t tag, const bytes& value) {
    // Item header: tag, then the value length, low byte first.
    bytes out{tag, static_cast<std::uint8_t>(value.size()),
              static_cast<std::uint8_t>(value.size() >> 8)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

bytes record_wire(std::uint8_t kind, std::uint16_t flags, std::initializer_list<bytes> items) {
    // Record header: kind, flags low byte first, then the item count in a single byte.
    bytes out{kind, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8),
              static_cast<std::uint8_t>(items.size())};
    for (const bytes& i : items) out.insert(out.end(), i.begin(), i.end());
    return out;
}

bytes info_wire(std::uint8_t kind, std::uint16_t flags) {
    // Object header as the flag read returns it: kind, flags, then three zero bytes.
    return {kind, static_cast<std::uint8_t>(flags), static_cast<std::uint8_t>(flags >> 8), 0, 0, 0};
}

class ObjectEntries : public ScriptedTokenTest {
protected:
    // Each test starts with a device session open, so session_bytes() leads the session commands'
    // payloads.
    ObjectEntries() { open_session(); }
};

// --- creation ---

TEST_F(ObjectEntries, CreateCertificateSendsTheRecordAndAnswersIdPlusOne) {
    const bytes der = {0x30, 0x01, 0x00}, label = {'c'};
    certificate_template t{};
    t.label = view_of(label);
    t.cert_value = view_of(der);
    t.flags = object_flag::token | object_flag::modifiable | object_flag::destroyable;
    script_ok(le32(5));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(driver_create_certificate(&link, &t, &handle), CKR_OK);
    // The token answered identifier 5, and the handle is identifier plus one: 6.
    EXPECT_EQ(handle, 6u);
    EXPECT_EQ(last_command(), 19);
    // Certificate record: kind 1, flags 0x0014 from modifiable and destroyable (the token flag
    // adds no bit), and six items. The items come in the order label, subject, value, id, issuer,
    // serial, and absent ones are sent empty.
    EXPECT_EQ(last_payload(), cat({session_bytes(),
                                   {1, 0x14, 0x00, 6},
                                   item_wire(0, label),
                                   item_wire(4, {}),
                                   item_wire(1, der),
                                   item_wire(2, {}),
                                   item_wire(5, {}),
                                   item_wire(6, {})}));
}

TEST_F(ObjectEntries, CreateOrderOfRefusals) {
    const bytes short_modulus(100, 0xC3), e = {3};
    rsa_public_key_template t{{}, {}, {}, view_of(short_modulus), view_of(e), 0};
    CK_OBJECT_HANDLE handle = 77;
    // Checks run in this order: null handle output, null template, missing link, closed session,
    // then the key values. Each call here stops at a different step.
    EXPECT_EQ(driver_create_rsa_public_key(&link, &t, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_create_rsa_public_key(nullptr, nullptr, &handle), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(driver_create_rsa_public_key(nullptr, &t, &handle), CKR_TOKEN_NOT_PRESENT);
    link.session_open = 0;
    EXPECT_EQ(driver_create_rsa_public_key(&link, &t, &handle), CKR_SESSION_CLOSED);
    link.session_open = 1;
    // A 100-byte modulus is refused as a bad value before anything is sent.
    EXPECT_EQ(driver_create_rsa_public_key(&link, &t, &handle), CKR_ATTRIBUTE_VALUE_INVALID);

    const bytes params = {6, 1, 1}, bare(65, 0x04);
    ec_public_key_template ec{{}, {}, {}, view_of(params), view_of(bare), 0};
    // A bare 65-byte point without its octet-string wrapper is refused as an invalid public key.
    EXPECT_EQ(driver_create_ec_public_key(&link, &ec, &handle), CKR_PUBLIC_KEY_INVALID);
    EXPECT_EQ(frames_sent(), 0u);
    // No frame went out, and the handle output kept its earlier value through every refusal.
    EXPECT_EQ(handle, 77u);
}

TEST_F(ObjectEntries, CreatedIdentifiersBeyondTheHandleRangeAreRefused) {
    const bytes der = {0x30, 0x00};
    certificate_template t{};
    t.cert_value = view_of(der);
    struct {
        std::uint32_t id;
        CK_RV rv;
        CK_OBJECT_HANDLE handle;
    } cases[] = {{0, CKR_OK, 1},
                 {0xFFFF, CKR_OK, 0x10000},
                 {0x10000, CKR_DEVICE_ERROR, 99},
                 {0x7FFFFFFF, CKR_DEVICE_ERROR, 99}};
    // Identifiers 0 and 0xFFFF become handles 1 and 0x10000. Larger ones cannot be named as
    // handles, so the call reports a device error and leaves the handle as it was.
    for (const auto& c : cases) {
        script_ok(le32(c.id));
        CK_OBJECT_HANDLE handle = 99;
        EXPECT_EQ(driver_create_certificate(&link, &t, &handle), c.rv) << c.id;
        EXPECT_EQ(handle, c.handle) << c.id;
    }
    // This device status keeps its own code, invalid handle, rather than becoming a device error.
    script(device_object_missing);
    CK_OBJECT_HANDLE handle = 99;
    EXPECT_EQ(driver_create_certificate(&link, &t, &handle), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectEntries, CreateEcPublicKeyStoresThePointContent) {
    const bytes params = {6, 1, 1};
    bytes point = {0x04, 0x41, 0x04};
    // The point is wrapped as an octet string: 0x04, length 0x41, then 65 bytes starting with
    // 0x04, 67 bytes in all.
    point.resize(67, 0x5A);
    ec_public_key_template t{{}, {}, {}, view_of(params), view_of(point), object_flag::token};
    script_ok(le32(1));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(driver_create_ec_public_key(&link, &t, &handle), CKR_OK);
    // Only the 65 content bytes are stored, without the two-byte wrapper.
    const bytes content(point.begin() + 2, point.end());
    // Public key record: kind 2, no flag bits, and six items. They are key type (tag 3), label,
    // id, subject, parameters (tag 24) and point content (tag 25).
    EXPECT_EQ(last_payload(), cat({session_bytes(),
                                   {2, 0, 0, 6},
                                   item_wire(3, {2}),
                                   item_wire(0, {}),
                                   item_wire(2, {}),
                                   item_wire(4, {}),
                                   item_wire(24, params),
                                   item_wire(25, content)}));
}

TEST_F(ObjectEntries, OversizedRecordsAreRefusedByTheCommand) {
    // 70000 bytes does not fit the 16-bit item length, so the command is refused locally with a
    // general error.
    const bytes der(70000, 0x30);
    certificate_template t{};
    t.cert_value = view_of(der);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(driver_create_certificate(&link, &t, &handle), CKR_GENERAL_ERROR);
    EXPECT_EQ(frames_sent(), 0u);
}

TEST_F(ObjectEntries, DestroyChecksTheHandleRange) {
    // 0 and 0x10001 lie outside 1..0x10000, and the feature handle cannot be destroyed; none of
    // them sends a frame.
    for (CK_OBJECT_HANDLE h : {CK_OBJECT_HANDLE{0}, CK_OBJECT_HANDLE{0x10001}, feature_handle})
        EXPECT_EQ(driver_destroy_object(&link, h), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(frames_sent(), 0u);
    script_ok();
    EXPECT_EQ(driver_destroy_object(&link, 0x10000), CKR_OK);
    // Handle 0x10000 goes out as identifier 0xFFFF.
    EXPECT_EQ(last_payload(), cat({session_bytes(), le32(0xFFFF)}));
    link.session_open = 0;
    EXPECT_EQ(driver_destroy_object(&link, 1), CKR_SESSION_CLOSED);
}

// --- listing and flags ---

TEST_F(ObjectEntries, ListingSkipsUnnameableIdentifiers) {
    // Mode 2 lets the listing add the feature handle when the caller asks for it.
    link.status_record.mode = 2;
    // Reply: count 4, then identifiers 0, 0x10000, 7 and 0x7FFFFFFF. The two above 0xFFFF are
    // skipped, and the others become handles 1 and 8.
    script_ok(cat({le32(4), le32(0), le32(0x10000), le32(7), le32(0x7FFFFFFF)}));
    std::vector<CK_OBJECT_HANDLE> handles = {42};
    // The last argument asks for the feature handle, which is appended after the token's objects.
    // The earlier content, 42, is replaced rather than kept.
    ASSERT_EQ(driver_list_objects(&link, &handles, 1), CKR_OK);
    EXPECT_EQ(handles, (std::vector<CK_OBJECT_HANDLE>{1, 8, feature_handle}));

    script_ok(cat({le32(1), le32(3)}));
    // With the last argument 0 no feature handle is added, even in mode 2.
    ASSERT_EQ(driver_list_objects(&link, &handles, 0), CKR_OK);
    EXPECT_EQ(handles, (std::vector<CK_OBJECT_HANDLE>{4}));

    link.status_record.mode = 1;
    script_ok(le32(0));
    // Mode 1 gives no feature handle, so an empty listing stays empty.
    ASSERT_EQ(driver_list_objects(&link, &handles, 1), CKR_OK);
    EXPECT_TRUE(handles.empty());

    handles = {42};
    script_ok(cat({le32(2), le32(3)}));  // announces two, carries one
    // A reply shorter than its announced count is a device error, and the output is cleared rather
    // than left partly filled.
    EXPECT_EQ(driver_list_objects(&link, &handles, 1), CKR_DEVICE_ERROR);
    EXPECT_TRUE(handles.empty());
}

TEST_F(ObjectEntries, ObjectFlagsFromTheHeader) {
    unsigned long long flags = 0;
    script_ok(info_wire(3, 0x0066));  // private, modifiable, sensitive, sign
    // The flags come from the header's 16-bit word, with token reported on top of the header bits.
    ASSERT_EQ(driver_get_object_flags(&link, 5, &flags), CKR_OK);
    EXPECT_EQ(flags, object_flag::token | object_flag::private_ | object_flag::modifiable |
                         object_flag::sensitive | object_flag::sign);
    // Handle 5 is sent as identifier 4.
    EXPECT_EQ(last_payload(), cat({session_bytes(), le32(4)}));

    link.status_record.mode = 2;
    flags = 9;
    // In mode 2 the feature object reads with no flags. In mode 0 it is an invalid handle, like
    // handle 0.
    EXPECT_EQ(driver_get_object_flags(&link, feature_handle, &flags), CKR_OK);
    EXPECT_EQ(flags, 0u);
    link.status_record.mode = 0;
    EXPECT_EQ(driver_get_object_flags(&link, feature_handle, &flags), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(driver_get_object_flags(&link, 0, &flags), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(driver_get_object_flags(&link, 5, nullptr), CKR_ARGUMENTS_BAD);
}

// --- attribute reading ---

TEST_F(ObjectEntries, AttributesOfAReadRecord) {
    script_ok(record_wire(
        2, 0x0080, {item_wire(3, {2}), item_wire(0, {'k'}), item_wire(25, bytes(65, 0x04))}));
    CK_ULONG key_type = 0;
    std::uint8_t point[80], label[4];
    CK_ATTRIBUTE t[] = {{CKA_KEY_TYPE, &key_type, sizeof key_type},
                        {CKA_EC_POINT, point, sizeof point},
                        {CKA_LABEL, label, sizeof label}};
    // Handle 3 goes out as identifier 2, with command 20.
    ASSERT_EQ(driver_get_attribute_value(&link, 3, t, 3), CKR_OK);
    EXPECT_EQ(last_command(), 20);
    // Only the items the template reads: key type (chooses the getter), point, label.
    EXPECT_EQ(last_payload(), cat({session_bytes(), le32(2), {3, 3, 25, 0}}));
    // The stored key type item {2} reads back as CKK_EC.
    EXPECT_EQ(key_type, CKK_EC);
    // The 65 stored point bytes come back wrapped as an octet string: 67 bytes, with length byte
    // 0x41.
    EXPECT_EQ(t[1].ulValueLen, 67u);
    EXPECT_EQ(point[1], 0x41);
    // The label length reported is its real length, 1, not the 4-byte buffer.
    EXPECT_EQ(t[2].ulValueLen, 1u);

    // A refused list is asked again as the whole record; its answer is the call's.
    script(device_object_missing);
    script(device_object_missing);
    const std::size_t before = frames_sent();
    // The first refusal triggers the whole-record request, and that request's own refusal is what
    // the call returns.
    EXPECT_EQ(driver_get_attribute_value(&link, 3, t, 3), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(frames_sent(), before + 2);
    // The whole record is asked for with an empty tag list, a count of zero.
    EXPECT_EQ(last_payload(), cat({session_bytes(), le32(2), {0}}));
    // Handle 0x10001 is out of range.
    EXPECT_EQ(driver_get_attribute_value(&link, 0x10001, t, 3), CKR_OBJECT_HANDLE_INVALID);
    link.session_open = 0;
    EXPECT_EQ(driver_get_attribute_value(&link, 3, t, 3), CKR_SESSION_CLOSED);
}

TEST_F(ObjectEntries, ADeviceThatRefusesATagListServesTheWholeRecord) {
    // The tag list is refused, the whole-record read that follows succeeds, and the label is taken
    // from it.
    script(device_object_missing);
    script_ok(record_wire(1, 0x0010, {item_wire(0, {'c', 'e', 'r', 't'})}));
    std::uint8_t label[8];
    CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}};
    ASSERT_EQ(driver_get_attribute_value(&link, 3, t, 1), CKR_OK);
    EXPECT_EQ(frames_sent(), 2u);
    // Tag list: count 2, key type (3) then label (0). The key type is asked for even though the
    // template does not name it.
    EXPECT_EQ(payload_of(0), cat({session_bytes(), le32(2), {2, 3, 0}}));
    EXPECT_EQ(payload_of(1), cat({session_bytes(), le32(2), {0}}));
    EXPECT_EQ(t[0].ulValueLen, 4u);
}

// Each failure leaves the link usable, so a retry as the whole record would
// go out and take the good record scripted behind it.
TEST_F(ObjectEntries, ADeviceFailureOnATagListReadIsNotRetried) {
    const bytes good_record = record_wire(1, 0x0010, {item_wire(0, {'c', 'e', 'r', 't'})});
    const struct {
        const char* name;
        std::function<void()> fail;
    } failures[] = {
        {"device fault (1)", [this] { script(1); }},
        {"status with no meaning given (3)", [this] { script(3); }},
        {"unknown command (7)", [this] { script(7); }},
        {"status above the assigned ones (63)", [this] { script(63); }},
        {"record that ends inside an item", [this] { script_ok({1, 0x10, 0, 1, 0, 4, 0, 'c'}); }},
        {"reply under another sequence byte",
         [&] { script(test_support::scripted_reply{0, good_record, false, true}); }},
    };
    // Each case breaks the tag-list read in its own way and queues a good record behind it, which
    // the failed call must not consume.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        link.link_broken = 0;
        device->replies.clear();
        f.fail();
        script_ok(good_record);
        const std::size_t before = frames_sent();
        std::uint8_t label[8];
        CK_ATTRIBUTE t[] = {{CKA_LABEL, label, sizeof label}};
        // Each of these failures becomes a device error after exactly one frame, with no
        // whole-record retry.
        EXPECT_EQ(driver_get_attribute_value(&link, 3, t, 1), CKR_DEVICE_ERROR);
        EXPECT_EQ(frames_sent(), before + 1);
        EXPECT_EQ(last_payload(), cat({session_bytes(), le32(2), {2, 3, 0}}));  // the tag list
        // The link still works: the next read gets the record left unasked.
        EXPECT_EQ(link.link_broken, 0);
        // The good record still queued answers this call, which shows the failed call took only
        // one reply.
        EXPECT_EQ(driver_get_attribute_value(&link, 3, t, 1), CKR_OK);
        EXPECT_EQ(t[0].ulValueLen, 4u);
    }
}

TEST_F(ObjectEntries, FeatureObjectAttributes) {
    link.status_record.mode = 2;
    // Two 32-bit values answer the feature query.
    script_ok(cat({le32(0x11), le32(0x22)}));
    std::uint8_t value[24];
    CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof value}, {CKA_LABEL, nullptr, 0}};
    // The label is unavailable on the feature object, so the call reports type invalid while still
    // filling the value.
    EXPECT_EQ(driver_get_attribute_value(&link, feature_handle, t, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    // Feature queries carry no session: the payload is only the 32-bit value 17.
    EXPECT_EQ(last_payload(), le32(17));
    // The two answers land in the value at offsets 16 and 20, low byte first.
    EXPECT_EQ(value[16], 0x11);
    EXPECT_EQ(value[20], 0x22);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // A failing query fails the call even for an empty template.
    EXPECT_EQ(driver_get_attribute_value(&link, feature_handle, nullptr, 0), CKR_DEVICE_ERROR);
    // Mode 1 has no feature object at all.
    link.status_record.mode = 1;
    EXPECT_EQ(driver_get_attribute_value(&link, feature_handle, nullptr, 0),
              CKR_OBJECT_HANDLE_INVALID);
}

// --- attribute modification ---

TEST_F(ObjectEntries, ModifySendsOneChangeSet) {
    // Header of a kind 3 object with flags 0x0064, including modifiable. It is read first to
    // choose the setter and to judge the change.
    script_ok(info_wire(3, 0x0064));  // modifiable, sensitive, sign
    script_ok();
    CK_BBOOL off = CK_FALSE, on = CK_TRUE;
    std::uint8_t id[2] = {7, 8};
    CK_ATTRIBUTE t[] = {
        {CKA_SIGN, &off, 1}, {CKA_SENSITIVE, &on, 1}, {CKA_ID, id, 2}, {CKA_LABEL, nullptr, 0}};
    ASSERT_EQ(driver_set_attribute_value(&link, 9, t, 4), CKR_OK);
    // One header read (command 17) and one change set (command 21), whatever the template holds.
    ASSERT_EQ(frames_sent(), 2u);
    EXPECT_EQ(command_of(0), 17);
    EXPECT_EQ(command_of(1), 21);
    // Handle 9 goes out as identifier 8, with set word 0x0020 (sensitive on) and clear word 0x0040
    // (sign off). Two items follow: id (tag 2) and the empty label (tag 0).
    EXPECT_EQ(payload_of(1), cat({session_bytes(),
                                  le32(8),
                                  {0x20, 0x00, 0x40, 0x00, 2},
                                  item_wire(2, {7, 8}),
                                  item_wire(0, {})}));
}

TEST_F(ObjectEntries, ModifyRefusalsSendNoChange) {
    CK_BBOOL on = CK_TRUE, off = CK_FALSE;
    std::uint8_t modulus[4] = {1, 2, 3, 4};
    std::uint8_t three[3] = {};
    struct {
        const char* name;
        std::uint8_t kind;
        std::uint16_t flags;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV expected;
    } cases[] = {
        {"not modifiable", 3, 0x0020, {{CKA_LABEL, nullptr, 0}}, CKR_ACTION_PROHIBITED},
        {"sensitive off", 3, 0x0004, {{CKA_SENSITIVE, &off, 1}}, CKR_ACTION_PROHIBITED},
        {"sign on", 3, 0x0004, {{CKA_SIGN, &on, 1}}, CKR_ACTION_PROHIBITED},
        {"both values",
         3,
         0x0004,
         {{CKA_SENSITIVE, &on, 1}, {CKA_SENSITIVE, &off, 1}},
         CKR_ACTION_PROHIBITED},
        {"class after label",
         2,
         0x0004,
         {{CKA_LABEL, nullptr, 0}, {CKA_CLASS, three, 3}},
         CKR_ACTION_PROHIBITED},
        {"bad boolean", 2, 0x0004, {{CKA_ENCRYPT, three, 2}}, CKR_TEMPLATE_INCONSISTENT},
        {"key material", 2, 0x0004, {{CKA_MODULUS, modulus, 4}}, CKR_ATTRIBUTE_READ_ONLY},
        {"ec value", 3, 0x0004, {{CKA_VALUE, modulus, 4}}, CKR_ATTRIBUTE_READ_ONLY},
        {"unknown type", 1, 0x0004, {{CKA_NEVER_EXTRACTABLE, &on, 1}}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"never extractable", 3, 0x0004, {{CKA_NEVER_EXTRACTABLE, &on, 1}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key generation mechanism", 2, 0x0004, {{CKA_KEY_GEN_MECHANISM, modulus, 4}},
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key generation mechanism", 3, 0x0004, {{CKA_KEY_GEN_MECHANISM, modulus, 4}},
         CKR_ATTRIBUTE_READ_ONLY},
    };
    // The cases cover a missing modifiable bit, changes the change-set rule forbids, a value named
    // both ways, and a prohibited attribute after an accepted one. They also cover a bad boolean
    // and key material, which the entry reports as read-only where the setter alone says type
    // invalid.
    for (const auto& c : cases) {
        script_ok(info_wire(c.kind, c.flags));
        const std::size_t before = frames_sent();
        // A copy, because the entry takes a non-const pointer and c is const.
        auto tmpl = c.tmpl;
        EXPECT_EQ(driver_set_attribute_value(&link, 1, tmpl.data(), tmpl.size()), c.expected)
            << c.name;
        EXPECT_EQ(frames_sent(), before + 1) << c.name;  // the header read only
    }
}

TEST_F(ObjectEntries, ModifyHandleChecksComeFirst) {
    link.status_record.mode = 2;
    // In mode 2 the feature object exists but cannot be modified, so the call reports function
    // failed.
    EXPECT_EQ(driver_set_attribute_value(&link, feature_handle, nullptr, 0), CKR_FUNCTION_FAILED);
    link.status_record.mode = 0;
    EXPECT_EQ(driver_set_attribute_value(&link, feature_handle, nullptr, 0),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(driver_set_attribute_value(&link, 0x10001, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(driver_set_attribute_value(nullptr, 1, nullptr, 0), CKR_TOKEN_NOT_PRESENT);
    // None of these checks needs the token, so no frame was sent.
    EXPECT_EQ(frames_sent(), 0u);

    script_ok(info_wire(2, 0x0004));
    script_ok();
    // An empty template still reads the header and sends a change set.
    EXPECT_EQ(driver_set_attribute_value(&link, 1, nullptr, 0), CKR_OK);  // empty change set
    // Identifier 0, both bit words zero, and an item count of zero.
    EXPECT_EQ(last_payload(), cat({session_bytes(), le32(0), {0, 0, 0, 0, 0}}));
}

}  // namespace
}  // namespace kr::driver_test
