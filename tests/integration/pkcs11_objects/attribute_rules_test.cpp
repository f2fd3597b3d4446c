// What C_SetAttributeValue may change and what C_GetAttributeValue may
// reveal: refused and unknown attributes, the EC point's DER form, and the
// secret parts of keys created unextractable.
#include <functional>

#include "p11_harness.h"

namespace kr::p11_it {
namespace {

// The fixture adds nothing to ModuleTest. Each test relies on its session and on helpers such as
// create, read and find.
class P11Attributes : public ModuleTest {};

TEST_F(P11Attributes, UnchangeableAttributesAreRefusedAndStayAsTheyWere) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const ec_key& ec = shared_ec("P-256");
    // The certificate's value is 30 00, an empty DER SEQUENCE. That is enough to create the object
    // whose attributes are probed below.
    const CK_OBJECT_HANDLE certificate = create(attrs{}
                                                    .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                                    .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                                    .add(CKA_VALUE, {0x30, 0x00})
                                                    .text(CKA_LABEL, "original"));
    const CK_OBJECT_HANDLE rsa_public =
        create(std::move(rsa_public_template(rsa, true, false).text(CKA_LABEL, "original")));
    const CK_OBJECT_HANDLE rsa_private = create(std::move(
        rsa_private_template(rsa).flag(CKA_EXTRACTABLE, true).text(CKA_LABEL, "original")));
    const CK_OBJECT_HANDLE ec_private = create(
        std::move(ec_private_template(ec).flag(CKA_EXTRACTABLE, true).text(CKA_LABEL, "original")));
    // An object with CKA_MODIFIABLE false, which must refuse even a plain label change.
    const CK_OBJECT_HANDLE fixed = create(std::move(
        rsa_public_template(rsa).flag(CKA_MODIFIABLE, false).text(CKA_LABEL, "original")));

