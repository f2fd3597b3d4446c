/*
 * Tests the attribute getters that answer C_GetAttributeValue-style queries from an object_record,
 * meaning a kind, usage flags and tagged items. They cover the shared value rules (length query,
 * too-small buffer, refusal, empty value) and how failures rank when folded together. They also
 * check how a getter is chosen from the kind and a key-type item, and the fixed, flag-derived,
 * copied, secret and computed attributes. Finally they cover applying a getter over a whole
 * template and items_needed, whose reduced record must answer every attribute exactly like the
 * full one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "driver/attribute_getters.h"
#include "driver/attribute_value.h"
#include "mechanisms/rsa_modulus.h"

namespace kr {
namespace {

using bytes = std::vector<std::uint8_t>;

// A visible item carrying data; hidden below marks an item that is present but whose bytes are
// withheld.
object_item item(std::uint8_t tag, bytes data) { return {tag, false, std::move(data)}; }
object_item hidden(std::uint8_t tag) { return {tag, true, {}}; }

object_record record_of(std::uint8_t kind, record_flags flags, std::vector<object_item> items) {
    return {kind, flags, std::move(items)};
}

// Asks one attribute with a buffer of the given size (or NULL).
struct asked {
    // The getter's return code, the ulValueLen it left behind, and the buffer contents afterwards.
    CK_RV rv;
    CK_ULONG length;
    bytes value;
};

// The buffer is filled with 0xEE so that untouched bytes stay recognisable. With with_buffer
// false, pValue is NULL while ulValueLen still holds buffer_size, which makes the call a length
// query.
asked ask(attribute_getter getter, const object_record& record, CK_ATTRIBUTE_TYPE type,
          std::size_t buffer_size, bool with_buffer = true) {
    bytes buffer(buffer_size, 0xEE);
    CK_ATTRIBUTE a{type, with_buffer ? buffer.data() : nullptr, static_cast<CK_ULONG>(buffer_size)};
    const CK_RV rv = getter(record, &a);
    // The buffer is trimmed to the reported length only on success and only when that length fits;
    // otherwise the whole buffer is returned so the test can see that nothing was written.
    if (with_buffer && rv == CKR_OK && a.ulValueLen <= buffer_size) buffer.resize(a.ulValueLen);
    return {rv, a.ulValueLen, buffer};
}

// Copies the value in native byte order, the same layout a CK_ULONG answer must produce in the
// caller's buffer.
bytes ulong_bytes(CK_ULONG v) {
    bytes out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// --- value rules ---

TEST(AttributeValueRules, LengthQueryTooSmallAndEnough) {
    const bytes three = {7, 8, 9};
    struct {
        const char* name;
        CK_RV (*answer)(CK_ATTRIBUTE*);
        CK_ULONG needed;
    } kinds[] = {
        {"bool", [](CK_ATTRIBUTE* a) { return answer_bool(a, true); }, 1},
        {"ulong", [](CK_ATTRIBUTE* a) { return answer_ulong(a, 42); }, sizeof(CK_ULONG)},
        {"bytes",
         [](CK_ATTRIBUTE* a) {
             static const std::uint8_t v[3] = {7, 8, 9};
             return answer_bytes(a, v, 3);
         },
         3},
    };
    // For each kind, the test runs a length query, then a buffer one byte short, then a buffer
    // four bytes longer than needed.
    for (const auto& k : kinds) {
        // A NULL pValue with a large ulValueLen is still a query: the getter returns CKR_OK and
        // replaces the length with the size required.
        CK_ATTRIBUTE query{CKA_LABEL, nullptr, 999};
        EXPECT_EQ(k.answer(&query), CKR_OK) << k.name;
        EXPECT_EQ(query.ulValueLen, k.needed) << k.name;

        bytes small(k.needed, 0xEE);
        CK_ATTRIBUTE too_small{CKA_LABEL, small.data(), k.needed - 1};
        EXPECT_EQ(k.answer(&too_small), CKR_BUFFER_TOO_SMALL) << k.name;
        EXPECT_EQ(too_small.ulValueLen, k.needed - 1) << k.name;  // left as given
        EXPECT_EQ(small, bytes(k.needed, 0xEE)) << k.name;        // nothing written

        bytes large(k.needed + 4, 0xEE);
        CK_ATTRIBUTE enough{CKA_LABEL, large.data(), k.needed + 4};
        EXPECT_EQ(k.answer(&enough), CKR_OK) << k.name;
        EXPECT_EQ(enough.ulValueLen, k.needed) << k.name;
        EXPECT_EQ(large[k.needed], 0xEE) << k.name;  // nothing past the value
    }
}

// answer_refused returns whatever code it is given and marks the length unavailable; answer_empty
// succeeds with length 0.
TEST(AttributeValueRules, RefusedAndEmpty) {
    std::uint8_t buffer[4];
    CK_ATTRIBUTE a{CKA_LABEL, buffer, 4};
    EXPECT_EQ(answer_refused(&a, CKR_ATTRIBUTE_SENSITIVE), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE e{CKA_LABEL, buffer, 4};
    EXPECT_EQ(answer_empty(&e), CKR_OK);
    EXPECT_EQ(e.ulValueLen, 0u);
}

// The fold starts from CKR_OK, so the third case runs OK, then BUFFER_TOO_SMALL, then
// ATTRIBUTE_TYPE_INVALID. The last case shows that DEVICE_ERROR outranks ATTRIBUTE_SENSITIVE and
// that a later GENERAL_ERROR does not displace it.
TEST(AttributeValueRules, RankingKeepsTheFirstOfTheHighestRank) {
    struct {
        std::vector<CK_RV> answers;
        CK_RV expected;
    } cases[] = {
        {{CKR_OK, CKR_OK}, CKR_OK},
        {{CKR_BUFFER_TOO_SMALL, CKR_OK}, CKR_BUFFER_TOO_SMALL},
        {{CKR_BUFFER_TOO_SMALL, CKR_ATTRIBUTE_TYPE_INVALID}, CKR_ATTRIBUTE_TYPE_INVALID},
        {{CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID}, CKR_ATTRIBUTE_SENSITIVE},
        {{CKR_ATTRIBUTE_SENSITIVE, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR}, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        CK_RV result = CKR_OK;
        for (CK_RV rv : c.answers) result = ranked_result(result, rv);
        EXPECT_EQ(result, c.expected);
    }
}

// --- choice of getter ---

TEST(GetterChoice, ByKindAndVisibleOneByteKeyType) {
    struct {
        std::uint8_t kind;
        std::vector<object_item> items;
        attribute_getter expected;
    } cases[] = {
        {1, {item(3, {1})}, get_certificate_attribute},
        {2, {item(3, {1})}, get_rsa_public_key_attribute},
        {2, {item(3, {2})}, get_ec_public_key_attribute},
        {2, {item(3, {3})}, get_public_key_attribute},
        {2, {hidden(3)}, get_public_key_attribute},
        {2, {item(3, {1, 0})}, get_public_key_attribute},
        {2, {}, get_public_key_attribute},
        {2, {item(3, {2}), item(3, {1})}, get_ec_public_key_attribute},  // the first one counts
        {3, {item(3, {1})}, get_rsa_private_key_attribute},
        {3, {item(3, {2})}, get_ec_private_key_attribute},
        {3, {}, get_private_key_attribute},
        {7, {item(3, {1})}, get_storage_attribute},
        {0, {}, get_storage_attribute},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(choose_attribute_getter(record_of(cases[i].kind, 0, cases[i].items)),
                  cases[i].expected)
            << i;
}

// --- fixed and flag attributes ---

struct fixed_case {
    attribute_getter getter;
    CK_ATTRIBUTE_TYPE type;
    record_flags flags;
    bytes expected;
};

// Each case asks a record with no items and a 16-byte buffer; booleans come back as one byte, 1 or
// 0. CKA_MODIFIABLE, CKA_COPYABLE and CKA_TRUSTED stay false even with all flags 0xFFFF.
// CKA_EXTRACTABLE is true exactly when the sensitive bit is clear. CKA_KEY_GEN_MECHANISM reads
// CK_UNAVAILABLE_INFORMATION as an ordinary CK_ULONG value, and the date and key-info attributes
// read as empty.
TEST(Getters, FlagsAndFixedValues) {
    const bytes t = {1}, f = {0};
    const fixed_case cases[] = {
        {get_storage_attribute, CKA_TOKEN, 0, t},
        {get_storage_attribute, CKA_TOKEN, record_flag::session_object, f},
        {get_storage_attribute, CKA_PRIVATE, record_flag::private_, t},
        {get_storage_attribute, CKA_MODIFIABLE, 0, f},
        {get_storage_attribute, CKA_DESTROYABLE, record_flag::destroyable, t},
        {get_storage_attribute, CKA_COPYABLE, 0xFFFF, f},
        {get_certificate_attribute, CKA_CLASS, 0, ulong_bytes(CKO_CERTIFICATE)},
        {get_certificate_attribute, CKA_CERTIFICATE_TYPE, 0, ulong_bytes(CKC_X_509)},
        {get_certificate_attribute, CKA_CERTIFICATE_CATEGORY, 0, ulong_bytes(0)},
        {get_certificate_attribute, CKA_TRUSTED, 0xFFFF, f},
        {get_public_key_attribute, CKA_CLASS, 0, ulong_bytes(CKO_PUBLIC_KEY)},
        {get_public_key_attribute, CKA_ENCRYPT, record_flag::encrypt, t},
        {get_public_key_attribute, CKA_VERIFY, record_flag::encrypt, f},
        {get_public_key_attribute, CKA_WRAP, 0xFFFF, f},
        {get_private_key_attribute, CKA_CLASS, 0, ulong_bytes(CKO_PRIVATE_KEY)},
        {get_private_key_attribute, CKA_SENSITIVE, record_flag::sensitive, t},
        {get_private_key_attribute, CKA_SIGN, record_flag::sign, t},
        {get_private_key_attribute, CKA_DECRYPT, record_flag::sign, f},
        {get_private_key_attribute, CKA_SIGN_RECOVER, 0xFFFF, f},
        {get_private_key_attribute, CKA_EXTRACTABLE, 0xFFFF, f},
        {get_private_key_attribute, CKA_EXTRACTABLE, record_flag::sensitive, f},
        {get_private_key_attribute, CKA_EXTRACTABLE, 0, t},
        {get_rsa_private_key_attribute, CKA_EXTRACTABLE, 0xFFFF & ~record_flag::sensitive, t},
        {get_ec_private_key_attribute, CKA_EXTRACTABLE, record_flag::sensitive, f},
        {get_private_key_attribute, CKA_NEVER_EXTRACTABLE, 0xFFFF, f},
        {get_rsa_private_key_attribute, CKA_NEVER_EXTRACTABLE, 0, f},
        {get_ec_private_key_attribute, CKA_NEVER_EXTRACTABLE, 0, f},
        {get_private_key_attribute, CKA_KEY_GEN_MECHANISM, 0xFFFF,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_rsa_private_key_attribute, CKA_KEY_GEN_MECHANISM, 0,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_ec_private_key_attribute, CKA_KEY_GEN_MECHANISM, 0,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_public_key_attribute, CKA_KEY_GEN_MECHANISM, 0,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_rsa_public_key_attribute, CKA_KEY_GEN_MECHANISM, 0,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_ec_public_key_attribute, CKA_KEY_GEN_MECHANISM, 0xFFFF,
         ulong_bytes(CK_UNAVAILABLE_INFORMATION)},
        {get_rsa_public_key_attribute, CKA_KEY_TYPE, 0, ulong_bytes(CKK_RSA)},
        {get_ec_private_key_attribute, CKA_KEY_TYPE, 0, ulong_bytes(CKK_EC)},
        {get_rsa_private_key_attribute, CKA_TOKEN, 0, t},  // chains reach the storage getter
        {get_certificate_attribute, CKA_START_DATE, 0, {}},
        {get_private_key_attribute, CKA_PUBLIC_KEY_INFO, 0, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The getter is called directly, so the record kind of 0 does not influence the answer.
        const asked a = ask(cases[i].getter, record_of(0, cases[i].flags, {}), cases[i].type, 16);
        EXPECT_EQ(a.rv, CKR_OK) << i;
        EXPECT_EQ(a.value, cases[i].expected) << i;
    }
}

// A type that a getter does not serve must be refused with ATTRIBUTE_TYPE_INVALID and an
// unavailable length, never answered as empty. The storage getter, for instance, has no CKA_CLASS.
TEST(Getters, UnknownTypesAreRefusedAsTypeInvalid) {
    const struct {
        attribute_getter getter;
        CK_ATTRIBUTE_TYPE type;
    } cases[] = {
        {get_storage_attribute, CKA_CLASS},  // a record of an unknown kind has no class
        {get_public_key_attribute, CKA_NEVER_EXTRACTABLE},  // a private key's attribute
        {get_certificate_attribute, CKA_KEY_GEN_MECHANISM},  // a key's attribute
        {get_storage_attribute, CKA_KEY_GEN_MECHANISM},
        {get_public_key_attribute, CKA_KEY_TYPE},
        {get_ec_public_key_attribute, CKA_MODULUS},
        {get_certificate_attribute, CKA_SENSITIVE},
    };
    for (const auto& c : cases) {
        const asked a = ask(c.getter, record_of(7, 0, {item(0, {'x'})}), c.type, 16);
        EXPECT_EQ(a.rv, CKR_ATTRIBUTE_TYPE_INVALID) << std::hex << c.type;
        EXPECT_EQ(a.length, CK_UNAVAILABLE_INFORMATION);
    }
}

// --- items ---

TEST(Getters, ItemsAreCopiedAndMissingOnesAreEmpty) {
    // Tags 0, 1, 2, 4 and 5 back the label, value, ID, subject and issuer. Tag 5 appears twice to
    // show that the first item wins, and no item backs the serial number.
    const object_record cert = record_of(1, 0,
                                         {item(0, {'l', 'b'}), item(1, {0x30, 0x00}), item(2, {}),
                                          hidden(4), item(5, {9}), item(5, {8})});
    struct {
        CK_ATTRIBUTE_TYPE type;
        bytes expected;
    } cases[] = {
        {CKA_LABEL, {'l', 'b'}}, {CKA_VALUE, {0x30, 0x00}}, {CKA_ID, {}},
        {CKA_SUBJECT, {}},  // a hidden public item reads as empty
        {CKA_ISSUER, {9}},  // the first item of a tag
        {CKA_SERIAL_NUMBER, {}},
    };
    for (const auto& c : cases) {
        const asked a = ask(get_certificate_attribute, cert, c.type, 8);
        EXPECT_EQ(a.rv, CKR_OK) << std::hex << c.type;
        EXPECT_EQ(a.value, c.expected) << std::hex << c.type;
    }
}

// Secret parts are refused while the record is sensitive, and also when the
// token withholds them: never an empty value with CKR_OK.
TEST(Getters, SecretPartsOfPrivateKeys) {
    const CK_ATTRIBUTE_TYPE rsa_secret[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                            CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // Listed in the same order as rsa_secret. Each visible item holds its own tag as data, so a
    // mixed-up mapping shows in the value.
    const std::uint8_t rsa_tags[] = {18, 19, 20, 21, 22, 23};
    std::vector<object_item> visible, withheld;
    for (std::uint8_t tag : rsa_tags) {
        visible.push_back(item(tag, {tag}));
        withheld.push_back(hidden(tag));
    }
    // Four variants per secret attribute. A clear key returns the value. The sensitive flag
    // refuses it. A hidden item refuses it even without that flag. A missing item answers empty
    // with CKR_OK.
    for (std::size_t i = 0; i < std::size(rsa_secret); ++i) {
        const asked clear =
            ask(get_rsa_private_key_attribute, record_of(3, 0, visible), rsa_secret[i], 4);
        EXPECT_EQ(clear.rv, CKR_OK);
        EXPECT_EQ(clear.value, bytes{rsa_tags[i]});
        const asked sensitive =
            ask(get_rsa_private_key_attribute, record_of(3, record_flag::sensitive, visible),
                rsa_secret[i], 4);
        EXPECT_EQ(sensitive.rv, CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(sensitive.length, CK_UNAVAILABLE_INFORMATION);
        const asked hidden_item =
            ask(get_rsa_private_key_attribute, record_of(3, 0, withheld), rsa_secret[i], 4);
        EXPECT_EQ(hidden_item.rv, CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(hidden_item.length, CK_UNAVAILABLE_INFORMATION);
        const asked missing =
            ask(get_rsa_private_key_attribute, record_of(3, 0, {}), rsa_secret[i], 4);
        EXPECT_EQ(missing.rv, CKR_OK);
        EXPECT_EQ(missing.length, 0u);
    }
    // Public parts stay readable on a sensitive key.
    const asked modulus =
        ask(get_rsa_private_key_attribute, record_of(3, record_flag::sensitive, {item(16, {0xC3})}),
            CKA_MODULUS, 4);
    EXPECT_EQ(modulus.rv, CKR_OK);
    EXPECT_EQ(modulus.value, bytes{0xC3});

    // A hidden EC_PARAMS item is refused even though the parameters are public. A visible one
    // stays readable when the sensitive flag is set, since only tag 1, the private value, follows
    // that flag.
    struct {
        record_flags flags;
        std::vector<object_item> items;
        CK_ATTRIBUTE_TYPE type;
        CK_RV rv;
    } ec_cases[] = {
        {0, {item(1, {5})}, CKA_VALUE, CKR_OK},
        {record_flag::sensitive, {item(1, {5})}, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE},
        {0, {hidden(1)}, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE},
        {0, {}, CKA_VALUE, CKR_OK},
        {0, {hidden(24)}, CKA_EC_PARAMS, CKR_ATTRIBUTE_SENSITIVE},
        {record_flag::sensitive, {item(24, {6})}, CKA_EC_PARAMS, CKR_OK},
    };
    for (const auto& c : ec_cases)
        EXPECT_EQ(ask(get_ec_private_key_attribute, record_of(3, c.flags, c.items), c.type, 4).rv,
                  c.rv);
}

// --- computed values ---

TEST(Getters, ModulusBitsCountsFromTheFirstSetBit) {
    struct {
        bytes modulus;
        CK_ULONG bits;
    } cases[] = {{{}, 0}, {{0, 0, 0}, 0}, {{1}, 1}, {{0, 0x80}, 8}, {{0x01, 0x00, 0x00}, 17}};
    for (const auto& c : cases)
        EXPECT_EQ(modulus_bit_length(c.modulus), c.bits);

    // The leading zero is skipped, and 0xC3 has its top bit set, so the remaining 128 bytes give
    // 128 × 8 = 1024. In m2049, 256 full bytes after a leading 1 give 256 × 8 + 1 = 2049.
    bytes m1024(129, 0xFF);
    m1024[0] = 0;
    m1024[1] = 0xC3;
    bytes m2049(257, 0);
    m2049[0] = 1;
    for (auto [modulus, bits] : {std::pair{m1024, 1024ul}, std::pair{m2049, 2049ul}}) {
        const asked a = ask(get_rsa_public_key_attribute, record_of(2, 0, {item(16, modulus)}),
                            CKA_MODULUS_BITS, 8);
        EXPECT_EQ(a.rv, CKR_OK);
        EXPECT_EQ(a.value, ulong_bytes(bits));
    }
    // A hidden modulus counts as no modulus and gives 0 bits rather than a refusal.
    EXPECT_EQ(
        ask(get_rsa_public_key_attribute, record_of(2, 0, {hidden(16)}), CKA_MODULUS_BITS, 8).value,
        ulong_bytes(0));
}

// The stored point is returned inside a DER OCTET STRING header. Below 128 bytes the length fits
// in one byte; 128 to 255 takes 0x81 plus one byte; 300 = 0x012C takes 0x82 plus two. For 133
// stored bytes the total is 3 + 133 = 136.
TEST(Getters, EcPointIsReturnedDerWrapped) {
    struct {
        std::size_t stored;
        bytes header;
    } cases[] = {
        {65, {0x04, 0x41}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {133, {0x04, 0x81, 0x85}},
        {300, {0x04, 0x82, 0x01, 0x2C}},
    };
    for (const auto& c : cases) {
        const bytes point(c.stored, 0x5A);
        const object_record r = record_of(2, 0, {item(25, point)});
        const std::size_t total = c.header.size() + c.stored;
        const asked query = ask(get_ec_public_key_attribute, r, CKA_EC_POINT, 0, false);
        EXPECT_EQ(query.length, total);
        const asked small = ask(get_ec_public_key_attribute, r, CKA_EC_POINT, total - 1);
        EXPECT_EQ(small.rv, CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small.length, total - 1);
        const asked full = ask(get_ec_public_key_attribute, r, CKA_EC_POINT, total + 3);
        ASSERT_EQ(full.rv, CKR_OK);
        bytes expected = c.header;
        expected.insert(expected.end(), point.begin(), point.end());
        EXPECT_EQ(full.value, expected) << c.stored;
    }
    // A hidden or empty point gets no header at all and answers an empty value with CKR_OK.
    for (const object_item& absent : {hidden(25), item(25, {})}) {
        const asked a =
            ask(get_ec_public_key_attribute, record_of(2, 0, {absent}), CKA_EC_POINT, 8);
        EXPECT_EQ(a.rv, CKR_OK);
        EXPECT_EQ(a.length, 0u);
    }
}

// Takes the size through a NULL query first, then reads into a vector of exactly that many
// entries, and checks that the second call reports the same length.
std::vector<CK_MECHANISM_TYPE> allowed(attribute_getter getter, record_flags flags) {
    CK_ATTRIBUTE query{CKA_ALLOWED_MECHANISMS, nullptr, 0};
    EXPECT_EQ(getter(record_of(0, flags, {}), &query), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(query.ulValueLen / sizeof(CK_MECHANISM_TYPE));
    CK_ATTRIBUTE read{CKA_ALLOWED_MECHANISMS, list.data(), query.ulValueLen};
    EXPECT_EQ(getter(record_of(0, flags, {}), &read), CKR_OK);
    EXPECT_EQ(read.ulValueLen, query.ulValueLen);
    return list;
}

// Verify or sign adds the raw, hashed and PSS mechanisms, while encrypt or decrypt adds raw and
// OAEP. Raw is listed once, and the order is always raw, hashed, OAEP, PSS. For EC keys, verify or
// sign gives the ECDSA list and encryption bits give nothing.
TEST(Getters, AllowedMechanismsFollowTheUsageBits) {
    using list = std::vector<CK_MECHANISM_TYPE>;
    const list pss = {CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                      CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS};
    const list hashed = {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS,
                         CKM_SHA512_RSA_PKCS};
    const list ecdsa = {CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384,
                        CKM_ECDSA_SHA512};
    auto join = [](std::initializer_list<list> parts) {
        list out;
        for (const list& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const list raw = {CKM_RSA_X_509, CKM_RSA_PKCS};
    const list oaep = {CKM_RSA_PKCS_OAEP};
    struct {
        attribute_getter getter;
        record_flags flags;
        list expected;
    } cases[] = {
        // Verification takes the PSS mechanisms as well, encryption or not.
        {get_rsa_public_key_attribute, record_flag::verify, join({raw, hashed, pss})},
        {get_rsa_public_key_attribute, record_flag::verify | record_flag::encrypt,
         join({raw, hashed, oaep, pss})},
        {get_rsa_public_key_attribute, record_flag::encrypt, join({raw, oaep})},
        {get_rsa_public_key_attribute, 0, {}},
        {get_rsa_private_key_attribute, record_flag::sign, join({raw, hashed, pss})},
        {get_rsa_private_key_attribute, record_flag::decrypt, join({raw, oaep})},
        {get_rsa_private_key_attribute, record_flag::sign | record_flag::decrypt,
         join({raw, hashed, oaep, pss})},
        {get_ec_private_key_attribute, record_flag::sign, ecdsa},
        {get_ec_private_key_attribute, record_flag::decrypt, {}},
        {get_ec_public_key_attribute, record_flag::verify, ecdsa},
        {get_ec_public_key_attribute, record_flag::encrypt, {}},
        // The operation starts look at the usage bits, not at the key's class:
        // a record that carries a bit of the other class lists what it permits.
        {get_rsa_public_key_attribute, record_flag::sign | record_flag::decrypt,
         join({raw, hashed, oaep, pss})},
        {get_ec_private_key_attribute, record_flag::verify, ecdsa},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(allowed(cases[i].getter, cases[i].flags), cases[i].expected) << i;

    // 96 bytes are needed for the full public list; 95 are too few.
    std::vector<CK_MECHANISM_TYPE> buffer(12);
    // The buffer could hold twelve entries, but ulValueLen claims 95 bytes, so the getter must
    // judge by ulValueLen and leave it as given.
    CK_ATTRIBUTE small{CKA_ALLOWED_MECHANISMS, buffer.data(), 95};
    EXPECT_EQ(get_rsa_public_key_attribute(
                  record_of(2, record_flag::verify | record_flag::encrypt, {}), &small),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.ulValueLen, 95u);
}

// --- whole templates ---

TEST(ApplyGetter, VisitsEveryEntryAndRanksTheFailures) {
    // The record is sensitive and carries a five-byte label, a four-byte modulus and a tag-19
    // secret.
    const object_record key = record_of(3, record_flag::sensitive,
                                        {item(3, {1}), item(0, {'l', 'a', 'b', 'e', 'l'}),
                                         item(16, bytes(4, 0xC3)), item(19, {7})});
    std::uint8_t label[2], modulus[2], key_type[8];
    // The label does not fit in 2 bytes, so that entry gives BUFFER_TOO_SMALL with its length
    // kept. The RSA getter does not serve CKA_VALUE_LEN, so that entry is unavailable. The prime
    // is sensitive. The ranked result is ATTRIBUTE_SENSITIVE.
    CK_ATTRIBUTE t1[] = {
        {CKA_LABEL, label, 2}, {CKA_VALUE_LEN, nullptr, 0}, {CKA_PRIME_1, nullptr, 0}};
    EXPECT_EQ(apply_attribute_getter(get_rsa_private_key_attribute, key, t1, 3),
              CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(t1[0].ulValueLen, 2u);
    EXPECT_EQ(t1[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t1[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // The vendor-range type is unknown, which outranks the too-small modulus buffer. The key type
    // entry is still written with 8 bytes, which assumes CK_ULONG fits in 8.
    CK_ATTRIBUTE t2[] = {
        {CKA_MODULUS, modulus, 2}, {0x8000AAAAUL, nullptr, 0}, {CKA_KEY_TYPE, key_type, 8}};
    EXPECT_EQ(apply_attribute_getter(get_rsa_private_key_attribute, key, t2, 3),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t2[2].ulValueLen, 8u);  // filled although earlier entries failed

    // An empty template with a null pointer has nothing to visit and answers CKR_OK.
    EXPECT_EQ(apply_attribute_getter(get_rsa_private_key_attribute, key, nullptr, 0), CKR_OK);
}

// Answers from the kind alone which attributes an object can have. In this table,
// CKA_KEY_GEN_MECHANISM belongs to kinds 2 and 3 but not kind 1, CKA_NEVER_EXTRACTABLE only to
// kind 3, and kind 7 has a label but no class.
TEST(ObjectKindAttributes, WhatObjectsOfAKindHave) {
    struct {
        std::uint8_t kind;
        CK_ATTRIBUTE_TYPE type;
        bool has;
    } cases[] = {
        {1, CKA_CERTIFICATE_TYPE, true},
        {1, CKA_LABEL, true},
        {1, CKA_MODULUS, false},
        {2, CKA_MODULUS, true},
        {2, CKA_EC_POINT, true},
        {2, CKA_KEY_TYPE, true},
        {2, CKA_PRIME_1, false},
        {3, CKA_PRIME_1, true},
        {3, CKA_ALLOWED_MECHANISMS, true},
        {3, CKA_NEVER_EXTRACTABLE, true},
        {3, CKA_KEY_GEN_MECHANISM, true},
        {2, CKA_KEY_GEN_MECHANISM, true},
        {2, CKA_NEVER_EXTRACTABLE, false},
        {1, CKA_KEY_GEN_MECHANISM, false},
        {7, CKA_LABEL, true},
        {7, CKA_CLASS, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(object_kind_has_attribute(c.kind, c.type), c.has)
            << int(c.kind) << " " << std::hex << c.type;
}


// --- the items a template needs ---

TEST(ItemsNeeded, KeyTypeFirstThenTheItemsTheAttributesRead) {
    // Tag 3 always comes first, even for an empty template. Other tags follow in the order of
    // first use, duplicates are dropped, and header or flag attributes and unknown types add
    // nothing. CKA_VALUE maps to tag 1 for either use, and CKA_MODULUS_BITS reads tag 16.
    struct {
        const char* name;
        std::vector<CK_ATTRIBUTE_TYPE> types;
        bytes tags;
    } cases[] = {
        {"nothing but the header", {CKA_CLASS, CKA_TOKEN, CKA_SIGN, CKA_ALLOWED_MECHANISMS}, {3}},
        {"empty template", {}, {3}},
        {"certificate value or EC private value", {CKA_VALUE}, {3, 1}},
        {"each tag once", {CKA_ID, CKA_LABEL, CKA_ID}, {3, 2, 0}},
        {"modulus bits read the modulus", {CKA_MODULUS_BITS, CKA_MODULUS}, {3, 16}},
        {"EC point and parameters", {CKA_EC_POINT, CKA_EC_PARAMS}, {3, 25, 24}},
        {"private parts", {CKA_PRIME_1, CKA_COEFFICIENT}, {3, 19, 23}},
        {"unknown type", {0x80001234UL}, {3}},
    };
    for (const auto& c : cases) {
        std::vector<CK_ATTRIBUTE> t;
        for (CK_ATTRIBUTE_TYPE type : c.types) t.push_back({type, nullptr, 0});
        EXPECT_EQ(items_needed(t.data(), static_cast<CK_ULONG>(t.size())), c.tags) << c.name;
    }
}

// A record that holds only the needed items answers every attribute exactly
// as the whole record does, for every kind and key type.
TEST(ItemsNeeded, ARecordOfOnlyThoseItemsAnswersLikeTheWholeRecord) {
    std::vector<object_item> all;
    // Each item's bytes are derived from its tag, so any swap shows. The hidden tag-18 item comes
    // after the visible one, so the first-of-tag rule must keep the visible one.
    for (std::uint8_t tag : {0, 1, 2, 4, 5, 6, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})
        all.push_back(item(tag, bytes{tag, 0x5A, static_cast<std::uint8_t>(tag * 3)}));
    all.push_back(hidden(18));
    const CK_ATTRIBUTE_TYPE types[] = {
        CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_VALUE, CKA_ID, CKA_SUBJECT, CKA_ISSUER,
        CKA_SERIAL_NUMBER, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS, CKA_MODULUS_BITS,
        CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
        CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_EC_PARAMS, CKA_EC_POINT, CKA_ALLOWED_MECHANISMS,
        CKA_SENSITIVE, CKA_SIGN, CKA_START_DATE, 0x80001234UL};
    struct {
        std::uint8_t kind;
        std::optional<std::uint8_t> key_type;
        record_flags flags;
    } records[] = {{1, {}, 0x4}, {2, 1, 0x180}, {2, 2, 0x80}, {3, 1, 0x240},
                   {3, 1, 0x260}, {3, 2, 0x40}, {2, {}, 0}, {7, {}, 0x2}};
    for (const auto& r : records) {
        std::vector<object_item> items = all;
        // Inserted at position 2, not at the front, so the reduced record must find it by tag and
        // not by position.
        if (r.key_type) items.insert(items.begin() + 2, item(item_tag::key_type, {*r.key_type}));
        const object_record whole = record_of(r.kind, r.flags, items);
        for (CK_ATTRIBUTE_TYPE type : types) {
            CK_ATTRIBUTE query{type, nullptr, 0};
            // The tags for this single attribute only; every item whose tag is listed is kept,
            // including the hidden one.
            const bytes tags = items_needed(&query, 1);
            std::vector<object_item> kept;
            for (const object_item& i : items)
                if (std::find(tags.begin(), tags.end(), i.tag) != tags.end()) kept.push_back(i);
            const object_record part = record_of(r.kind, r.flags, kept);
            // Size 0 is a NULL length query, 2 is too small for most values, and 300 fits them
            // all. Return code, length and bytes must match between the two records in each case.
            for (std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{300}}) {
                // Each record picks its own getter, so the reduced record must also keep whatever
                // decides the choice of getter.
                const asked a = ask(choose_attribute_getter(whole), whole, type, size, size != 0);
                const asked b = ask(choose_attribute_getter(part), part, type, size, size != 0);
                EXPECT_EQ(a.rv, b.rv) << int(r.kind) << " " << std::hex << type;
                EXPECT_EQ(a.length, b.length) << int(r.kind) << " " << std::hex << type;
                EXPECT_EQ(a.value, b.value) << int(r.kind) << " " << std::hex << type;
            }
        }
    }
}

}  // namespace
}  // namespace kr
