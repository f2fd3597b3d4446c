// Object creation templates, destruction, attribute calls and searches.
#include <functional>

#include "core_fixture.h"

namespace kr::test {
namespace {

// The value each certificate template here carries; the view test checks that the stored
// certificate value has exactly this vector's length.
const std::vector<CK_BYTE> der_certificate = {0x30, 0x03, 0x02, 0x01, 0x01};

// Carries class, key type and all eight RSA components, each one byte long, and the tests expect
// it to be accepted. Cases that then empty, nullify or add one entry can therefore pin a refusal
// on that entry alone.
attribute_builder rsa_private_key() {
    attribute_builder t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, {0xC1}).bytes(CKA_PUBLIC_EXPONENT, {3})
        .bytes(CKA_PRIVATE_EXPONENT, {0xD1}).bytes(CKA_PRIME_1, {0x11})
        .bytes(CKA_PRIME_2, {0x12}).bytes(CKA_EXPONENT_1, {0x21})
        .bytes(CKA_EXPONENT_2, {0x22}).bytes(CKA_COEFFICIENT, {0x31});
    return t;
}

// The smallest RSA public template the tests accept: class, key type, modulus and public exponent.
attribute_builder rsa_public_key() {
    attribute_builder t;
    t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, {0xC1}).bytes(CKA_PUBLIC_EXPONENT, {3});
    return t;
}

// An X.509 certificate with a value; certificate cases build on it by adding one entry.
attribute_builder certificate() {
    attribute_builder t;
    t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .bytes(CKA_VALUE, der_certificate);
    return t;
}

// One C_CreateObject template and the answer the core gives it.
struct create_case {
    const char* name;
    // Builds a fresh template on each run, so entries appended by one case never leak into
    // another.
    std::function<attribute_builder()> make;
    CK_RV expected;
    // When this equals rw_flags, the test reuses its read-write session instead of opening a
    // second one.
    CK_FLAGS session = rw_flags;
    // All ones serves as the no-login marker; the test logs in only when the value differs from
    // it.
    CK_USER_TYPE login_as = ~CK_USER_TYPE{0};  // none
};

