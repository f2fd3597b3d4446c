// Commands 16 to 21 as the token answers them: payload layouts, login and
// ownership rules, hidden items, and the flag rules of destroy and modify.
#include <gtest/gtest.h>

#include <algorithm>

#include "token_fixture.h"

namespace kremu::test {
namespace {

// The two flags that let modify and destroy go ahead.
constexpr std::uint16_t editable = record_flag::modifiable | record_flag::destroyable;

// Six items in a fixed order. Tests rely on the label at index 0, the id at index 3 and the issuer
// at index 4.
object_record certificate(std::uint16_t flags) {
    return {object_kind::certificate,
            flags,
            {{item_tag::label, {'c', 'e', 'r', 't'}},
             {item_tag::subject, {}},
             {item_tag::value, {0x30, 0x03, 0x02, 0x01, 0x01}},
             {item_tag::id, {0x01}},
             {item_tag::issuer, {}},
             {item_tag::serial_number, {}}}};
}

// A private RSA-shaped key; the handlers store it without looking at the numbers.
object_record private_key(std::uint16_t flags) {
    // Adds every tag from modulus to coefficient, each with four bytes equal to the tag. With the
    // key type this makes nine items, the count the information test reads back.
    object_record key{object_kind::private_key, flags, {{item_tag::key_type, {key_kind::rsa}}}};
    for (std::uint8_t tag = item_tag::modulus; tag <= item_tag::coefficient; ++tag)
        key.items.push_back({tag, bytes(4, tag)});
    return key;
}

// The parameter bytes are placeholders. Only the value item is treated as secret for this key, as
// the sensitive test shows.
object_record ec_private_key(std::uint16_t flags) {
    return {object_kind::private_key,
            flags,
            {{item_tag::key_type, {key_kind::ec}},
             {item_tag::ec_params, {0x06, 0x01, 0x00}},
             {item_tag::value, {9, 9}}}};
}

// Read arguments are the id, a one-byte tag count, then the tags. An empty list asks for the whole
// record, and at most 255 tags fit the count byte.
bytes read_args(std::uint32_t id, const bytes& tags = {}) {
    bytes tail{static_cast<std::uint8_t>(tags.size())};
    tail.insert(tail.end(), tags.begin(), tags.end());
    return id_args(id, tail);
}

// Modify arguments are a little-endian 32-bit id, a 16-bit set mask, a 16-bit clear mask, an item
// count byte, then the items in full form, not hidden.
bytes modify_args(std::uint32_t id, std::uint16_t set, std::uint16_t clear,
                  const std::vector<object_item>& items) {
    bytes out;
    append_le32(out, id);
    append_le16(out, set);
    append_le16(out, clear);
    out.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& item : items) write_object_item(out, item, false);
    return out;
}

using object_commands_test = token_fixture;

TEST_F(object_commands_test, malformed_create_payloads_are_refused_with_a_status) {
    struct malformed {
        const char* what;
        bytes args;
        device_status status;
    };
    // As the cases show, a create payload is a kind byte, little-endian 16-bit flags, an item
    // count byte, then each item as a tag byte, a little-endian 16-bit length and the value. "item
    // header cut" stops inside the length, and "value shorter" announces 3 bytes but sends 2. A
    // length of 0xFFFF is refused, and so are flag bits 0x0008 and 0x0400.
    const std::vector<malformed> cases{
        {"empty", {}, device_status::length_invalid},
        {"no item count", {1, 0, 0}, device_status::length_invalid},
        {"announced item missing", {1, 0, 0, 1}, device_status::length_invalid},
        {"item header cut", {1, 0, 0, 1, 0, 5}, device_status::length_invalid},
        {"value shorter than its length",
         {1, 0, 0, 1, 0, 3, 0, 'a', 'b'},
         device_status::length_invalid},
        {"byte after the last item",
         {1, 0, 0, 1, 0, 1, 0, 'a', 'b'},
         device_status::length_invalid},
        {"byte after an empty record", {1, 0, 0, 0, 0}, device_status::length_invalid},
        {"hidden length", {1, 0, 0, 1, 0, 0xFF, 0xFF}, device_status::length_invalid},
        {"flag bit 0x8", {1, 0x08, 0, 0}, device_status::argument_invalid},
        {"flag bit 0x400", {1, 0x00, 0x04, 0}, device_status::argument_invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(19, user, c.args).status, c.status) << c.what;
        // A refused create must leave the store empty.
        EXPECT_EQ(store().size(), 0u) << c.what;
    }
    // The kind byte is not checked: kind 7 with no items is accepted.
    EXPECT_EQ(run(19, user, {7, 0, 0, 0}).status, device_status::ok);  // any kind, no items
}

TEST_F(object_commands_test, record_reads_back_exactly_as_created) {
    const auto cert = certificate(editable);
    const auto id = create(cert, user);
    const auto reply = run(20, user, read_args(id));
    ASSERT_EQ(reply.status, device_status::ok);
    // With no tags, the read reply is the same bytes as the create payload.
    EXPECT_EQ(reply.payload, record_payload(cert));

    // A tag list keeps the items with those tags, in the record's order.
    const auto some = run(20, user, read_args(id, {item_tag::id, item_tag::label, 0x7F}));
    object_record expected{cert.kind, cert.flags, {cert.items[0], cert.items[3]}};
    EXPECT_EQ(some.payload, record_payload(expected));
}

TEST_F(object_commands_test, malformed_read_payloads_are_refused) {
    const auto id = create(certificate(0), user);
    // Refused read payloads: an empty one, an id without a tag count, a count of 2 with one tag, a
    // count of 1 followed by two bytes, and three bytes that are too short for an id.
    for (const auto& args :
         {bytes{}, id_args(id), id_args(id, {2, 0}), id_args(id, {1, 0, 0}), bytes{0, 0, 0}})
        EXPECT_EQ(run(20, user, args).status, device_status::length_invalid) << args.size();
    // An id that names no object here answers object_invalid rather than a length error.
    EXPECT_EQ(run(20, user, read_args(id + 1)).status, device_status::object_invalid);
}

TEST_F(object_commands_test, sensitive_keys_hide_their_secret_items) {
    struct key_case {
        object_record key;
        std::vector<std::uint8_t> secret_tags;
    };
    const std::vector<key_case> cases{
        {private_key(record_flag::private_object | record_flag::sensitive),
         {18, 19, 20, 21, 22, 23}},
        {ec_private_key(record_flag::private_object | record_flag::sensitive), {item_tag::value}},
        {private_key(record_flag::private_object), {}},
    };
    // Items with secret tags are written in their hidden form and the rest keep their values. A
    // private key without the sensitive flag shows every item.
    for (const auto& c : cases) {
        const auto id = create(c.key, user);
        const auto reply = run(20, user, read_args(id));
        ASSERT_EQ(reply.status, device_status::ok);
        bytes expected{c.key.kind};
        append_le16(expected, c.key.flags);
        expected.push_back(static_cast<std::uint8_t>(c.key.items.size()));
        for (const auto& item : c.key.items) {
            const bool hidden = std::ranges::find(c.secret_tags, item.tag) != c.secret_tags.end();
            write_object_item(expected, item, hidden);
        }
        EXPECT_EQ(reply.payload, expected);
    }
}

TEST_F(object_commands_test, private_objects_need_the_user) {
    // Creating a private object needs the user login, and the SO session is refused just like the
    // guest.
    EXPECT_EQ(run(19, guest, record_payload(certificate(record_flag::private_object))).status,
              device_status::not_logged_in);
    EXPECT_EQ(run(19, so, record_payload(certificate(record_flag::private_object))).status,
              device_status::not_logged_in);
    const auto pub = create(certificate(0), guest);
    const auto priv = create(certificate(record_flag::private_object | editable), user);

    // The list reply is a little-endian 32-bit count, then each visible id as a 32-bit value, in
    // creation order.
    bytes only_public;
    append_le32(only_public, 1);
    append_le32(only_public, pub);
    EXPECT_EQ(run(16, guest, {}).payload, only_public);
    bytes both;
    append_le32(both, 2);
    append_le32(both, pub);
    append_le32(both, priv);
    EXPECT_EQ(run(16, user, {}).payload, both);

    // A private object the session cannot see answers object_invalid for information, destroy,
    // read and modify, the same as an id that does not exist.
    for (std::uint8_t code : {17, 18})
        EXPECT_EQ(run(code, guest, id_args(priv)).status, device_status::object_invalid);
    EXPECT_EQ(run(20, so, read_args(priv)).status, device_status::object_invalid);
    EXPECT_EQ(run(21, guest, modify_args(priv, 0, 0, {})).status, device_status::object_invalid);
}

TEST_F(object_commands_test, session_objects_are_seen_by_their_session_only_until_it_ends) {
    // A session object created by the guest is visible to the guest only. After end_session for
    // that session number, even the guest loses it.
    const auto id = create(certificate(record_flag::session | editable), guest);
    EXPECT_EQ(run(17, guest, id_args(id)).status, device_status::ok);
    EXPECT_EQ(run(17, user, id_args(id)).status, device_status::object_invalid);
    state.objects->end_session(guest.number);
    EXPECT_EQ(run(17, guest, id_args(id)).status, device_status::object_invalid);
}

TEST_F(object_commands_test, information_gives_kind_flags_item_count_and_key_type) {
    const auto key = private_key(record_flag::private_object | record_flag::sign);
    const auto id = create(key, user);
    const auto reply = run(17, user, id_args(id));
    ASSERT_EQ(reply.status, device_status::ok);
    // Kind 3, flags 0x0042 in little-endian order, nine items, then two bytes for the key type.
    EXPECT_EQ(reply.payload, (bytes{3, 0x42, 0x00, 9, 0, 1}));
    // A byte after the id, or any argument at all to the list command, is a length error.
    EXPECT_EQ(run(17, user, id_args(id, {0})).status, device_status::length_invalid);
    EXPECT_EQ(run(16, user, {0}).status, device_status::length_invalid);
}

TEST_F(object_commands_test, destroy_obeys_the_destroyable_flag) {
    const auto fixed = create(certificate(0), user);
    const auto loose = create(certificate(record_flag::destroyable), user);
    // Without destroyable, destroy answers operation_failed and the object stays. That object is
    // the one left in the final store count of 1.
    EXPECT_EQ(run(18, user, id_args(fixed)).status, device_status::operation_failed);
    EXPECT_EQ(run(18, user, id_args(loose)).status, device_status::ok);
    EXPECT_EQ(run(17, user, id_args(loose)).status, device_status::object_invalid);
    // The second destroy finds no object.
    EXPECT_EQ(run(18, user, id_args(loose)).status, device_status::object_invalid);
    EXPECT_EQ(run(18, user, {0, 0, 0}).status, device_status::length_invalid);
    EXPECT_EQ(store().size(), 1u);
}

TEST_F(object_commands_test, write_protection_keeps_token_objects_only) {
    const auto existing = create(certificate(editable), user);
    state.write_protected = true;
    // With write protection on, creating, destroying or modifying token objects answers
    // write_protected.
    EXPECT_EQ(run(19, user, record_payload(certificate(0))).status, device_status::write_protected);
    EXPECT_EQ(run(18, user, id_args(existing)).status, device_status::write_protected);
    EXPECT_EQ(run(21, user, modify_args(existing, 0, 0, {})).status,
              device_status::write_protected);
    // A session object can still be created, modified and destroyed while protection is on.
    const auto session_object = create(certificate(record_flag::session | editable), user);
    EXPECT_EQ(run(21, user, modify_args(session_object, 0, 0, {})).status, device_status::ok);
    EXPECT_EQ(run(18, user, id_args(session_object)).status, device_status::ok);
}

TEST_F(object_commands_test, modify_replaces_items_in_place_and_appends_new_ones) {
    auto cert = certificate(editable);
    // Dropping the issuer leaves label, subject, value, id and serial number, so modify has to
    // append the issuer at the end.
    cert.items.erase(cert.items.begin() + 4);  // no issuer
    const auto id = create(cert, user);
    const object_item label{item_tag::label, {'n', 'e', 'w'}};
    const object_item issuer{item_tag::issuer, {'C', 'A'}};
    const object_item empty_id{item_tag::id, {}};
    ASSERT_EQ(run(21, user, modify_args(id, 0, 0, {label, issuer, empty_id})).status,
              device_status::ok);

    // The expected record has the label replaced at index 0, the id replaced at index 3 by an
    // empty value, and the issuer appended last. An empty value replaces an item rather than
    // removing it.
    cert.items[0] = label;
    cert.items[3] = empty_id;
    cert.items.push_back(issuer);
    EXPECT_EQ(run(20, user, read_args(id)).payload, record_payload(cert));
}

TEST_F(object_commands_test, modify_flag_rules) {
    struct change {
        const char* what;
        std::uint16_t set, clear;
        device_status status;
        std::uint16_t flags_after;
    };
    // The starting flags for every case: modifiable, destroyable, private, sign and decrypt.
    constexpr std::uint16_t start =
        editable | record_flag::private_object | record_flag::sign | record_flag::decrypt;
    // Setting sensitive and clearing sign or destroyable are allowed. Setting a usage bit,
    // clearing private or sensitive, changing session, or using an unknown bit is refused. When
    // set and clear name the same bit, the clear is applied, so destroyable passes while sensitive
    // is refused. A refused change leaves the flags as they were.
    const std::vector<change> cases{
        {"set sensitive", record_flag::sensitive, 0, device_status::ok,
         start | record_flag::sensitive},
        {"clear sign", 0, record_flag::sign, device_status::ok, start & ~record_flag::sign},
        {"clear destroyable", 0, record_flag::destroyable, device_status::ok,
         start & ~record_flag::destroyable},
        {"set and clear destroyable: clear wins", record_flag::destroyable,
         record_flag::destroyable, device_status::ok, start & ~record_flag::destroyable},
        {"set and clear sensitive", record_flag::sensitive, record_flag::sensitive,
         device_status::argument_invalid, start},
        {"set sign", record_flag::sign, 0, device_status::argument_invalid, start},
        {"set encrypt", record_flag::encrypt, 0, device_status::argument_invalid, start},
        {"clear private", 0, record_flag::private_object, device_status::argument_invalid, start},
        {"clear sensitive", 0, record_flag::sensitive, device_status::argument_invalid, start},
        {"set session", record_flag::session, 0, device_status::argument_invalid, start},
        {"clear session", 0, record_flag::session, device_status::argument_invalid, start},
        {"unknown bit", 0x800, 0, device_status::argument_invalid, start},
    };
    for (const auto& c : cases) {
        const auto id = create(private_key(start), user);
        EXPECT_EQ(run(21, user, modify_args(id, c.set, c.clear, {})).status, c.status) << c.what;
        // The information reply holds the 16-bit flags at offset 1, after the kind byte.
        EXPECT_EQ(load_le16(run(17, user, id_args(id)).payload, 1), c.flags_after) << c.what;
    }
}

TEST_F(object_commands_test, modify_refuses_unmodifiable_objects_and_key_material) {
    const auto fixed = create(certificate(0), user);
    // Modify on an object without modifiable answers operation_failed.
    EXPECT_EQ(run(21, user, modify_args(fixed, 0, 0, {})).status, device_status::operation_failed);

    const auto rsa = create(private_key(editable | record_flag::private_object), user);
    const auto ec = create(ec_private_key(editable | record_flag::private_object), user);
    const auto before = run(20, user, read_args(rsa)).payload;
    // The key type and the key numbers cannot be changed through modify, for RSA and for EC's
    // value item, while the subject can. The changed read-back shows the subject change was
    // stored.
    for (std::uint8_t tag :
         {item_tag::key_type, item_tag::modulus, item_tag::coefficient, item_tag::value})
        EXPECT_EQ(run(21, user, modify_args(rsa, 0, 0, {{tag, {1}}})).status,
                  device_status::argument_invalid)
            << int(tag);
    EXPECT_EQ(run(21, user, modify_args(ec, 0, 0, {{item_tag::value, {1}}})).status,
              device_status::argument_invalid);
    EXPECT_EQ(run(21, user, modify_args(rsa, 0, 0, {{item_tag::subject, {'s'}}})).status,
              device_status::ok);
    EXPECT_NE(run(20, user, read_args(rsa)).payload, before);
}

TEST_F(object_commands_test, malformed_modify_payloads_are_refused) {
    const auto id = create(certificate(editable), user);
    auto good = modify_args(id, 0, 0, {{item_tag::label, {'x'}}});
    // Every proper prefix of a valid modify payload is a length error, including the empty one,
    // and so is the payload with one trailing byte.
    for (std::size_t len = 0; len < good.size(); ++len)
        EXPECT_EQ(
            run(21, user, bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)))
                .status,
            device_status::length_invalid)
            << len;
    good.push_back(0);
    EXPECT_EQ(run(21, user, good).status, device_status::length_invalid);
    // None of the refused payloads changed the record.
    EXPECT_EQ(run(20, user, read_args(id)).payload, record_payload(certificate(editable)));
}

