/*
 * Integration tests for the driver's object entries on a logged-in emulated token: creating
 * certificates and keys from templates, reading attributes back, changing them, destroying them
 * and listing objects. The ObjectEntries fixture logs in as the user in SetUp and keeps the label,
 * DER value, modulus and key-part bytes as members, because the templates only hold views of them.
 * The tests check both what comes back and what is refused, and after a refused change they read
 * the stored value again to see that it did not move.
 */
#include <algorithm>
#include <cstring>

#include "driver/object_create_entries.h"
#include "driver/object_read_entries.h"
#include "driver/set_attribute_entry.h"
#include "emulated_token.h"

namespace kr::driver_it {
namespace {

// The handle that a listing with argument 1 puts last and a listing with 0 leaves out.
constexpr CK_OBJECT_HANDLE feature_handle = 0x80000000UL;

bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }

// CK_ULONG attributes come back at native width and byte order, so expected values are built the
// same way.
bytes ulong_bytes(CK_ULONG v) {
    bytes out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

class ObjectEntries : public EmulatedToken {
protected:
    void SetUp() override {
        EmulatedToken::SetUp();
        login_user();
    }

    CK_OBJECT_HANDLE create_certificate(const char* label) {
        // Stored in the fixture so the view in the template stays valid through the create call.
        label_ = text(label);
        certificate_template t{};
        t.label = view_of(label_);
        t.cert_value = view_of(der_);
        t.flags = object_flag::token | object_flag::modifiable | object_flag::destroyable;
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(driver_create_certificate(link, &t, &handle), CKR_OK);
        return handle;
    }

    CK_OBJECT_HANDLE create_rsa_private(object_flags flags) {
        modulus_.assign(129, 0xC5);
        modulus_[0] = 0;  // a sign byte in front of 1024 bits
        part_ = {0x01, 0x02, 0x03};
        const byte_view m = view_of(modulus_), p = view_of(part_);
        // The three leading members stay default; the modulus is followed by seven copies of the
        // same three-byte part, so CKA_PRIME_1 reads back as part_.
        rsa_private_key_template t{{}, {}, {}, m, p, p, p, p, p, p, p, flags};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(driver_create_rsa_private_key(link, &t, &handle), CKR_OK);
        return handle;
    }

    bytes der_ = {0x30, 0x03, 0x02, 0x01, 0x05};
    bytes label_, modulus_, part_;
};

TEST_F(ObjectEntries, CertificateRoundTrip) {
    const CK_OBJECT_HANDLE cert = create_certificate("my cert");
    bytes value;
    ASSERT_EQ(read(cert, CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, der_);
    ASSERT_EQ(read(cert, CKA_LABEL, value), CKR_OK);
    EXPECT_EQ(value, text("my cert"));
    ASSERT_EQ(read(cert, CKA_CLASS, value), CKR_OK);
    // The class is compared as a native CK_ULONG.
    EXPECT_EQ(value, ulong_bytes(CKO_CERTIFICATE));
    ASSERT_EQ(read(cert, CKA_TOKEN, value), CKR_OK);
    EXPECT_EQ(value, bytes{CK_TRUE});
    // An attribute the template never set reads back empty rather than failing.
    ASSERT_EQ(read(cert, CKA_ISSUER, value), CKR_OK);
    EXPECT_TRUE(value.empty());

    unsigned long long flags = 0;
    ASSERT_EQ(driver_get_object_flags(link, cert, &flags), CKR_OK);
    EXPECT_EQ(flags, object_flag::token | object_flag::modifiable | object_flag::destroyable);

    std::vector<CK_OBJECT_HANDLE> listed;
    // Argument 0 leaves out the hardware feature object, as TheHardwareFeatureObject checks.
    ASSERT_EQ(driver_list_objects(link, &listed, 0), CKR_OK);
    EXPECT_NE(std::find(listed.begin(), listed.end(), cert), listed.end());

    ASSERT_EQ(driver_destroy_object(link, cert), CKR_OK);
    // Once destroyed, both reading and destroying again report the handle as invalid.
    EXPECT_EQ(read(cert, CKA_LABEL, value), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(driver_destroy_object(link, cert), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectEntries, ModifyChangesWhatMayChangeAndNothingElse) {
    const CK_OBJECT_HANDLE cert = create_certificate("before");
    const bytes renamed = text("after"), der = {0x30, 0x00};
    // Both changes in one call; 5 is the length of "after".
    CK_ATTRIBUTE change[] = {{CKA_LABEL, const_cast<std::uint8_t*>(renamed.data()), 5},
                             {CKA_VALUE, const_cast<std::uint8_t*>(der.data()), 2}};
    ASSERT_EQ(driver_set_attribute_value(link, cert, change, 2), CKR_OK);
    bytes value;
    ASSERT_EQ(read(cert, CKA_LABEL, value), CKR_OK);
    EXPECT_EQ(value, renamed);
    ASSERT_EQ(read(cert, CKA_VALUE, value), CKR_OK);
    EXPECT_EQ(value, der);

    CK_ULONG type = CKC_X_509;
    // A label change paired with a certificate type change is refused as a whole, so the label
    // stays "after".
    CK_ATTRIBUTE refused[] = {{CKA_LABEL, const_cast<std::uint8_t*>(der_.data()), 1},
                              {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    EXPECT_EQ(driver_set_attribute_value(link, cert, refused, 2), CKR_ACTION_PROHIBITED);
    CK_BBOOL yes = CK_TRUE;
    // CKA_SENSITIVE does not belong to a certificate, so it counts as an unknown type rather than
    // a prohibited change.
    CK_ATTRIBUTE unknown{CKA_SENSITIVE, &yes, 1};
    EXPECT_EQ(driver_set_attribute_value(link, cert, &unknown, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    ASSERT_EQ(read(cert, CKA_LABEL, value), CKR_OK);
    EXPECT_EQ(value, renamed);  // nothing of the refused templates was sent
}

TEST_F(ObjectEntries, UnextractablePrivateKeysKeepTheirSecrets) {
    // Without extractable the primes are sensitive, while the public modulus still reads back.
    const CK_OBJECT_HANDLE locked = create_rsa_private(object_flag::token | object_flag::private_ |
                                                       object_flag::sign | object_flag::modifiable);
    bytes value;
    EXPECT_EQ(read(locked, CKA_PRIME_1, value), CKR_ATTRIBUTE_SENSITIVE);
    ASSERT_EQ(read(locked, CKA_SENSITIVE, value), CKR_OK);
    EXPECT_EQ(value, bytes{CK_TRUE});
    ASSERT_EQ(read(locked, CKA_MODULUS, value), CKR_OK);
    EXPECT_EQ(value, modulus_);

    const CK_OBJECT_HANDLE open =
        create_rsa_private(object_flag::token | object_flag::private_ | object_flag::sign |
                           object_flag::extractable | object_flag::modifiable);
    ASSERT_EQ(read(open, CKA_PRIME_1, value), CKR_OK);
    EXPECT_EQ(value, part_);

    // Sensitivity only grows; usage only shrinks; key material is read-only.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE more_sensitive{CKA_SENSITIVE, &yes, 1};
    // Making an extractable key sensitive then hides its primes as well.
    ASSERT_EQ(driver_set_attribute_value(link, open, &more_sensitive, 1), CKR_OK);
    EXPECT_EQ(read(open, CKA_PRIME_1, value), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE less_sensitive{CKA_SENSITIVE, &no, 1};
    EXPECT_EQ(driver_set_attribute_value(link, open, &less_sensitive, 1), CKR_ACTION_PROHIBITED);
    CK_ATTRIBUTE stop_signing{CKA_SIGN, &no, 1};
    ASSERT_EQ(driver_set_attribute_value(link, open, &stop_signing, 1), CKR_OK);
    ASSERT_EQ(read(open, CKA_SIGN, value), CKR_OK);
    EXPECT_EQ(value, bytes{CK_FALSE});
    // part_ stays alive in the fixture while the driver reads through this pointer.
    CK_ATTRIBUTE new_modulus{CKA_MODULUS, part_.data(), part_.size()};
    EXPECT_EQ(driver_set_attribute_value(link, open, &new_modulus, 1), CKR_ATTRIBUTE_READ_ONLY);
    ASSERT_EQ(read(open, CKA_MODULUS, value), CKR_OK);
    EXPECT_EQ(value, modulus_);
}

TEST_F(ObjectEntries, RsaPublicKeyDerivedAttributes) {
    // 256 bytes give CKA_MODULUS_BITS 2048, that is 256 × 8.
    bytes modulus(256, 0x9B);
    const bytes exponent = {1, 0, 1};
    rsa_public_key_template t{{},
                              {},
                              {},
                              view_of(modulus),
                              view_of(exponent),
                              object_flag::token | object_flag::verify | object_flag::encrypt};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(driver_create_rsa_public_key(link, &t, &key), CKR_OK);
    bytes value;
    ASSERT_EQ(read(key, CKA_MODULUS_BITS, value), CKR_OK);
    EXPECT_EQ(value, ulong_bytes(2048));
    ASSERT_EQ(read(key, CKA_ALLOWED_MECHANISMS, value), CKR_OK);
    // The allowed mechanisms come back as 12 CK_MECHANISM_TYPE entries.
    EXPECT_EQ(value.size(), 12 * sizeof(CK_MECHANISM_TYPE));
    ASSERT_EQ(read(key, CKA_KEY_TYPE, value), CKR_OK);
    EXPECT_EQ(value, ulong_bytes(CKK_RSA));

    // 127 bytes, 1016 bits, is rejected as an invalid value and no key is created.
    bytes too_short(127, 0x9B);
    rsa_public_key_template small{
        {}, {}, {}, view_of(too_short), view_of(exponent), object_flag::token};
    EXPECT_EQ(driver_create_rsa_public_key(link, &small, &key), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ObjectEntries, EcPointComesBackAsItWasGiven) {
    const bytes params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // Resized to 67 bytes; the point must come back byte for byte as it was given.
    bytes point = {0x04, 0x41, 0x04};
    point.resize(67, 0x6D);
    ec_public_key_template t{
        {}, {}, {}, view_of(params), view_of(point), object_flag::token | object_flag::verify};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(driver_create_ec_public_key(link, &t, &key), CKR_OK);
    bytes value;
    ASSERT_EQ(read(key, CKA_EC_POINT, value), CKR_OK);
    EXPECT_EQ(value, point);
    ASSERT_EQ(read(key, CKA_EC_PARAMS, value), CKR_OK);
    EXPECT_EQ(value, params);

    bytes trailing = point;
    // One extra trailing byte makes the point invalid as a public key.
    trailing.push_back(0);
    ec_public_key_template bad{{}, {}, {}, view_of(params), view_of(trailing), object_flag::token};
    EXPECT_EQ(driver_create_ec_public_key(link, &bad, &key), CKR_PUBLIC_KEY_INVALID);
}

TEST_F(ObjectEntries, TheHardwareFeatureObject) {
    std::vector<CK_OBJECT_HANDLE> listed;
    // With argument 1 the listing includes the feature object, and it comes last.
    ASSERT_EQ(driver_list_objects(link, &listed, 1), CKR_OK);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back(), feature_handle);
    ASSERT_EQ(driver_list_objects(link, &listed, 0), CKR_OK);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), feature_handle), listed.end());

    bytes value;
    ASSERT_EQ(read(feature_handle, CKA_VALUE, value), CKR_OK);
    // Only the last 8 of the 24 bytes are fixed by this test.
    ASSERT_EQ(value.size(), 24u);
    EXPECT_EQ(bytes(value.begin() + 16, value.end()), (bytes{1, 0, 0, 0, 3, 0, 0, 0}));
    ASSERT_EQ(read(feature_handle, CKA_CLASS, value), CKR_OK);
    EXPECT_EQ(value, ulong_bytes(CKO_HW_FEATURE));
    // The feature object has no label attribute at all.
    EXPECT_EQ(read(feature_handle, CKA_LABEL, value), CKR_ATTRIBUTE_TYPE_INVALID);
    // Setting attributes on the feature object fails even with an empty template.
    EXPECT_EQ(driver_set_attribute_value(link, feature_handle, nullptr, 0), CKR_FUNCTION_FAILED);
}

}  // namespace
}  // namespace kr::driver_it