    std::uint8_t yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG some_class = CKO_DATA;
    // Only the first byte is 0x55 and the other 15 are zero; the content never matters, only the
    // attribute and length given with it.
    std::uint8_t material[16] = {0x55};
    struct set_case {
        const char* name;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE attribute;
        CK_RV expected;
    };
    // Cases are grouped by the expected code. CKR_ACTION_PROHIBITED covers policy refusals, even
    // for a class given with a malformed length. A malformed boolean gives
    // CKR_TEMPLATE_INCONSISTENT, key material and token-set values give CKR_ATTRIBUTE_READ_ONLY,
    // and attributes absent from the class give CKR_ATTRIBUTE_TYPE_INVALID.
    const set_case cases[] = {
        {"class of a public key",
         rsa_public,
         {CKA_CLASS, &some_class, sizeof some_class},
         CKR_ACTION_PROHIBITED},
        {"class of a certificate",
         certificate,
         {CKA_CLASS, &some_class, sizeof some_class},
         CKR_ACTION_PROHIBITED},
        {"class given with a bad length",
         rsa_private,
         {CKA_CLASS, material, 3},
         CKR_ACTION_PROHIBITED},
        {"certificate type",
         certificate,
         {CKA_CERTIFICATE_TYPE, &some_class, sizeof some_class},
         CKR_ACTION_PROHIBITED},
        {"token flag", rsa_public, {CKA_TOKEN, &yes, 1}, CKR_ACTION_PROHIBITED},
        {"private flag", rsa_private, {CKA_PRIVATE, &no, 1}, CKR_ACTION_PROHIBITED},
        {"modifiable, even set to true",
         rsa_public,
         {CKA_MODIFIABLE, &yes, 1},
         CKR_ACTION_PROHIBITED},
        {"sensitivity taken back", rsa_private, {CKA_SENSITIVE, &no, 1}, CKR_ACTION_PROHIBITED},
        {"extractable", rsa_private, {CKA_EXTRACTABLE, &yes, 1}, CKR_ACTION_PROHIBITED},
        {"a usage the key lacks", rsa_public, {CKA_ENCRYPT, &yes, 1}, CKR_ACTION_PROHIBITED},
        {"sign set again (usage only shrinks)",
         ec_private,
         {CKA_SIGN, &yes, 1},
         CKR_ACTION_PROHIBITED},
        {"wrap", rsa_public, {CKA_WRAP, &no, 1}, CKR_ACTION_PROHIBITED},
        {"anything on an unmodifiable object",
         fixed,
         {CKA_LABEL, material, 4},
         CKR_ACTION_PROHIBITED},
        {"boolean of two bytes", rsa_public, {CKA_VERIFY, material, 2}, CKR_TEMPLATE_INCONSISTENT},
        // Attributes the object has but no application may change.
        {"key material: modulus",
         rsa_public,
         {CKA_MODULUS, material, sizeof material},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key material: private exponent",
         rsa_private,
         {CKA_PRIVATE_EXPONENT, material, sizeof material},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key material: EC value",
         ec_private,
         {CKA_VALUE, material, sizeof material},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key type",
         rsa_private,
         {CKA_KEY_TYPE, &some_class, sizeof some_class},
         CKR_ATTRIBUTE_READ_ONLY},
        {"key generation mechanism",
         rsa_public,
         {CKA_KEY_GEN_MECHANISM, &some_class, sizeof some_class},
         CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable", ec_private, {CKA_NEVER_EXTRACTABLE, &no, 1}, CKR_ATTRIBUTE_READ_ONLY},
        // Attributes objects of this kind do not have at all.
        {"modulus of a certificate",
         certificate,
         {CKA_MODULUS, material, sizeof material},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"secret-key length",
         rsa_private,
         {CKA_VALUE_LEN, &some_class, sizeof some_class},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"vendor-defined attribute",
         rsa_public,
         {CKA_VENDOR_DEFINED | 0x77, material, 1},
         CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const set_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The label in front shows that nothing of a refused template is applied.
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>("changed"), 7}, c.attribute};
        // Every case is refused, so the label must still read "original" afterwards.
        EXPECT_EQ(p11->C_SetAttributeValue(session, c.object, t, 2), c.expected);
        EXPECT_EQ(read(c.object, CKA_LABEL), bytes_of("original"));
    }
    // After all the refused templates, the key material, class and missing encrypt usage must read
    // back as they were created.
    EXPECT_EQ(read(rsa_public, CKA_MODULUS), rsa.n);
    EXPECT_EQ(read(rsa_private, CKA_PRIVATE_EXPONENT), rsa.d);
    EXPECT_EQ(read(ec_private, CKA_VALUE), ec.value);
    EXPECT_EQ(read_ulong(rsa_public, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(read(rsa_public, CKA_ENCRYPT), bytes{CK_FALSE});

    // What may change: sensitivity on, usage off.
    CK_ATTRIBUTE allowed[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_DECRYPT, &no, 1}};
    EXPECT_EQ(p11->C_SetAttributeValue(session, rsa_private, allowed, 2), CKR_OK);
    EXPECT_EQ(read(rsa_private, CKA_SENSITIVE), bytes{CK_TRUE});
    EXPECT_EQ(read(rsa_private, CKA_DECRYPT), bytes{CK_FALSE});
    bytes hidden;
    // The key was created extractable, yet once it is sensitive its private exponent answers
    // CKR_ATTRIBUTE_SENSITIVE.
    EXPECT_EQ(read(rsa_private, CKA_PRIVATE_EXPONENT, hidden), CKR_ATTRIBUTE_SENSITIVE);

    // Attributes a class does not have are answered as such, the rest still filled.
    struct get_case {
        const char* name;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
    };
    const get_case unknown[] = {
        {"modulus of a certificate", certificate, CKA_MODULUS},
        {"private exponent of a public key", rsa_public, CKA_PRIVATE_EXPONENT},
        {"never-extractable of a public key", rsa_public, CKA_NEVER_EXTRACTABLE},
        {"key generation mechanism of a certificate", certificate, CKA_KEY_GEN_MECHANISM},
        {"EC point of an RSA key", rsa_public, CKA_EC_POINT}};
    for (const get_case& c : unknown) {
        SCOPED_TRACE(c.name);
        char label[16] = {};
        std::uint8_t buffer[64] = {};
        // The unknown attribute comes first and the label second, showing that the module keeps
        // filling entries after an invalid one.
        CK_ATTRIBUTE t[] = {{c.type, buffer, sizeof buffer}, {CKA_LABEL, label, sizeof label}};
        EXPECT_EQ(p11->C_GetAttributeValue(session, c.object, t, 2), CKR_ATTRIBUTE_TYPE_INVALID);
        // The unknown entry's length becomes CK_UNAVAILABLE_INFORMATION, while the 16-byte label
        // buffer receives the 8 bytes of "original".
        EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(std::string(label, t[1].ulValueLen), "original");
    }
}

// Attributes every key has in PKCS#11 v2.40, whatever the key type and class.
TEST_F(P11Attributes, EveryKeyAnswersItsGenerationMechanismAndPrivateKeysNeverExtractable) {
    const key_pair rsa = import(shared_rsa(1024).parts);
    const key_pair ec = import(shared_ec("P-384"));
    for (const CK_OBJECT_HANDLE key : {rsa.priv, rsa.pub, ec.priv, ec.pub}) {
        SCOPED_TRACE(key);
        // The keys were imported, not generated on the token, so no generation mechanism is known
        // and CK_UNAVAILABLE_INFORMATION comes back as the value.
        EXPECT_EQ(read_ulong(key, CKA_KEY_GEN_MECHANISM), CK_UNAVAILABLE_INFORMATION);
    }
    for (const CK_OBJECT_HANDLE key : {rsa.priv, ec.priv}) {
        SCOPED_TRACE(key);
        // Imported private keys report CKA_NEVER_EXTRACTABLE as false.
        EXPECT_EQ(read(key, CKA_NEVER_EXTRACTABLE), bytes{CK_FALSE});
    }
    // Together with the usual listing attributes, one call answers everything.
    CK_ULONG mechanism = 0, key_class = 0;
    CK_BBOOL never_extractable = CK_TRUE;
    CK_ATTRIBUTE listing[] = {{CKA_CLASS, &key_class, sizeof key_class},
                              {CKA_KEY_GEN_MECHANISM, &mechanism, sizeof mechanism},
                              {CKA_NEVER_EXTRACTABLE, &never_extractable, 1}};
    EXPECT_EQ(p11->C_GetAttributeValue(session, rsa.priv, listing, 3), CKR_OK);
    EXPECT_EQ(key_class, CKO_PRIVATE_KEY);
    EXPECT_EQ(mechanism, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(never_extractable, CK_FALSE);
}

TEST_F(P11Attributes, EcPointMustBeExactlyOneDerOctetString) {
    // On P-256 the uncompressed point is 65 bytes, its DER wrapping 04 41 followed by the point.
    // On P-521 the point is 133 bytes, so DER needs the long form 04 81 85.
    for (const std::string curve : {"P-256", "P-521"}) {
        SCOPED_TRACE(curve);
        // A point whose X begins with the byte that would make the bare point
        // read as a shorter OCTET STRING is no test of the refusal: avoid it.
        ec_key key = generate_ec(curve);
        // On P-256 a point whose second byte is 63 makes the bare 65 bytes read as 04 3F plus 63
        // bytes, a complete OCTET STRING. The bare-point cases would then be accepted, so such
        // keys are regenerated.
        while (static_cast<std::size_t>(key.point[1]) == key.point.size() - 2)
            key = generate_ec(curve);
        const bytes wrapped = der_octet_string(key.point);
        // Two malformed variants: an extra 00 after a complete OCTET STRING, and one byte fewer
        // than the length announces.
        bytes trailing = wrapped;
        trailing.push_back(0x00);
        bytes short_content = wrapped;
        short_content.pop_back();
        // Takes the prefix and the next key.half bytes. It sets the prefix to 0x02 or 0x03 from
        // the low bit of the point's last byte, the SEC 1 compressed form.
        bytes compressed(key.point.begin(), key.point.begin() + 1 + key.half);
        compressed[0] = 0x02 | (key.point.back() & 1);
        struct point_case {
            const char* name;
            bytes value;
            CK_RV expected;
        };
        // The same point with its length spelt in a longer form than DER allows.
        const auto padded_length = [&](bytes length_octets) {
            bytes value{0x04};
            value.insert(value.end(), length_octets.begin(), length_octets.end());
            value.insert(value.end(), key.point.begin(), key.point.end());
            return value;
        };
        // 65 and 133 both fit one byte and serve as the length octet in the padded variants.
        const auto n = static_cast<std::uint8_t>(key.point.size());
        const point_case cases[] = {
            {"DER OCTET STRING", wrapped, CKR_OK},
            {"compressed point wrapped", der_octet_string(compressed), CKR_OK},
            {"bare uncompressed point", key.point, CKR_PUBLIC_KEY_INVALID},
            {"bare compressed point", compressed, CKR_PUBLIC_KEY_INVALID},
            {"trailing byte after the OCTET STRING", trailing, CKR_PUBLIC_KEY_INVALID},
            {"content shorter than its length", short_content, CKR_PUBLIC_KEY_INVALID},
            {"empty OCTET STRING", {0x04, 0x00}, CKR_PUBLIC_KEY_INVALID},
            // Minimal for P-521's 133 bytes, padded for P-256's 65.
            {"one long-form length byte", padded_length({0x81, n}),
             n < 128 ? CKR_PUBLIC_KEY_INVALID : CKR_OK},
            {"length with a leading zero byte", padded_length({0x82, 0x00, n}),
             CKR_PUBLIC_KEY_INVALID},
            {"length in four bytes", padded_length({0x84, 0x00, 0x00, 0x00, n}),
             CKR_PUBLIC_KEY_INVALID},
            {"indefinite length", padded_length({0x80}), CKR_PUBLIC_KEY_INVALID},
        };
        for (const point_case& c : cases) {
            SCOPED_TRACE(c.name);
            attrs t;
            t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC).flag(CKA_VERIFY, true);
            t.add(CKA_EC_PARAMS, key.params).add(CKA_EC_POINT, c.value);
            // create checks the result code against the case. Only accepted cases yield an object
            // that is read back.
            const CK_OBJECT_HANDLE object = create(std::move(t), c.expected);
            if (c.expected == CKR_OK) {
                // The accepted value is stored as given, so even the compressed wrapping reads
                // back unchanged.
                EXPECT_EQ(read(object, CKA_EC_POINT), c.value);
            }
        }
    }
    // Five objects survive: the two accepted P-256 cases, plus three for P-521 because its
    // one-byte long form is minimal DER.
    EXPECT_TRUE(find(attrs{}.ulong(CKA_CLASS, CKO_PUBLIC_KEY)).size() == 5u);
}

// Values only the token could have set are refused at creation and sent
// nowhere; the values an imported key reads back anyway are accepted.
TEST_F(P11Attributes, ValuesOnlyTheTokenCouldSetAreReadOnlyAtCreation) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const ec_key& ec = shared_ec("P-256");
    struct value_case {
        const char* name;
        std::function<attrs()> make;
        CK_ATTRIBUTE_TYPE type;
        bytes value;
        CK_RV expected;
    };
    // The generation mechanism is sent as the raw bytes of a CK_ULONG, as the attribute would hold
    // it.
    const bytes mechanism = ulong_bytes(CKM_RSA_PKCS_KEY_PAIR_GEN);
    const bytes unavailable = ulong_bytes(CK_UNAVAILABLE_INFORMATION);
    const auto rsa_private = [&] { return rsa_private_template(rsa); };
    const auto ec_private = [&] { return ec_private_template(ec); };
    const auto ec_public = [&] { return ec_public_template(ec); };
    // Each token-only mark is refused when claimed. The same attribute with the value an imported
    // key would report anyway (false or unavailable) is accepted.
    const value_case cases[] = {
        {"never extractable", rsa_private, CKA_NEVER_EXTRACTABLE, {CK_TRUE}, CKR_ATTRIBUTE_READ_ONLY},
        {"never extractable false", rsa_private, CKA_NEVER_EXTRACTABLE, {CK_FALSE}, CKR_OK},
        {"always sensitive", ec_private, CKA_ALWAYS_SENSITIVE, {CK_TRUE}, CKR_ATTRIBUTE_READ_ONLY},
        {"always sensitive false", ec_private, CKA_ALWAYS_SENSITIVE, {CK_FALSE}, CKR_OK},
        {"local", ec_public, CKA_LOCAL, {CK_TRUE}, CKR_ATTRIBUTE_READ_ONLY},
        {"local false", ec_public, CKA_LOCAL, {CK_FALSE}, CKR_OK},
        {"key generation mechanism", rsa_private, CKA_KEY_GEN_MECHANISM, mechanism,
         CKR_ATTRIBUTE_READ_ONLY},
        {"key generation mechanism unavailable", ec_public, CKA_KEY_GEN_MECHANISM, unavailable,
         CKR_OK},
    };
    // Every accepted key is destroyed in the loop and refused ones are never created, so the
    // object count must return to this value.
    const std::size_t before = find(attrs{}).size();
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.name);
        attrs t = c.make();
        // The device transfer count is taken before creation, so a refusal can be shown to happen
        // before anything is sent.
        const std::uint64_t transfers = token.device().transfer_count();
        const CK_OBJECT_HANDLE key = create(std::move(t.add(c.type, c.value)), c.expected);
        if (c.expected != CKR_OK) {
            EXPECT_EQ(token.device().transfer_count(), transfers) << "nothing reaches the token";
            continue;
        }
        // Accepted values read back exactly as supplied, and the key is then destroyed to keep the
        // count unchanged.
        EXPECT_EQ(read(key, c.type), c.value);
        ASSERT_EQ(p11->C_DestroyObject(session, key), CKR_OK);
    }
    EXPECT_EQ(find(attrs{}).size(), before);
}