TEST_F(object_commands_test, modify_keeps_records_readable_in_one_reply) {
    // Counting one kind byte, two flag bytes, one count byte and three header bytes per item, this
    // record reads back as 4 + 3 + 60000 = 60007 bytes. Adding a 5600-byte id would make 65610
    // bytes, and modify refuses it as too_large; a 5500-byte id makes 65510 and is accepted.
    object_record big{9, editable, {{item_tag::label, bytes(60000, 'l')}}};
    const auto id = create(big, user);
    EXPECT_EQ(run(21, user, modify_args(id, 0, 0, {{item_tag::id, bytes(5600, 'i')}})).status,
              device_status::too_large);
    EXPECT_EQ(run(21, user, modify_args(id, 0, 0, {{item_tag::id, bytes(5500, 'i')}})).status,
              device_status::ok);

    object_record many{9, editable, {}};
    // 255 items with tags 0 to 254. Replacing one of them keeps the count at 255 and is accepted.
    for (int i = 0; i < 255; ++i) many.items.push_back({static_cast<std::uint8_t>(i), {}});
    const auto full = create(many, user);
    EXPECT_EQ(run(21, user, modify_args(full, 0, 0, {{item_tag::label, {'x'}}})).status,
              device_status::ok);
    object_record one_more{9, editable, {{item_tag::label, {}}}};
    const auto other = create(one_more, user);
    std::vector<object_item> items;
    // Tags 1 to 255 are added to a record that holds only a label. Modify answers too_large here,
    // while the 255-item case above passes.
    for (int i = 1; i < 256; ++i) items.push_back({static_cast<std::uint8_t>(i), {}});
    EXPECT_EQ(run(21, user, modify_args(other, 0, 0, items)).status, device_status::too_large);
}

