// CKA_ALLOWED_MECHANISMS of a key lists exactly the mechanisms that some
// operation start accepts for that key: for every key kind and every
// combination of usage bits, each listed mechanism starts an operation and
// each unlisted one (of the module's mechanisms, and a few it does not have)
// is refused by all four starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "context_harness.h"
#include "driver/attribute_getters.h"
#include "mechanisms/mechanism_table.h"

namespace kr {
namespace {

using namespace test;

// One key shape under test: the record kind and key type given to the attribute getter, with
// key_type also choosing whether the fake token gets an RSA or an EC key.
struct key_kind {
    const char* name;
    std::uint8_t record_kind;  // 2 public, 3 private
    std::uint8_t key_type;     // 1 RSA, 2 EC
};

// Four kinds, RSA and EC each as public and private; the main test pairs every kind with all 16
// usage combinations.
constexpr key_kind key_kinds[] = {
    {"RSA public", object_kind::public_key, token_key_type::rsa},
    {"RSA private", object_kind::private_key, token_key_type::rsa},
    {"EC public", object_kind::public_key, token_key_type::ec},
    {"EC private", object_kind::private_key, token_key_type::ec},
};

// Bit i of a combination number selects usage_bits[i]; for example, combination 5 (binary 0101)
// gives sign | encrypt.
constexpr record_flags usage_bits[] = {record_flag::sign, record_flag::verify,
                                       record_flag::encrypt, record_flag::decrypt};

// Reads CKA_ALLOWED_MECHANISMS in two calls: the first, with a null buffer, learns the byte
// length, and the second fills a vector of length / sizeof(CK_MECHANISM_TYPE) entries. The record
// carries only the kind, the flags and a key-type item, so the list depends on these alone. EXPECT
// rather than ASSERT lets the caller go on with whatever was read.
std::vector<CK_MECHANISM_TYPE> listed_for(const key_kind& kind, record_flags flags) {
    const object_record record{kind.record_kind, flags, {{item_tag::key_type, false, {kind.key_type}}}};
    const attribute_getter getter = choose_attribute_getter(record);
    CK_ATTRIBUTE query{CKA_ALLOWED_MECHANISMS, nullptr, 0};
    EXPECT_EQ(getter(record, &query), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(query.ulValueLen / sizeof(CK_MECHANISM_TYPE));
    CK_ATTRIBUTE read{CKA_ALLOWED_MECHANISMS, list.data(), query.ulValueLen};
    EXPECT_EQ(getter(record, &read), CKR_OK);
    return list;
}

// Returns the hash that a hash-specific PSS mechanism demands. Every other type, plain
// CKM_RSA_PKCS_PSS included, gets SHA-256, which plain PSS accepts.
CK_MECHANISM_TYPE pss_hash_of(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_SHA1_RSA_PKCS_PSS: return CKM_SHA_1;
        case CKM_SHA384_RSA_PKCS_PSS: return CKM_SHA384;
        case CKM_SHA512_RSA_PKCS_PSS: return CKM_SHA512;
        default: return CKM_SHA256;
    }
}

// Starts the operation with valid parameters, so that only the mechanism
// and the key decide.
CK_RV try_start(fake_token& token, init_entry entry, CK_MECHANISM_TYPE type) {
    // The OAEP and PSS parameters are valid for the 1024-bit key used here. Any other mechanism
    // gets a null parameter of length 0.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_PSS_PARAMS pss{pss_hash_of(type), CKG_MGF1_SHA256, 20};
    void* parameter = nullptr;
    CK_ULONG length = 0;
    if (type == CKM_RSA_PKCS_OAEP) {
        parameter = &oaep;
        length = sizeof oaep;
    } else if (type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS ||
               type == CKM_SHA256_RSA_PKCS_PSS || type == CKM_SHA384_RSA_PKCS_PSS ||
               type == CKM_SHA512_RSA_PKCS_PSS) {
        parameter = &pss;
        length = sizeof pss;
    }
    CK_RV rv = CKR_OK;
    // Handle 1 is the key added at slot 0. The returned record_ptr is a temporary, destroyed at
    // the end of the statement, so no try leaves an operation open.
    start(token, entry, type, 1, &rv, parameter, length);
    return rv;
}

// The candidates are every table row plus five types outside the table. A mechanism counts as
// accepted when any of the four starts returns CKR_OK against a fresh token holding a matching
// key.
TEST(AllowedMechanismsMatchInit, EveryKeyKindAndUsageCombination) {
    std::vector<CK_MECHANISM_TYPE> candidates;
    for (const mechanism_row& row : mechanism_table) candidates.push_back(row.type);
    // Mechanisms the module does not have are never listed nor accepted.
    candidates.insert(candidates.end(), {CKM_ECDSA_SHA224, CKM_SHA224_RSA_PKCS, CKM_RSA_9796,
                                         CKM_MD5_RSA_PKCS, CKM_AES_ECB});
    const init_entry starts[] = {driver_encrypt_init, driver_decrypt_init, driver_sign_init,
                                 driver_verify_init};

    for (const key_kind& kind : key_kinds) {
        // 16 is 2^4, every subset of the four usage bits, including the empty one.
        for (unsigned combination = 0; combination < 16; ++combination) {
            record_flags flags = 0;
            for (unsigned bit = 0; bit < 4; ++bit)
                if (combination & (1u << bit)) flags = static_cast<record_flags>(flags | usage_bits[bit]);
            SCOPED_TRACE(std::string(kind.name) + " with record flags 0x" +
                         std::to_string(flags));

            // A new token for each case, so keys and recorded requests never carry over from one
            // case to the next.
            fake_token token;
            if (kind.key_type == token_key_type::rsa)
                token.add_rsa_key(0, rsa_key_of_bits(1024), flags);
            else
                token.add_ec_key(0, 64, flags);

            const std::vector<CK_MECHANISM_TYPE> listed = listed_for(kind, flags);
            // A sorted copy lets adjacent_find spot duplicates, while the unsorted list stays
            // available for the membership test.
            std::vector<CK_MECHANISM_TYPE> unique = listed;
            std::sort(unique.begin(), unique.end());
            EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end())
                << "a mechanism listed twice";

            for (const CK_MECHANISM_TYPE type : candidates) {
                bool accepted = false;
                // There is no early exit: all four starts are tried even after one has succeeded.
                for (const init_entry entry : starts)
                    if (try_start(token, entry, type) == CKR_OK) accepted = true;
                const bool is_listed = std::find(listed.begin(), listed.end(), type) != listed.end();
                // Fails in both directions: a listed mechanism that no start takes, or a taken one
                // that is not listed.
                EXPECT_EQ(accepted, is_listed) << "mechanism 0x" << std::hex << type;
            }
        }
    }
}

// The case that went wrong: verification without encryption takes PSS.
TEST(AllowedMechanismsMatchInit, VerifyOnlyRsaKeyListsAndStartsPss) {
    // A verify-only RSA public key (key_kinds[0]). All five PSS variants must be both listed and
    // accepted by verify, while OAEP must stay unlisted because no encrypt or decrypt bit is set.
    fake_token token;
    token.add_rsa_key(0, rsa_key_of_bits(1024), record_flag::verify);
    const std::vector<CK_MECHANISM_TYPE> listed =
        listed_for(key_kinds[0], record_flag::verify);
    for (const CK_MECHANISM_TYPE type :
         {CKM_RSA_PKCS_PSS, CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
          CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS}) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), type), listed.end()) << type;
        EXPECT_EQ(try_start(token, driver_verify_init, type), CKR_OK) << type;
    }
    EXPECT_EQ(std::find(listed.begin(), listed.end(), CKM_RSA_PKCS_OAEP), listed.end());
}

}  // namespace
}  // namespace kr