std::vector<create_case> create_cases() {
    // Captured by value into the [=] lambdas, so their templates carry a NULL value pointer paired
    // with a nonzero length.
    CK_BYTE* null_bytes = nullptr;
    return {
        {"no class", [] { attribute_builder t; t.bytes(CKA_LABEL, {'a'}); return t; },
         CKR_TEMPLATE_INCOMPLETE},
        {"vendor class counts as none",
         [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_VENDOR_DEFINED); return t; },
         CKR_TEMPLATE_INCOMPLETE},
        {"class of length 4", [] { attribute_builder t; t.bytes(CKA_CLASS, {1, 0, 0, 0}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token of length 4 before the class test",
         [] { attribute_builder t; t.bytes(CKA_TOKEN, {1, 0, 0, 0}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"class with NULL value", [=] { attribute_builder t; t.raw(CKA_CLASS, null_bytes, 8); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"token object in a read-only session",
         [] { auto t = certificate(); t.boolean(CKA_TOKEN, true); return t; },
         CKR_SESSION_READ_ONLY, ro_flags},
        {"private object without user login",
         [] { auto t = certificate(); t.boolean(CKA_PRIVATE, true); return t; },
         CKR_USER_NOT_LOGGED_IN},
        {"private object with user login",
         [] { auto t = certificate(); t.boolean(CKA_PRIVATE, true); return t; }, CKR_OK, rw_flags,
         CKU_USER},
        {"trusted secret key without SO",
         [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_SECRET_KEY).boolean(CKA_TRUSTED, true); return t; },
         CKR_USER_NOT_LOGGED_IN},
        {"trusted certificate as SO: the record cannot hold the mark",
         [] { auto t = certificate(); t.boolean(CKA_TRUSTED, true); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID, rw_flags, CKU_SO},
        {"data object", [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_DATA); return t; },
         CKR_TEMPLATE_INCONSISTENT},
        {"hardware feature", [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_HW_FEATURE); return t; },
         CKR_TEMPLATE_INCONSISTENT},
        {"key without key type", [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_PUBLIC_KEY); return t; },
         CKR_TEMPLATE_INCONSISTENT},
        {"DSA key type before booleans",
         [] {
             attribute_builder t;
             // The two-byte CKA_ENCRYPT would be invalid on its own, yet the expected answer is
             // TEMPLATE_INCONSISTENT. That shows the DSA key type is judged before any boolean's
             // length.
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_DSA).bytes(CKA_ENCRYPT, {1, 1});
             return t;
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA key with a two-byte boolean",
         [] { auto t = rsa_public_key(); t.bytes(CKA_ENCRYPT, {1, 1}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA public key", rsa_public_key, CKR_OK},
        {"RSA public key without exponent",
         [] {
             attribute_builder t;
             // Only the public exponent is missing compared with rsa_public_key, so the refusal
             // belongs to that absence alone.
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, {1});
             return t;
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA private key", rsa_private_key, CKR_OK},
        {"RSA private key without coefficient",
         [] { auto t = rsa_private_key(); t.bytes(CKA_COEFFICIENT, {}); return t; },
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA private key with a NULL modulus",
         [=] { auto t = rsa_private_key(); t.raw(CKA_MODULUS, null_bytes, 4); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"always-authenticate key that is not private",
         [] {
             auto t = rsa_private_key();
             // Both this case and the next expect VALUE_INVALID, whether CKA_PRIVATE is false or
             // left at its default. Any true always-authenticate mark is refused, as the
             // protective test below also checks.
             t.boolean(CKA_ALWAYS_AUTHENTICATE, true).boolean(CKA_PRIVATE, false);
             return t;
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"always-authenticate key, private by default",
         [] { auto t = rsa_private_key(); t.boolean(CKA_ALWAYS_AUTHENTICATE, true); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        // What only the token could have made true is read-only at creation;
        // the values every imported key reads back stay accepted.
        {"never-extractable private key",
         [] { auto t = rsa_private_key(); t.boolean(CKA_NEVER_EXTRACTABLE, true); return t; },
         CKR_ATTRIBUTE_READ_ONLY},
        {"always-sensitive private key",
         [] { auto t = rsa_private_key(); t.boolean(CKA_ALWAYS_SENSITIVE, true); return t; },
         CKR_ATTRIBUTE_READ_ONLY},
        {"local private key",
         [] { auto t = rsa_private_key(); t.boolean(CKA_LOCAL, true); return t; },
         CKR_ATTRIBUTE_READ_ONLY},
        {"local public key",
         [] { auto t = rsa_public_key(); t.boolean(CKA_LOCAL, true); return t; },
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key with a key generation mechanism",
         [] {
             auto t = rsa_private_key();
             // Even a real generation mechanism is read-only at creation; only
             // CK_UNAVAILABLE_INFORMATION, as in the read-back cases, is accepted.
             t.ulong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
             return t;
         },
         CKR_ATTRIBUTE_READ_ONLY},
        {"public key with key generation mechanism 0",
         [] { auto t = rsa_public_key(); t.ulong(CKA_KEY_GEN_MECHANISM, 0); return t; },
         CKR_ATTRIBUTE_READ_ONLY},
        {"a later accepted value does not rescue a read-only one",
         [] {
             auto t = rsa_private_key();
             // Every entry is judged, not just the last one for a type, so the earlier true still
             // refuses the template.
             t.boolean(CKA_LOCAL, true).boolean(CKA_LOCAL, false);
             return t;
         },
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key with the values it reads back",
         [] {
             auto t = rsa_private_key();
             // These are the values an imported key reads back: false for the three booleans and
             // CK_UNAVAILABLE_INFORMATION for the mechanism. Supplying them is accepted.
             t.boolean(CKA_NEVER_EXTRACTABLE, false).boolean(CKA_ALWAYS_SENSITIVE, false)
                 .boolean(CKA_LOCAL, false).ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
             return t;
         },
         CKR_OK},
        {"public key with the values it reads back",
         [] {
             auto t = rsa_public_key();
             // A public key has no never-extractable or always-sensitive entries, so only local
             // and the mechanism are given.
             t.boolean(CKA_LOCAL, false).ulong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
             return t;
         },
         CKR_OK},
        {"key generation mechanism of length 4",
         [] { auto t = rsa_public_key(); t.bytes(CKA_KEY_GEN_MECHANISM, {0, 0, 0, 0}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"local of length 2",
         [] { auto t = rsa_private_key(); t.bytes(CKA_LOCAL, {0, 0}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"EC public key",
         [] {
             attribute_builder t;
             // An EC public key needs both parameters and a point; the bytes are placeholders that
             // the core does not parse here.
             t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC)
                 .bytes(CKA_EC_PARAMS, {6, 1}).bytes(CKA_EC_POINT, {4, 1, 4});
             return t;
         },
         CKR_OK},
        {"EC private key without value",
         [] {
             attribute_builder t;
             // Without CKA_VALUE, an EC private key is inconsistent rather than incomplete.
             t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, {6});
             return t;
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"foreign attributes are ignored",
         [] {
             auto t = rsa_public_key();
             // A modulus-bits count, derive, sensitive on a public key and a two-byte start date
             // are all outside what the core stores. None of them changes the CKR_OK.
             t.ulong(CKA_MODULUS_BITS, 2048).boolean(CKA_DERIVE, true).boolean(CKA_SENSITIVE, true)
                 .bytes(CKA_START_DATE, {'2', '0'});
             return t;
         },
         CKR_OK},
        {"certificate", certificate, CKR_OK},
        {"certificate without type nor value",
         [] { attribute_builder t; t.ulong(CKA_CLASS, CKO_CERTIFICATE); return t; },
         CKR_TEMPLATE_INCONSISTENT},
        {"certificate of another type",
         [] {
             attribute_builder t;
             // Only X.509 certificates are accepted; another certificate type is inconsistent even
             // with a value present.
             t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT)
                 .bytes(CKA_VALUE, {1});
             return t;
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"X.509 certificate without value",
         [] {
             attribute_builder t;
             // Unlike the cases above that lack a value, this one expects TEMPLATE_INCOMPLETE: an
             // X.509 type with no CKA_VALUE.
             t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
             return t;
         },
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate category of length 1",
         [] { auto t = certificate(); t.bytes(CKA_CERTIFICATE_CATEGORY, {1}); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate with a NULL issuer",
         [=] { auto t = certificate(); t.raw(CKA_ISSUER, null_bytes, 3); return t; },
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
}

// Each case runs against a freshly reset and initialized core, so call records and objects from
// one case never affect the next.
TEST_F(core_test, creation_templates_are_checked) {
    for (const create_case& c : create_cases()) {
        SCOPED_TRACE(c.name);
        // Clears the fake's recorded calls, so the prefix check below sees only this case's calls.
        reset_fake();
        initialize();
        const CK_SESSION_HANDLE rw = open(rw_flags);
        // A second session is opened only for cases that need other flags, such as the read-only
        // session case.
        const CK_SESSION_HANDLE h = c.session == rw_flags ? rw : open(c.session);
        if (c.login_as != ~CK_USER_TYPE{0}) {
            // Login always goes through the read-write session, even when the create call uses h.
            ASSERT_EQ(login(rw, c.login_as), CKR_OK);
        }
        attribute_builder t = c.make();
        // Starts at 0, so a success that wrote no handle would fail the check against 5.
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(f->C_CreateObject(h, t.data(), t.size(), &o), c.expected);
        if (c.expected == CKR_OK) {
            // Each accepted case expects the handle 5 back from the fake.
            EXPECT_EQ(o, 5u);
        } else {
            // rfind with position 0 only tests whether the call name starts with "create_". No
            // refused template may reach any driver create entry.
            for (const std::string& call : fake().calls)
                EXPECT_NE(call.rfind("create_", 0), 0u) << "a refused template reached " << call;
        }
        // Finalizing ends the case, so the next iteration's initialize starts from an
        // uninitialized core.
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

// The token's record has no place for these marks; true for any of them is
// refused before anything reaches the driver, false is accepted.
TEST_F(core_test, protective_attributes_that_cannot_be_stored_are_refused_when_true) {
    struct protective_case {
        const char* name;
        std::function<attribute_builder()> make;
        CK_ATTRIBUTE_TYPE type;
        // The driver entry this kind of object would reach; the test counts calls to it to prove a
        // refusal came first.
        const char* create_entry;
        // Trusted marks are set under SO login; the other marks are set under user login.
        CK_USER_TYPE login_as;
    };
    const auto ec_public_key = [] {
        attribute_builder t;
        t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC)
            .bytes(CKA_EC_PARAMS, {6, 1}).bytes(CKA_EC_POINT, {4, 1, 4});
        return t;
    };
    const auto ec_private_key = [] {
        // Differs from the public EC builder by a CKA_VALUE in place of the point, which a private
        // EC key requires.
        attribute_builder t;
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_EC)
            .bytes(CKA_EC_PARAMS, {6, 1}).bytes(CKA_VALUE, {1});
        return t;
    };
    const protective_case cases[] = {
        {"trusted certificate", certificate, CKA_TRUSTED, "create_certificate", CKU_SO},
        {"trusted RSA public key", rsa_public_key, CKA_TRUSTED, "create_rsa_public_key", CKU_SO},
        {"trusted EC public key", ec_public_key, CKA_TRUSTED, "create_ec_public_key", CKU_SO},
        {"RSA private key wrapped with trusted", rsa_private_key, CKA_WRAP_WITH_TRUSTED,
         "create_rsa_private_key", CKU_USER},
        {"EC private key wrapped with trusted", ec_private_key, CKA_WRAP_WITH_TRUSTED,
         "create_ec_private_key", CKU_USER},
        {"RSA private key always authenticating", rsa_private_key, CKA_ALWAYS_AUTHENTICATE,
         "create_rsa_private_key", CKU_USER},
        {"EC private key always authenticating", ec_private_key, CKA_ALWAYS_AUTHENTICATE,
         "create_ec_private_key", CKU_USER},
    };
    for (const protective_case& c : cases) {
        // Each case runs twice: true expects a refusal with no driver call, false expects success
        // and exactly one call.
        for (const bool on : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (on ? " (true)" : " (false)"));
            reset_fake();
            initialize();
            const CK_SESSION_HANDLE h = open();
            ASSERT_EQ(login(h, c.login_as), CKR_OK);
            attribute_builder t = c.make();
            // Appended after the base template, so only this last entry differs between the two
            // runs.
            t.boolean(c.type, on);
            CK_OBJECT_HANDLE o = 0;
            EXPECT_EQ(f->C_CreateObject(h, t.data(), t.size(), &o),
                      on ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK);
            // Counts only calls since reset_fake, so the false run's one call is its own.
            EXPECT_EQ(calls_to(c.create_entry), on ? 0u : 1u);
            // A later false does not rescue an earlier true: every entry counts.
            attribute_builder twice = c.make();
            // The same session and login are reused. In the false run, one object already exists,
            // but the refusal does not depend on it.
            twice.boolean(c.type, true).boolean(c.type, false);
            EXPECT_EQ(f->C_CreateObject(h, twice.data(), twice.size(), &o),
                      CKR_ATTRIBUTE_VALUE_INVALID);
            // Finalize before the next run, which resets and initializes again.
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
        }
    }
}

TEST_F(core_test, create_object_argument_order) {
    initialize();
    CK_OBJECT_HANDLE o;
    // Handle 0 is refused as an invalid session even with a NULL template. A zero handle is
    // therefore checked before the template.
    EXPECT_EQ(f->C_CreateObject(0, nullptr, 0, &o), CKR_SESSION_HANDLE_INVALID);
    // A nonzero but unknown handle with a NULL template gets ARGUMENTS_BAD, so the template is
    // checked before the session lookup.
    EXPECT_EQ(f->C_CreateObject(99, nullptr, 0, &o), CKR_ARGUMENTS_BAD);
    auto t = certificate();
    // With a valid template, the same unknown handle is now reported as an invalid session.
    EXPECT_EQ(f->C_CreateObject(99, t.data(), t.size(), &o), CKR_SESSION_HANDLE_INVALID);
    const CK_SESSION_HANDLE h = open();
    // A non-NULL template with count 0 is refused as a bad argument.
    EXPECT_EQ(f->C_CreateObject(h, t.data(), 0, &o), CKR_ARGUMENTS_BAD);
    // The handle pointer is the driver's to check.
    EXPECT_EQ(f->C_CreateObject(h, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    // Only the call with a NULL handle pointer reached the driver, so exactly one
    // create_certificate call was recorded.
    EXPECT_EQ(calls_to("create_certificate"), 1u);
}

TEST_F(core_test, certificate_template_carries_views_and_flags) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    auto t = certificate();
    // The label appears twice, the ID is empty and CKA_MODIFIABLE is false. The serial number is
    // three bytes.
    t.bytes(CKA_LABEL, {'c', 'e', 'r', 't'}).bytes(CKA_ID, {}).boolean(CKA_MODIFIABLE, false)
        .bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x07}).bytes(CKA_LABEL, {'x'});
    CK_OBJECT_HANDLE o;
    ASSERT_EQ(f->C_CreateObject(h, t.data(), t.size(), &o), CKR_OK);
    ASSERT_TRUE(fake().certificate.has_value());
    const certificate_template& c = *fake().certificate;
    // Turning CKA_MODIFIABLE off leaves only copyable and destroyable among the default flags.
    EXPECT_EQ(c.flags, object_flag::copyable | object_flag::destroyable);
    ASSERT_EQ(c.label.length, 1u);  // the later occurrence replaces the earlier
    EXPECT_EQ(c.label.data[0], 'x');
    EXPECT_TRUE(c.id.empty());
    // An empty ID is passed as an empty view with a NULL data pointer, not a dangling one.
    EXPECT_EQ(c.id.data, nullptr);
    EXPECT_EQ(c.cert_value.length, der_certificate.size());
    EXPECT_EQ(c.serial.length, 3u);
    // No issuer was given, so its view stays empty.
    EXPECT_TRUE(c.issuer.empty());
}

TEST_F(core_test, key_templates_carry_their_flags) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, CKU_USER), CKR_OK);
    auto priv = rsa_private_key();
    // Sign, decrypt and sensitive are private-key booleans and map onto flags.
    priv.boolean(CKA_SIGN, true).boolean(CKA_DECRYPT, true).boolean(CKA_SENSITIVE, true)
        .boolean(CKA_ENCRYPT, true);  // a public-key attribute, ignored here
    CK_OBJECT_HANDLE o;
    ASSERT_EQ(f->C_CreateObject(h, priv.data(), priv.size(), &o), CKR_OK);
    ASSERT_TRUE(fake().rsa_private.has_value());
    // The expected flags are the private key defaults plus exactly the three private-key booleans;
    // no encrypt flag appears.
    EXPECT_EQ(fake().rsa_private->flags,
              object_flag::private_key_default | object_flag::sign | object_flag::decrypt |
                  object_flag::sensitive);
    EXPECT_EQ(fake().rsa_private->coefficient.length, 1u);

    auto pub = rsa_public_key();
    // Verify true, destroyable false and token true are expected to give token, modifiable,
    // copyable and verify. Destroyable is the default that goes missing.
    pub.boolean(CKA_VERIFY, true).boolean(CKA_DESTROYABLE, false).boolean(CKA_TOKEN, true);
    ASSERT_EQ(f->C_CreateObject(h, pub.data(), pub.size(), &o), CKR_OK);
    ASSERT_TRUE(fake().rsa_public.has_value());
    EXPECT_EQ(fake().rsa_public->flags, object_flag::token | object_flag::modifiable |
                                            object_flag::copyable | object_flag::verify);
}

TEST_F(core_test, destroy_object_checks_the_object_flags) {
    initialize();
    const CK_SESSION_HANDLE rw = open(rw_flags);
    const CK_SESSION_HANDLE ro = open(ro_flags);
    // Maps object handle to the flag word the fake's get_object_flags reports for it.
    fake().object_flags_of = {{1, 0x11}, {2, 0x10}, {3, 0x01}};
    EXPECT_EQ(f->C_DestroyObject(0, 1), CKR_SESSION_HANDLE_INVALID);
    // Object 1 is refused in the read-only session, while object 2, whose word lacks the low bit
    // that 1 has, is destroyed there.
    EXPECT_EQ(f->C_DestroyObject(ro, 1), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f->C_DestroyObject(ro, 2), CKR_OK);
    // Object 3's word lacks the 0x10 bit that objects 1 and 2 both have, and its destruction is
    // prohibited even in a read-write session.
    EXPECT_EQ(f->C_DestroyObject(rw, 3), CKR_ACTION_PROHIBITED);
    // A handle absent from the map is also prohibited and never reaches destroy_object.
    EXPECT_EQ(f->C_DestroyObject(rw, 0x80000000), CKR_ACTION_PROHIBITED);
    EXPECT_EQ(f->C_DestroyObject(rw, 1), CKR_OK);
    // Only the two CKR_OK destroys, of objects 2 and 1, reached the driver.
    EXPECT_EQ(calls_to("destroy_object"), 2u);
    fake().results["get_object_flags"] = CKR_OBJECT_HANDLE_INVALID;
    // When the flag read itself fails, its answer is returned unchanged.
    EXPECT_EQ(f->C_DestroyObject(rw, 7), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(core_test, set_attribute_value_refuses_flag_attributes) {
    initialize();
    const CK_SESSION_HANDLE rw = open(rw_flags);
    const CK_SESSION_HANDLE ro = open(ro_flags);
    // Flag words for the objects whose attributes are set below: 1 and 2 differ in the low bit,
    // while 3 carries only 0x10.
    fake().object_flags_of = {{1, 0x5}, {2, 0x4}, {3, 0x10}};
    CK_BYTE on = 1;
    CK_ATTRIBUTE label{CKA_LABEL, &on, 1};
    // A NULL template is refused before the zero session handle is looked at.
    EXPECT_EQ(f->C_SetAttributeValue(0, 1, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_SetAttributeValue(0, 1, &label, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_SetAttributeValue(ro, 1, &label, 1), CKR_SESSION_READ_ONLY);
    // Object 3's flags forbid any change, even to a label.
    EXPECT_EQ(f->C_SetAttributeValue(rw, 3, &label, 1), CKR_ACTION_PROHIBITED);
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_COPYABLE, CKA_DESTROYABLE}) {
        // The valid label comes first; the flag attribute after it still makes the whole template
        // prohibited.
        CK_ATTRIBUTE attrs[2] = {label, {type, &on, 1}};
        EXPECT_EQ(f->C_SetAttributeValue(rw, 2, attrs, 2), CKR_ACTION_PROHIBITED) << type;
    }
    // Every refusal above happened before set_attribute_value was called.
    EXPECT_EQ(calls_to("set_attribute_value"), 0u);
    // Object 2 can have its label set from a read-only session, whereas object 1 could not.
    EXPECT_EQ(f->C_SetAttributeValue(ro, 2, &label, 1), CKR_OK);
}

TEST_F(core_test, get_attribute_value_passes_through) {
    initialize();
    const CK_SESSION_HANDLE h = open(ro_flags);
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    // NULL template with count 1 is a bad argument even though the session handle is 0, so
    // arguments are checked first.
    EXPECT_EQ(f->C_GetAttributeValue(0, 1, nullptr, 1), CKR_ARGUMENTS_BAD);
    // A non-NULL template with count 0 is also refused.
    EXPECT_EQ(f->C_GetAttributeValue(h, 1, &a, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_GetAttributeValue(0, 1, &a, 1), CKR_SESSION_HANDLE_INVALID);
    // Whatever the driver answers, including an attribute-sensitive refusal, is passed back
    // unchanged.
    fake().results["get_attribute_value"] = CKR_ATTRIBUTE_SENSITIVE;
    EXPECT_EQ(f->C_GetAttributeValue(h, 1, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
}

// A template count no array can have is refused before the template is
// read or any entry runs; the largest count an array can have gets through.
TEST_F(core_test, template_counts_no_array_can_have_are_refused) {
    initialize();
    const CK_SESSION_HANDLE h = open();
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    CK_OBJECT_HANDLE created = 0;
    // The largest element count whose byte size still fits in ptrdiff_t. With a 24-byte
    // CK_ATTRIBUTE, it is 9223372036854775807 / 24 = 384307168202282325.
    const CK_ULONG largest = PTRDIFF_MAX / sizeof(CK_ATTRIBUTE);
    // One past that largest count, the top bit alone, and all ones; each must be refused by all
    // three calls.
    for (const CK_ULONG count : {largest + 1, CK_ULONG{1} << 63, ~CK_ULONG{0}}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(f->C_CreateObject(h, &a, count, &created), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(f->C_GetAttributeValue(h, 1, &a, count), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(f->C_SetAttributeValue(h, 1, &a, count), CKR_ARGUMENTS_BAD);
    }
    // No driver entry ran for any of these counts, not even the flag lookup a set would need.
    EXPECT_EQ(calls_to("get_object_flags"), 0u);
    EXPECT_EQ(calls_to("get_attribute_value"), 0u);
    EXPECT_EQ(calls_to("set_attribute_value"), 0u);
}

// A token with three objects for the searches.
class search_test : public core_test {
protected:
    void SetUp() override {
        core_test::SetUp();
        // Three listed objects. The hardware feature object 0x80000000 has attributes but is not
        // in this list; the fake offers it only when the search asks for hardware features.
        fake().objects = {1, 2, 3};
        fake().hw_feature_present = true;
        auto& a = fake().attributes;
        // Objects 1 and 3 are private keys whose labels are the same length but differ in the last
        // byte, while 2 is a certificate with a longer label.
        a[1] = {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_LABEL, {'k', 'e', 'y'}}};
        a[2] = {{CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)}, {CKA_LABEL, {'k', 'e', 'y', '2'}}};
        a[3] = {{CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)}, {CKA_LABEL, {'k', 'e', 'x'}}};
        a[0x80000000] = {{CKA_CLASS, ulong_bytes(CKO_HW_FEATURE)}};
        initialize();
        // Searches need only a read-only session.
        h = open(ro_flags);
    }

    // Stores the word in its in-memory byte order and size, so the fake's stored class compares
    // byte for byte with a CK_ULONG template entry.
    static byte_buffer ulong_bytes(CK_ULONG word) {
        byte_buffer b(sizeof word);
        std::memcpy(b.data(), &word, sizeof word);
        return b;
    }

    std::vector<CK_OBJECT_HANDLE> find(attribute_builder t) {
        // An empty template is passed as NULL with count 0.
        EXPECT_EQ(f->C_FindObjectsInit(h, t.size() ? t.data() : nullptr, t.size()), CKR_OK);
        // Sixteen slots are more than the four objects any test here can list, so one
        // C_FindObjects call drains the search.
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(h, found.data(), found.size(), &n), CKR_OK);
        found.resize(n);
        // Ending each search here lets a test call find several times in the same session.
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        return found;
    }

    CK_SESSION_HANDLE h = 0;
};

TEST_F(search_test, empty_template_lists_every_object_but_the_hardware_feature) {
    // With no entries, there is nothing to compare, so the listing is returned as it stands.
    EXPECT_EQ(find({}), (std::vector<CK_OBJECT_HANDLE>{1, 2, 3}));
    // The listing was requested without hardware features.
    EXPECT_EQ(fake().last_want_hw_feature, 0);
    EXPECT_EQ(calls_to("get_attribute_value"), 0u);
}

TEST_F(search_test, hardware_feature_only_when_asked_for) {
    attribute_builder t;
    t.ulong(CKA_CLASS, CKO_HW_FEATURE);
    // Asking for the hardware feature class makes the core request that object and returns only
    // it.
    EXPECT_EQ(find(t), (std::vector<CK_OBJECT_HANDLE>{0x80000000}));
    EXPECT_EQ(fake().last_want_hw_feature, 1);
}

TEST_F(search_test, values_must_match_in_length_and_bytes) {
    attribute_builder key;
    key.bytes(CKA_LABEL, {'k', 'e', 'y'});
    // The three-byte label matches object 1 but not object 3, whose last byte differs.
    EXPECT_EQ(find(key), (std::vector<CK_OBJECT_HANDLE>{1}));  // "key2" is longer
    attribute_builder cls;
    cls.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    EXPECT_EQ(find(cls), (std::vector<CK_OBJECT_HANDLE>{1, 3}));
    attribute_builder both;
    both.ulong(CKA_CLASS, CKO_PRIVATE_KEY).bytes(CKA_LABEL, {'k', 'e', 'x'});
    EXPECT_EQ(find(both), (std::vector<CK_OBJECT_HANDLE>{3}));
    attribute_builder short_class;
    // A one-byte class differs in length from every stored class word, so nothing matches.
    short_class.bytes(CKA_CLASS, {3});
    EXPECT_TRUE(find(short_class).empty());
}

TEST_F(search_test, objects_whose_attributes_cannot_be_read_are_skipped) {
    // Object 2's attributes are gone, so every read of it fails and the object is skipped instead
    // of failing the search.
    fake().attributes.erase(2);
    attribute_builder t;
    t.bytes(CKA_LABEL, {'k', 'e', 'y', '2'});
    EXPECT_TRUE(find(t).empty());
    attribute_builder value;
    value.ulong(CKA_CLASS, CKO_PRIVATE_KEY).bytes(CKA_VALUE, {1});
    // Neither private key has a CKA_VALUE, so the class match alone is not enough.
    EXPECT_TRUE(find(value).empty());  // no object has a readable value
}

TEST_F(search_test, an_entry_asking_for_an_unreadable_length_never_matches) {
    // The driver's length equals the application's, so both "match"; the sum
    // of the lengths must not size a buffer.
    fake().unavailable_lengths = {CKA_VALUE};
    // A static, non-NULL pointer, so the entry passes the NULL-with-length check and reaches the
    // comparison.
    static CK_BYTE dummy;
    attribute_builder t;
    t.raw(CKA_VALUE, &dummy, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(f->C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    // Starts at 9, so a result of 0 shows the count was written.
    CK_ULONG n = 9;
    EXPECT_EQ(f->C_FindObjects(h, found, 4, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(search_test, each_listed_object_is_read_once) {
    attribute_builder t;
    // Three entries, including an empty subject, are all answered from a single read per object.
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).raw(CKA_SUBJECT, nullptr, 0).bytes(CKA_LABEL, {'k', 'e', 'x'});
    // Only object 3 gets an empty subject, so only it can match the empty entry.
    fake().attributes[3][CKA_SUBJECT] = {};
    EXPECT_EQ(find(t), (std::vector<CK_OBJECT_HANDLE>{3}));
    // Three listed objects give three reads in total, not one per entry per object.
    EXPECT_EQ(calls_to("get_attribute_value"), 3u);
}

TEST_F(search_test, an_entry_the_driver_passes_over_matches_only_when_empty) {
    // The fake's reads pass over CKA_SUBJECT for each object.
    fake().passed_over = {CKA_SUBJECT};
    attribute_builder zeros;
    zeros.ulong(CKA_CLASS, CKO_PRIVATE_KEY).bytes(CKA_SUBJECT, {0, 0});
    // Two zero bytes must not match an entry the driver passed over.
    EXPECT_TRUE(find(zeros).empty());
    attribute_builder empty;
    empty.ulong(CKA_CLASS, CKO_PRIVATE_KEY).raw(CKA_SUBJECT, nullptr, 0);
    // An empty entry does match a passed-over attribute, so both private keys are found.
    EXPECT_EQ(find(empty), (std::vector<CK_OBJECT_HANDLE>{1, 3}));
}

TEST_F(search_test, values_beyond_the_direct_read_limit_are_fetched_when_their_length_matches) {
    // One byte past 1 MiB, which puts these values beyond the direct read limit named by the test.
    const std::size_t huge = (std::size_t{1} << 20) + 1;
    fake().attributes[1][CKA_VALUE] = byte_buffer(huge, 0x11);
    fake().attributes[2][CKA_VALUE] = byte_buffer(huge, 0x22);
    fake().attributes[3][CKA_VALUE] = byte_buffer(huge - 1, 0x22);
    // Object 3 is made a certificate, so it reaches the value comparison.
    fake().attributes[3][CKA_CLASS] = ulong_bytes(CKO_CERTIFICATE);
    attribute_builder t;
    // The template's value equals object 2's in both length and byte.
    t.ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, std::vector<CK_BYTE>(huge, 0x22));
    EXPECT_EQ(find(t), (std::vector<CK_OBJECT_HANDLE>{2}));
    // Object 1 is a key and 3 a byte short: one read each; 2 matches on
    // length, so it is sized first and then fetched.
    EXPECT_EQ(calls_to("get_attribute_value"), 4u);
}

// Only a refusal that says the object does not qualify skips it; any other
// answer, one the module does not know among them, is the search's.
TEST_F(search_test, every_answer_but_an_object_refusal_fails_the_search) {
    const CK_RV failures[] = {CKR_DEVICE_ERROR,    CKR_DEVICE_REMOVED,     CKR_TOKEN_NOT_PRESENT,
                              CKR_DEVICE_MEMORY,   CKR_HOST_MEMORY,        CKR_GENERAL_ERROR,
                              CKR_FUNCTION_FAILED, CKR_ARGUMENTS_BAD,      CKR_KEY_HANDLE_INVALID,
                              CKR_SESSION_CLOSED,  CKR_USER_TYPE_INVALID,  CKR_PIN_LOCKED,
                              CKR_VENDOR_DEFINED | 7};
    for (CK_RV rv : failures) {
        SCOPED_TRACE(rv);
        // Only the reads made by this iteration are counted.
        fake().calls.clear();
        // The read of object 2 fails with the given answer, while object 1 still reads normally.
        fake().read_results = {{2, rv}};
        attribute_builder t;
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
        EXPECT_EQ(f->C_FindObjectsInit(h, t.data(), t.size()), rv);
        // Objects 1 and 2 were read; object 3 never was, so the search stops at the first failure.
        EXPECT_EQ(calls_to("get_attribute_value"), 2u);  // nothing read after the failure
        // A failed initialisation leaves no search behind to end.
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);  // no search left
    }
    fake().read_results.clear();
    attribute_builder t;
    t.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
    // With the failures cleared, the same session can search again and finds both private keys.
    EXPECT_EQ(find(t), (std::vector<CK_OBJECT_HANDLE>{1, 3}));
}

TEST_F(search_test, an_object_level_refusal_skips_only_that_object) {
    // Answers that only say this object does not qualify, including a buffer-too-small answer.
    const CK_RV refusals[] = {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
                              CKR_OBJECT_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN,
                              CKR_BUFFER_TOO_SMALL};
    for (CK_RV rv : refusals) {
        SCOPED_TRACE(rv);
        fake().read_results = {{1, rv}};
        attribute_builder t;
        t.ulong(CKA_CLASS, CKO_PRIVATE_KEY);
        // Object 1 is skipped; object 3 is still found and the search succeeds.
        EXPECT_EQ(find(t), (std::vector<CK_OBJECT_HANDLE>{3}));
    }
}

TEST_F(search_test, a_null_value_with_a_length_is_refused_without_reading) {
    attribute_builder t;
    // A NULL value with a nonzero length is refused before the objects are listed.
    t.raw(CKA_CLASS, nullptr, sizeof(CK_ULONG));
    EXPECT_EQ(f->C_FindObjectsInit(h, t.data(), t.size()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(calls_to("list_objects"), 0u);
    // A NULL value of length 0 is fine.
    attribute_builder empty;
    empty.raw(CKA_LABEL, nullptr, 0);
    // An entry with a NULL value and length 0 is accepted.
    EXPECT_EQ(f->C_FindObjectsInit(h, empty.data(), empty.size()), CKR_OK);
}

TEST_F(search_test, an_impossible_count_is_refused) {
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f->C_FindObjectsInit(h, &a, ~CK_ULONG{0}), CKR_ARGUMENTS_BAD);
    // A NULL template with a nonzero count is a bad argument.
    EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 2), CKR_ARGUMENTS_BAD);
}

TEST_F(search_test, results_are_handed_out_in_portions) {
    ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // A second initialisation while a search is active is refused without disturbing it.
    EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE out[8] = {};
    CK_ULONG n = 9;
    // Asking for zero handles returns zero and consumes nothing.
    EXPECT_EQ(f->C_FindObjects(h, out, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f->C_FindObjects(h, out, 2, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // The first portion holds objects 1 and 2 in listing order.
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(f->C_FindObjects(h, out, 8, &n), CKR_OK);
    // Only object 3 is left, so n is less than the eight slots offered.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], 3u);
    // An exhausted search still answers CKR_OK with n set to 0.
    EXPECT_EQ(f->C_FindObjects(h, out, 8, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f->C_FindObjects(h, nullptr, 8, &n), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_FindObjects(h, out, 8, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    // Final ends the search, so a second Final or a later FindObjects finds none.
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f->C_FindObjects(h, out, 8, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(search_test, results_are_fixed_at_initialisation) {
    ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    // Added after initialisation, so it is absent from the list the search already holds.
    fake().objects.push_back(4);
    CK_OBJECT_HANDLE out[8];
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(h, out, 8, &n), CKR_OK);
    // Only the three objects listed at initialisation are returned.
    EXPECT_EQ(n, 3u);
}

TEST_F(search_test, failed_listing_leaves_no_search) {
    fake().results["list_objects"] = CKR_DEVICE_ERROR;
    EXPECT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_DEVICE_ERROR);
    // The listing failure is returned and no search is left to end.
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(search_test, closing_the_session_ends_the_search) {
    ASSERT_EQ(f->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
    EXPECT_EQ(f->C_CloseSession(h), CKR_OK);
    // After the close, the handle itself is invalid, so Final reports that rather than a missing
    // search.
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
}  // namespace kr::test