// Marks the token cannot store are refused, never stored as false.
TEST_F(P11Attributes, ProtectiveMarksThatCannotBeStoredAreRefused) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const ec_key& ec = shared_ec("P-256");
    struct mark_case {
        const char* name;
        std::function<attrs()> make;
        CK_ATTRIBUTE_TYPE type;
    };
    const mark_case cases[] = {
        {"per-use PIN on an RSA key", [&] { return rsa_private_template(rsa); },
         CKA_ALWAYS_AUTHENTICATE},
        {"per-use PIN on an EC key", [&] { return ec_private_template(ec); },
         CKA_ALWAYS_AUTHENTICATE},
        {"wrap with trusted only", [&] { return rsa_private_template(rsa); },
         CKA_WRAP_WITH_TRUSTED},
    };
    const std::size_t before = find(attrs{}).size();
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.name);
        attrs refused = c.make();
        // Set to true, the mark is refused with CKR_ATTRIBUTE_VALUE_INVALID. The same template
        // with false is accepted and reads back false.
        create(std::move(refused.flag(c.type, true)), CKR_ATTRIBUTE_VALUE_INVALID);
        attrs accepted = c.make();
        const CK_OBJECT_HANDLE key = create(std::move(accepted.flag(c.type, false)));
        EXPECT_EQ(read(key, c.type), bytes{CK_FALSE});
        ASSERT_EQ(p11->C_DestroyObject(session, key), CKR_OK);
    }
    // A trusted certificate needs the security officer, then cannot be stored.
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    // CKA_TRUSTED needs the security officer, so the session logs out and back in as SO. Otherwise
    // the refusal below could be a login error rather than the storage refusal being tested.
    ASSERT_EQ(p11->C_Login(session, CKU_SO, utf8(so_pin), so_pin.size()), CKR_OK);
    attrs trusted;
    trusted.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    trusted.add(CKA_VALUE, {0x30, 0x00}).flag(CKA_TRUSTED, true);
    create(trusted, CKR_ATTRIBUTE_VALUE_INVALID);
    attrs trusted_key = rsa_public_template(rsa);
    // Trusted is also refused on a public key, after which the session goes back to the normal
    // login before the final count.
    create(std::move(trusted_key.flag(CKA_TRUSTED, true)), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    login();
    EXPECT_EQ(find(attrs{}).size(), before);
}

