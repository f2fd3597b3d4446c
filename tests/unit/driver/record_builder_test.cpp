/*
 * Checks the pure helpers that turn PKCS#11-style object templates into stored records. It covers
 * the RSA modulus size rule, the DER check that pulls an EC point out of its OCTET STRING, the
 * per-class argument checks and the record builder's kinds, item tags and flags. Each test builds
 * inputs in local vectors and passes views into them. The expected values are read back through
 * the small tag and view helpers below. No device or link is involved anywhere in the file.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/record_builder.h"

namespace kr {
namespace {

using bytes = std::vector<std::uint8_t>;

// The view points into b's own storage and copies nothing, so b must outlive every use of the
// view.
byte_view view_of(const bytes& b) { return {b.data(), static_cast<CK_ULONG>(b.size())}; }

// Rebuilds an item as its tag byte followed by its bytes, so one comparison checks both. With
// length 0 only the tag remains, and data is never read, so a null pointer is fine.
bytes tagged(const object_item_view& item) {
    bytes out(1 + item.length, item.tag);
    if (item.length) std::copy(item.data, item.data + item.length, out.begin() + 1);
    return out;
}

// Returns the item tags in record order, which is the order the builder emits them.
std::vector<std::uint8_t> tags_of(const object_record_view& record) {
    std::vector<std::uint8_t> tags;
    for (const auto& item : record.items) tags.push_back(item.tag);
    return tags;
}

// --- RSA modulus rule ---

struct modulus_case {
    // Zero bytes put in front of the significant ones; the rule must not count them.
    std::size_t leading_zeros;
    // Bytes of 0xC3 after the zeros; these are nonzero, so every one of them counts.
    std::size_t significant;
    CK_RV expected;
};

// Only significant bytes are counted, and the cases put the accepted range at 128 through 512 of
// them. For example, {3, 512} is a 515-byte value that passes, while {2, 127} is 129 bytes but has
// only 127 significant bytes and fails. {200, 0} is all zeros, so it counts 0 and fails.
TEST(RsaModulusRule, CountsOnlySignificantBytes) {
    const modulus_case cases[] = {
        {0, 128, CKR_OK},
        {1, 128, CKR_OK},  // 1024-bit key with a sign byte
        {0, 512, CKR_OK},
        {3, 512, CKR_OK},
        {0, 127, CKR_ATTRIBUTE_VALUE_INVALID},
        {2, 127, CKR_ATTRIBUTE_VALUE_INVALID},
        {0, 513, CKR_ATTRIBUTE_VALUE_INVALID},
        {200, 0, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const modulus_case& c : cases) {
        // Zeros first, then the significant bytes appended after them.
        bytes modulus(c.leading_zeros, 0);
        modulus.insert(modulus.end(), c.significant, 0xC3);
        EXPECT_EQ(check_rsa_modulus(view_of(modulus)), c.expected)
            << c.leading_zeros << " zeros, " << c.significant << " significant";
    }
    // A null, zero-length view is refused like any other too-short modulus.
    EXPECT_EQ(check_rsa_modulus({nullptr, 0}), CKR_ATTRIBUTE_VALUE_INVALID);
}

// --- EC point rule ---

bytes point_of(std::size_t length) {
    // Every test point starts with 0x04 and is padded with 0x5A. The rule under test only looks at
    // the DER wrapper, so the body can be arbitrary.
    bytes point(length, 0x5A);
    point[0] = 0x04;
    return point;
}

// The header is taken by value so the content can be appended to it directly. For example,
// wrapped(p256, {0x04, 0x41}) gives 2 + 65 = 67 bytes.
bytes wrapped(const bytes& content, bytes header) {
    header.insert(header.end(), content.begin(), content.end());
    return header;
}

// Appends one 0x00. Calling it twice, as the indefinite-length case does, adds a two-byte end
// marker.
bytes cat_trailing(bytes value) {
    value.push_back(0x00);
    return value;
}

// Builds the expected form of tagged(): the tag byte, then the value.
bytes cat_tag(std::uint8_t tag, const bytes& value) {
    bytes out(1 + value.size(), tag);
    std::copy(value.begin(), value.end(), out.begin() + 1);
    return out;
}

// DER allows one encoding of each length: short form below 128, the fewest
// long-form bytes above. Every other form, and anything that is not exactly
// one OCTET STRING, is an invalid public key.
TEST(EcPointRule, AcceptsExactlyOneMinimalDerOctetString) {
    // 65, 97 and 133 bytes are the uncompressed point sizes the short-form and one-byte long-form
    // cases use.
    const bytes p256 = point_of(65);
    const bytes p384 = point_of(97);
    const bytes p521 = point_of(133);
    const bytes compressed = {0x02, 0x11, 0x22, 0x33};
    // These sizes sit on the short/long length-form boundary: 127 is the last short form, 128
    // needs 0x81 0x80 and 256 needs 0x82 0x01 0x00.
    const bytes long_127 = point_of(127), long_128 = point_of(128), long_256 = point_of(256);
    struct {
        const char* name;
        bytes value;
        CK_RV expected;
        // Filled in only for the accepted rows; refused rows leave it at 0 and it is never checked
        // for them.
        std::size_t content_length = 0;
    } cases[] = {
        {"P-256 short form", wrapped(p256, {0x04, 0x41}), CKR_OK, 65},
        {"P-384 short form", wrapped(p384, {0x04, 0x61}), CKR_OK, 97},
        {"P-521 one length byte", wrapped(p521, {0x04, 0x81, 0x85}), CKR_OK, 133},
        {"compressed point wrapped", wrapped(compressed, {0x04, 0x04}), CKR_OK, 4},
        {"127 bytes, last short form", wrapped(long_127, {0x04, 0x7F}), CKR_OK, 127},
        {"128 bytes, first long form", wrapped(long_128, {0x04, 0x81, 0x80}), CKR_OK, 128},
        {"256 bytes, two length bytes", wrapped(long_256, {0x04, 0x82, 0x01, 0x00}), CKR_OK,
         256},
        // Non-minimal lengths.
        {"short length in long form", wrapped(p256, {0x04, 0x81, 0x41}), CKR_PUBLIC_KEY_INVALID},
        {"short length in two bytes", wrapped(p256, {0x04, 0x82, 0x00, 0x41}),
         CKR_PUBLIC_KEY_INVALID},
        {"short length in four bytes", wrapped(p256, {0x04, 0x84, 0x00, 0x00, 0x00, 0x41}),
         CKR_PUBLIC_KEY_INVALID},
        {"P-521 length with a leading zero", wrapped(p521, {0x04, 0x82, 0x00, 0x85}),
         CKR_PUBLIC_KEY_INVALID},
        {"127 in long form", wrapped(long_127, {0x04, 0x81, 0x7F}), CKR_PUBLIC_KEY_INVALID},
        {"256 with three length bytes", wrapped(long_256, {0x04, 0x83, 0x00, 0x01, 0x00}),
         CKR_PUBLIC_KEY_INVALID},
        {"0x80 length form (indefinite)", wrapped(p256, {0x04, 0x80}),
         CKR_PUBLIC_KEY_INVALID},
        {"indefinite length with end marker", wrapped(cat_trailing(cat_trailing(p256)), {0x04, 0x80}),
         CKR_PUBLIC_KEY_INVALID},
        {"reserved length form 0xFF", wrapped(p256, {0x04, 0xFF}), CKR_PUBLIC_KEY_INVALID},
        {"eight length bytes", wrapped(p256, {0x04, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x41}),
         CKR_PUBLIC_KEY_INVALID},
        // Wrong tags and forms.
        {"bare uncompressed point", p256, CKR_PUBLIC_KEY_INVALID},
        {"bare compressed point", compressed, CKR_PUBLIC_KEY_INVALID},
        {"constructed OCTET STRING", wrapped(p256, {0x24, 0x41}), CKR_PUBLIC_KEY_INVALID},
        {"BIT STRING", wrapped(p256, {0x03, 0x41}), CKR_PUBLIC_KEY_INVALID},
        {"context tag 4", wrapped(p256, {0x84, 0x41}), CKR_PUBLIC_KEY_INVALID},
        {"high tag number form of 4", wrapped(p256, {0x1F, 0x04, 0x41}), CKR_PUBLIC_KEY_INVALID},
        // Lengths that disagree with the data.
        {"trailing byte", cat_trailing(wrapped(p256, {0x04, 0x41})), CKR_PUBLIC_KEY_INVALID},
        {"trailing OCTET STRING", wrapped(wrapped(p256, {0x04, 0x41}), {0x04, 0x41}),
         CKR_PUBLIC_KEY_INVALID},
        {"length beyond the data", wrapped(p256, {0x04, 0x42}), CKR_PUBLIC_KEY_INVALID},
        {"long length beyond the data", wrapped(p521, {0x04, 0x81, 0x86}), CKR_PUBLIC_KEY_INVALID},
        {"huge length", wrapped(p256, {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}),
         CKR_PUBLIC_KEY_INVALID},
        {"header without length", bytes{0x04}, CKR_PUBLIC_KEY_INVALID},
        {"long form cut short", bytes{0x04, 0x82, 0x01}, CKR_PUBLIC_KEY_INVALID},
        {"empty content", bytes{0x04, 0x00}, CKR_PUBLIC_KEY_INVALID},
        {"nothing at all", bytes{}, CKR_PUBLIC_KEY_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero-initialised so that a refused call cannot pass the checks below by accident.
        byte_view content{};
        EXPECT_EQ(ec_point_content(view_of(c.value), &content), c.expected);
        if (c.expected == CKR_OK) {
            EXPECT_EQ(content.length, c.content_length);
            // The content must point into the caller's bytes, at the tail after the header. For
            // P-521 that is 136 bytes minus 133, so data + 3.
            EXPECT_EQ(content.data, view_of(c.value).data + (c.value.size() - c.content_length));
        }
    }
}

// --- argument checks, table per template class ---

TEST(TemplateArguments, NullTemplateIsRefused) {
    // The cast picks the overload for each template class, since a bare nullptr would be
    // ambiguous.
    EXPECT_EQ(check_template_arguments(static_cast<const certificate_template*>(nullptr)),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(check_template_arguments(static_cast<const ec_private_key_template*>(nullptr)),
              CKR_ARGUMENTS_BAD);
}

// Checks that the full template passes. Then, for each required member in turn, a fully empty view
// and a view with a length but no bytes must both be refused, while a one-byte view passes again.
template <class Template>
void expect_required(Template full, std::initializer_list<byte_view Template::*> required) {
    EXPECT_EQ(check_template_arguments(&full), CKR_OK);
    const CK_BYTE one = 1;
    for (auto member : required) {
        // Each variant is copied from the full template so that only one member differs from a
        // passing template.
        Template empty = full;
        empty.*member = {nullptr, 0};
        EXPECT_EQ(check_template_arguments(&empty), CKR_ARGUMENTS_BAD);
        Template no_bytes = full;
        // A nonzero length with a null pointer must not be accepted as a value.
        no_bytes.*member = {nullptr, 5};
        EXPECT_EQ(check_template_arguments(&no_bytes), CKR_ARGUMENTS_BAD);
        Template given = full;
        given.*member = {&one, 1};
        EXPECT_EQ(check_template_arguments(&given), CKR_OK);
    }
}

TEST(TemplateArguments, RequiredValuesMustHaveBytes) {
    const CK_BYTE b[4] = {1, 2, 3, 4};
    const byte_view v{b, 4};
    // Only the listed required members get v; the others are empty views. The full template
    // passing therefore also shows that those other members may be empty.
    expect_required(certificate_template{{}, {}, v, {}, {}, {}, 0},
                    {&certificate_template::cert_value});
    expect_required(rsa_public_key_template{{}, {}, {}, v, v, 0},
                    {&rsa_public_key_template::modulus, &rsa_public_key_template::public_exponent});
    using R = rsa_private_key_template;
    expect_required(R{{}, {}, {}, v, v, v, v, v, v, v, v, 0},
                    {&R::modulus, &R::public_exponent, &R::private_exponent, &R::prime_1,
                     &R::prime_2, &R::exponent_1, &R::exponent_2, &R::coefficient});
    expect_required(ec_public_key_template{{}, {}, {}, v, v, 0},
                    {&ec_public_key_template::ec_params, &ec_public_key_template::ec_point});
    expect_required(ec_private_key_template{{}, {}, {}, v, v, 0},
                    {&ec_private_key_template::ec_params, &ec_private_key_template::private_value});
}

// --- records ---

TEST(RecordBuilding, CertificateSendsSixItemsEvenWhenEmpty) {
    const bytes der = {0x30, 0x03, 1, 2, 3};
    certificate_template t{};
    t.cert_value = view_of(der);
    // Only modifiable survives into the record flags; a set token means the session-object bit
    // stays clear.
    t.flags = object_flag::token | object_flag::modifiable;
    object_record_view record;
    build_record_view(t, record);
    EXPECT_EQ(record.kind, 1);
    EXPECT_EQ(record.flags, record_flag::modifiable);
    // All six items are present even though five of them are empty, and the certificate's own
    // bytes sit third under tag 1.
    EXPECT_EQ(tags_of(record), (std::vector<std::uint8_t>{0, 4, 1, 2, 5, 6}));
    EXPECT_EQ(tagged(record.items[2]), (bytes{1, 0x30, 0x03, 1, 2, 3}));
    // The empty items carry a null pointer and zero length, not a pointer into the template.
    for (std::size_t i : {0, 1, 3, 4, 5}) {
        EXPECT_EQ(record.items[i].length, 0u);
        EXPECT_EQ(record.items[i].data, nullptr);
    }
}

TEST(RecordBuilding, KeysStartWithTheirKeyType) {
    // 129 bytes, so the check below can show whether the builder strips anything from the modulus.
    const bytes m(129, 0xC3), e = {1, 0, 1};
    const byte_view mv = view_of(m), ev = view_of(e);
    const bytes point = wrapped(point_of(65), {0x04, 0x41});
    const bytes params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

    object_record_view rsa_public;
    build_record_view(rsa_public_key_template{{}, {}, {}, mv, ev, object_flag::token}, rsa_public);
    EXPECT_EQ(rsa_public.kind, 2);
    // The first item has tag 3, and its one-byte value distinguishes RSA here (1) from EC below
    // (2).
    EXPECT_EQ(tags_of(rsa_public), (std::vector<std::uint8_t>{3, 0, 2, 4, 16, 17}));
    EXPECT_EQ(tagged(rsa_public.items[0]), (bytes{3, 1}));
    EXPECT_EQ(rsa_public.items[4].length, 129u);  // the modulus as given, leading bytes and all

    object_record_view rsa_private;
    build_record_view(rsa_private_key_template{{},
                                               {},
                                               {},
                                               mv,
                                               ev,
                                               ev,
                                               ev,
                                               ev,
                                               ev,
                                               ev,
                                               ev,
                                               object_flag::token | object_flag::extractable},
                      rsa_private);
    EXPECT_EQ(rsa_private.kind, 3);
    EXPECT_EQ(tags_of(rsa_private),
              (std::vector<std::uint8_t>{3, 0, 2, 4, 16, 17, 18, 19, 20, 21, 22, 23}));

    object_record_view ec_public;
    build_record_view(
        ec_public_key_template{{}, {}, {}, view_of(params), view_of(point), object_flag::token},
        ec_public);
    // The EC public key has the same first four tags as RSA, then 24 for the parameters and 25 for
    // the point.
    EXPECT_EQ(tags_of(ec_public), (std::vector<std::uint8_t>{3, 0, 2, 4, 24, 25}));
    EXPECT_EQ(tagged(ec_public.items[0]), (bytes{3, 2}));
    EXPECT_EQ(tagged(ec_public.items[4]), cat_tag(24, params));
    // Item 25 holds the 65 point bytes alone, without the 04 41 header, so the builder stores what
    // ec_point_content finds.
    EXPECT_EQ(tagged(ec_public.items[5]), cat_tag(25, point_of(65)));  // content only

    const bytes scalar(32, 0x11);
    object_record_view ec_private;
    build_record_view(ec_private_key_template{{},
                                              {},
                                              {},
                                              view_of(params),
                                              view_of(scalar),
                                              object_flag::token | object_flag::extractable},
                      ec_private);
    // The private value follows the parameters under tag 1.
    EXPECT_EQ(tags_of(ec_private), (std::vector<std::uint8_t>{3, 0, 2, 4, 24, 1}));
}

// A private key created without EXTRACTABLE must never reveal its secret
// parts, so it is stored sensitive; public objects are left as they are.
TEST(RecordBuilding, UnextractablePrivateKeysAreStoredSensitive) {
    // These values only fill the required members; flags are all this test looks at.
    const bytes m(128, 0xC3), e = {3};
    const byte_view mv = view_of(m), ev = view_of(e);
    struct {
        object_flags flags;
        record_flags expected;
    } cases[] = {
        {object_flag::token | object_flag::sign, record_flag::sign | record_flag::sensitive},
        {object_flag::token | object_flag::sign | object_flag::extractable, record_flag::sign},
        {object_flag::token | object_flag::sensitive | object_flag::extractable,
         record_flag::sensitive},
    };
    // Without extractable the record gains sensitive next to sign. With extractable, only what was
    // asked for is kept: sign alone in the second row, sensitive in the third. The same mapping is
    // checked for RSA and for EC.
    for (const auto& c : cases) {
        object_record_view rsa;
        build_record_view(
            rsa_private_key_template{{}, {}, {}, mv, ev, ev, ev, ev, ev, ev, ev, c.flags}, rsa);
        EXPECT_EQ(rsa.flags, c.expected) << std::hex << c.flags;
        object_record_view ec;
        // The parameters are just ev here, which shows the builder does not apply the value rules
        // itself.
        build_record_view(ec_private_key_template{{}, {}, {}, ev, ev, c.flags}, ec);
        EXPECT_EQ(ec.flags, c.expected) << std::hex << c.flags;
    }
    object_record_view pub;
    build_record_view(rsa_public_key_template{{}, {}, {}, mv, ev, object_flag::token}, pub);
    // A public key is never marked sensitive, and a set token sets no bits.
    EXPECT_EQ(pub.flags, 0);
}

TEST(RecordBuilding, ValueRulesPerClass) {
    const bytes short_modulus(127, 0xC3), e = {3};
    // check_template_values applies the modulus rule, so 127 significant bytes give
    // CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(check_template_values(
                  rsa_public_key_template{{}, {}, {}, view_of(short_modulus), view_of(e), 0}),
              CKR_ATTRIBUTE_VALUE_INVALID);
    const bytes bare = point_of(65);
    // The EC public key's point goes through the DER rule; a bare point has no OCTET STRING around
    // it and is refused.
    EXPECT_EQ(
        check_template_values(ec_public_key_template{{}, {}, {}, view_of(e), view_of(bare), 0}),
        CKR_PUBLIC_KEY_INVALID);
    // Certificates have no value rule, so even an empty default template passes this stage. The
    // required-value check is a separate call.
    EXPECT_EQ(check_template_values(certificate_template{}), CKR_OK);
}

}  // namespace
}  // namespace kr