TEST_F(object_commands_test, list_fits_one_reply_or_is_refused) {
    session_view view{&user};
    // Objects are added straight to the store, without command 19. The list is 4 + 4 × 16382 =
    // 65532 bytes and fits; the last id, at offset 65528, is 16381, so ids here start from 0.
    for (int i = 0; i < 16382; ++i) store().add(certificate(0), view);
    const auto reply = run(16, user, {});
    ASSERT_EQ(reply.status, device_status::ok);
    EXPECT_EQ(reply.payload.size(), 65532u);
    EXPECT_EQ(load_le32(reply.payload, 65528), 16381u);
    // One more object would make 65536 bytes, so the list is refused rather than cut short. The
    // guest sees the same public objects and is refused too.
    store().add(certificate(0), view);
    EXPECT_EQ(run(16, user, {}).status, device_status::too_large);
    EXPECT_EQ(run(16, guest, {}).status, device_status::too_large);
}

TEST_F(object_commands_test, full_store_answers_memory_full) {
    // A store built with 1 takes a single object, and the next create answers memory_full.
    state.objects = std::make_unique<object_store>(1);
    create(certificate(0), user);
    EXPECT_EQ(run(19, user, record_payload(certificate(0))).status, device_status::memory_full);
}

}  // namespace
}  // namespace kremu::test