TEST_F(P11Attributes, UnextractableKeysKeepTheirSecretParts) {
    const rsa_key& rsa = shared_rsa(1024);
    const ec_key& ec = shared_ec("P-256");
    attrs rsa_t = rsa_private_template(rsa.parts);
    const CK_OBJECT_HANDLE rsa_private =
        create(std::move(rsa_t.flag(CKA_EXTRACTABLE, false).text(CKA_LABEL, "rsa")));
    // Private keys are unextractable unless the template says otherwise.
    const CK_OBJECT_HANDLE ec_private = create(ec_private_template(ec));
    // Only CKA_EXTRACTABLE true leaves the parts readable.
    attrs open_t = rsa_private_template(rsa.parts);
    const CK_OBJECT_HANDLE open_key = create(std::move(open_t.flag(CKA_EXTRACTABLE, true)));

    // CKA_EXTRACTABLE says whether the secret parts can be read back.
    EXPECT_EQ(read(rsa_private, CKA_EXTRACTABLE), bytes{CK_FALSE});
    EXPECT_EQ(read(ec_private, CKA_EXTRACTABLE), bytes{CK_FALSE});
    EXPECT_EQ(read(open_key, CKA_EXTRACTABLE), bytes{CK_TRUE});

    const CK_ATTRIBUTE_TYPE rsa_secrets[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                             CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
    for (CK_ATTRIBUTE_TYPE type : rsa_secrets) {
        SCOPED_TRACE(type);
        std::uint8_t buffer[512];
        CK_ATTRIBUTE a{type, buffer, sizeof buffer};
        // Each secret part is refused with CKR_ATTRIBUTE_SENSITIVE and an unavailable length. This
        // holds both with a 512-byte buffer and for a NULL length query, while the extractable key
        // returns the same part.
        EXPECT_EQ(p11->C_GetAttributeValue(session, rsa_private, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, rsa_private, &query, 1),
                  CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(query.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        EXPECT_FALSE(read(open_key, type).empty());
    }
    // One sensitive entry does not stop the others from being filled.
    std::uint8_t modulus[128], prime[128];
    char label[8];
    CK_ATTRIBUTE mixed[] = {{CKA_LABEL, label, sizeof label},
                            {CKA_PRIME_1, prime, sizeof prime},
                            {CKA_MODULUS, modulus, sizeof modulus}};
    // The call as a whole reports CKR_ATTRIBUTE_SENSITIVE, yet the label and modulus are filled
    // and only the prime is marked unavailable.
    EXPECT_EQ(p11->C_GetAttributeValue(session, rsa_private, mixed, 3), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(std::string(label, mixed[0].ulValueLen), "rsa");
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(bytes(modulus, modulus + mixed[2].ulValueLen), rsa.parts.n);
    EXPECT_EQ(read(rsa_private, CKA_SENSITIVE), bytes{CK_TRUE});

    // The EC private value is refused the same way, while the public CKA_EC_PARAMS stays readable.
    std::uint8_t value[66];
    CK_ATTRIBUTE ec_value{CKA_VALUE, value, sizeof value};
    EXPECT_EQ(p11->C_GetAttributeValue(session, ec_private, &ec_value, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(ec_value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(read(ec_private, CKA_EC_PARAMS), ec.params);

    // A search on a secret part finds nothing and reports no error.
    EXPECT_TRUE(find(attrs{}.ulong(CKA_CLASS, CKO_PRIVATE_KEY).add(CKA_VALUE, ec.value)).empty());
    EXPECT_EQ(find(attrs{}.add(CKA_PRIVATE_EXPONENT, rsa.parts.d)),
              std::vector<CK_OBJECT_HANDLE>{open_key});

    // Hidden is not unusable: the key still signs.
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    // The 4 bytes of "data" leave out the string's terminating zero. The 128-byte buffer fits a
    // 1024-bit RSA signature.
    std::uint8_t data[] = "data", signature[128];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, rsa_private), CKR_OK);
    EXPECT_EQ(p11->C_Sign(session, data, 4, signature, &length), CKR_OK);
}

}  // namespace
}  // namespace kr::p11_it
