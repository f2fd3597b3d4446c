// Objects through the PKCS#11 function list: create, read, search, modify
// and destroy for every class the module stores, on an emulated token.
#include <algorithm>
#include <functional>
#include <set>

#include "p11_harness.h"

namespace kr::p11_it {
namespace {

// Made-up DER; the module and the token store certificate bytes unexamined.
const bytes certificate_der = {0x30, 0x82, 0x01, 0x0A, 0x30, 0x81,
                               0xF2, 0xA0, 0x03, 0x02, 0x01, 0x02};

// One class under test: make builds its creation template, and stored lists the attribute values
// that must read back byte for byte.
struct class_case {
    const char* name;
    CK_OBJECT_CLASS object_class;
    std::function<attrs()> make;
    // Attributes that must read back exactly as given.
    std::function<std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>()> stored;
};

// Every call of make and stored goes through shared_rsa(1024) and shared_ec("P-384"), so all cases
// and repeated calls see the same two keys.
std::vector<class_case> class_cases() {
    const auto rsa = []() -> const rsa_parts& { return shared_rsa(1024).parts; };
    const auto ec = []() -> const ec_key& { return shared_ec("P-384"); };
    return {
        {"certificate", CKO_CERTIFICATE,
         [] {
             attrs t;
             t.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
             t.add(CKA_VALUE, certificate_der)
                 .text(CKA_SUBJECT, "subject")
                 .text(CKA_ISSUER, "issuer");
             t.add(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x07});
             return t;
         },
         [] {
             return std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>{
                 {CKA_VALUE, certificate_der},
                 {CKA_SUBJECT, bytes_of("subject")},
                 {CKA_ISSUER, bytes_of("issuer")},
                 {CKA_SERIAL_NUMBER, {0x02, 0x01, 0x07}}};
         }},
        {"RSA public key", CKO_PUBLIC_KEY, [=] { return rsa_public_template(rsa()); },
         [=] {
             return std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>{
                 {CKA_MODULUS, rsa().n}, {CKA_PUBLIC_EXPONENT, rsa().e}};
         }},
        // Private keys made extractable, so that their parts read back.
        {"RSA private key", CKO_PRIVATE_KEY,
         [=] { return std::move(rsa_private_template(rsa()).flag(CKA_EXTRACTABLE, true)); },
         [=] {
             return std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>{
                 {CKA_MODULUS, rsa().n},          {CKA_PUBLIC_EXPONENT, rsa().e},
                 {CKA_PRIVATE_EXPONENT, rsa().d}, {CKA_PRIME_1, rsa().p},
                 {CKA_PRIME_2, rsa().q},          {CKA_COEFFICIENT, rsa().qinv}};
         }},
        {"EC public key", CKO_PUBLIC_KEY, [=] { return ec_public_template(ec()); },
         [=] {
             // The expected CKA_EC_POINT is the DER OCTET STRING the template sent, not the bare
             // point.
             return std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>{
                 {CKA_EC_PARAMS, ec().params}, {CKA_EC_POINT, der_octet_string(ec().point)}};
         }},
        {"EC private key", CKO_PRIVATE_KEY,
         [=] { return std::move(ec_private_template(ec()).flag(CKA_EXTRACTABLE, true)); },
         [=] {
             // The scalar is expected at field size, because generate_ec left-pads it to half the
             // point length.
             return std::vector<std::pair<CK_ATTRIBUTE_TYPE, bytes>>{{CKA_EC_PARAMS, ec().params},
                                                                     {CKA_VALUE, ec().value}};
         }},
    };
}

class P11Objects : public ModuleTest {};

// One object per class goes through its whole life; each case is destroyed before the next starts,
// so later searches cannot see it.
TEST_F(P11Objects, EachClassIsCreatedReadFoundModifiedAndDestroyed) {
    std::uint8_t next_id = 0x40;
    for (const class_case& c : class_cases()) {
        SCOPED_TRACE(c.name);
        // A one-byte id per case, e.g. 0x40 for the certificate and 0x41 for the RSA public key.
        const bytes id{next_id++};
        attrs t = c.make();
        t.text(CKA_LABEL, std::string("first ") + c.name).add(CKA_ID, id);
        const CK_OBJECT_HANDLE object = create(std::move(t));
        ASSERT_NE(object, 0u);

        EXPECT_EQ(read_ulong(object, CKA_CLASS), c.object_class);
        EXPECT_EQ(read(object, CKA_LABEL), bytes_of(std::string("first ") + c.name));
        EXPECT_EQ(read(object, CKA_ID), id);
        for (const auto& [type, value] : c.stored())
            EXPECT_EQ(read(object, type), value) << "attribute 0x" << std::hex << type;

        // Class plus id must match this one object only.
        EXPECT_EQ(find(attrs{}.ulong(CKA_CLASS, c.object_class).add(CKA_ID, id)),
                  std::vector<CK_OBJECT_HANDLE>{object});

        // Label and id are replaced in place and read back.
        const bytes new_id{0x7F, next_id};
        // new_id has two bytes, so it differs from every one-byte id; next_id has already
        // advanced, giving 7F 41 for the first case.
        attrs change;
        change.text(CKA_LABEL, "renamed").add(CKA_ID, new_id);
        EXPECT_EQ(p11->C_SetAttributeValue(session, object, change.data(), change.size()), CKR_OK);
        EXPECT_EQ(read(object, CKA_LABEL), bytes_of("renamed"));
        EXPECT_EQ(read(object, CKA_ID), new_id);
        // The search must use the current id, not the one given at creation.
        EXPECT_TRUE(find(attrs{}.add(CKA_ID, id)).empty());
        EXPECT_EQ(find(attrs{}.add(CKA_ID, new_id)), std::vector<CK_OBJECT_HANDLE>{object});
        // An empty label is a label of length 0, not a missing one.
        attrs empty_label;
        // add turns an empty value into pValue nullptr with length 0.
        empty_label.add(CKA_LABEL, {});
        EXPECT_EQ(p11->C_SetAttributeValue(session, object, empty_label.data(), empty_label.size()),
                  CKR_OK);
        EXPECT_TRUE(read(object, CKA_LABEL).empty());

        EXPECT_EQ(p11->C_DestroyObject(session, object), CKR_OK);
        EXPECT_TRUE(find(attrs{}.add(CKA_ID, new_id)).empty());
        // A raw call is used because read_ulong expects CKR_OK and this one must fail.
        CK_ULONG cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(p11->C_DestroyObject(session, object), CKR_OBJECT_HANDLE_INVALID);
    }
}

// A stored modulus keeps its leading zero bytes, but its size counts from the first nonzero byte.
// Zero bytes before a full modulus are accepted; a short, oversized or all-zero one is refused.
TEST_F(P11Objects, ModulusLengthCountsSignificantBytes) {
    const rsa_key& key = shared_rsa(1024);
    struct modulus_case {
        const char* name;
        bytes modulus;
        CK_RV expected;
    };
    bytes leading_zero = key.parts.n;
    leading_zero.insert(leading_zero.begin(), 0x00);
    bytes two_zeros = shared_rsa(2048).parts.n;
    two_zeros.insert(two_zeros.begin(), 2, 0x00);
    bytes short_one(key.parts.n.begin() + 1, key.parts.n.end());  // 127 bytes
    // With the zero in front the value is 128 bytes long, the length of a 1024-bit modulus, though
    // only 127 bytes are significant.
    short_one.insert(short_one.begin(), 0x00);
    const modulus_case cases[] = {
        {"sign byte before 1024 bits", leading_zero, CKR_OK},
        {"two zero bytes before 2048 bits", two_zeros, CKR_OK},
        {"1016 significant bits behind a zero", short_one, CKR_ATTRIBUTE_VALUE_INVALID},
        {"513 bytes", bytes(513, 0xC5), CKR_ATTRIBUTE_VALUE_INVALID},
        {"only zero bytes", bytes(256, 0x00), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const modulus_case& c : cases) {
        SCOPED_TRACE(c.name);
        attrs t;
        t.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA);
        t.add(CKA_MODULUS, c.modulus).add(CKA_PUBLIC_EXPONENT, key.parts.e);
        // Refused templates leave no object, so there is nothing to read back.
        const CK_OBJECT_HANDLE object = create(std::move(t), c.expected);
        if (c.expected != CKR_OK) continue;
        EXPECT_EQ(read(object, CKA_MODULUS), c.modulus);  // stored with its zero bytes
        // Bits are counted past the zero prefix. 129 bytes with modulus[1] nonzero give (129-1)*8
        // = 1024; 258 bytes with modulus[1] zero give (258-2)*8 = 2048.
        EXPECT_EQ(read_ulong(object, CKA_MODULUS_BITS),
                  (c.modulus.size() - (c.modulus[1] ? 1 : 2)) * 8);
    }

    // A key pair whose modulus carries the sign byte works for signing and
    // verification, and its signature is the one OpenSSL makes.
    rsa_parts parts = key.parts;
    // Only n gains the zero byte, so the pair is the same key with a 129-byte modulus.
    parts.n = leading_zero;
    const key_pair pair = import(parts);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    bytes message = bytes_of("signed with a zero-prefixed modulus");
    // A 1024-bit key signs into 128 bytes; the zero prefix must not add to that.
    bytes signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.priv), CKR_OK);
    ASSERT_EQ(p11->C_Sign(session, message.data(), message.size(), signature.data(), &length),
              CKR_OK);
    ASSERT_EQ(length, 128u);
    ASSERT_EQ(p11->C_VerifyInit(session, &mechanism, pair.pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, message.data(), message.size(), signature.data(), length),
              CKR_OK);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // key.pkey was built from the unprefixed modulus, so a pass shows the module signed with the
    // same key.
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.pkey.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, signature.data(), length, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
}

// Five creations from one template must give five distinct handles, each in 1..0x10000.
TEST_F(P11Objects, NewObjectsGetTheirOwnHandles) {
    std::set<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < 5; ++i) {
        const CK_OBJECT_HANDLE h = create(rsa_public_template(shared_rsa(1024).parts));
        EXPECT_GE(h, 1u);
        EXPECT_LE(h, 0x10000u);
        handles.insert(h);
    }
    EXPECT_EQ(handles.size(), 5u);
    // A NULL handle pointer is refused, after every template check.
    attrs t = rsa_public_template(shared_rsa(1024).parts);
    EXPECT_EQ(p11->C_CreateObject(session, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    // An empty template matches every visible object, so a count of 5 shows the refused call
    // stored nothing.
    EXPECT_EQ(find(attrs{}).size(), 5u);
}

}  // namespace
}  // namespace kr::p11_it
