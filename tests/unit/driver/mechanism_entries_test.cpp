/*
 * Checks the mechanism entries, which answer from a fixed table of 21 mechanisms without sending
 * anything to the token. Each entry first requires a link and then valid pointers. The list entry
 * also needs room for the whole table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "driver/mechanism_entries.h"
#include "token/token_link.h"

namespace kr {
namespace {

class MechanismEntries : public ::testing::Test {
protected:
    token_link link;  // used only for its presence: nothing is sent
};

TEST_F(MechanismEntries, CountIsTheTableSize) {
    CK_ULONG n = 0;
    EXPECT_EQ(driver_mechanism_count(&link, &n), CKR_OK);
    EXPECT_EQ(n, 21u);
    EXPECT_EQ(driver_mechanism_count(&link, nullptr), CKR_ARGUMENTS_BAD);
    // The sequence counter is still zero, so no command went out.
    EXPECT_EQ(link.sequence, 0u);
}

TEST_F(MechanismEntries, ListNeedsRoomForEveryMechanism) {
    // Capacities 0 and 20 are both short of 21. The call fails without writing and leaves the
    // count as given rather than reporting the size needed.
    for (CK_ULONG capacity : {0ul, 20ul}) {
        std::vector<CK_MECHANISM_TYPE> list(21, 0);
        CK_ULONG n = capacity;
        EXPECT_EQ(driver_get_mechanism_list(&link, list.data(), &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, capacity);
        EXPECT_EQ(list[0], 0u);
    }
    // One spare slot holding 0xFFFF shows nothing is written past the 21 entries.
    std::vector<CK_MECHANISM_TYPE> list(22, 0xFFFF);
    CK_ULONG n = 22;
    ASSERT_EQ(driver_get_mechanism_list(&link, list.data(), &n), CKR_OK);
    EXPECT_EQ(n, 21u);
    // The table runs from CKM_SHA_1 first to CKM_ECDSA_SHA512 last.
    EXPECT_EQ(list.front(), CKM_SHA_1);
    EXPECT_EQ(list[20], CKM_ECDSA_SHA512);
    EXPECT_EQ(list[21], 0xFFFFu);
    EXPECT_EQ(driver_get_mechanism_list(&link, list.data(), nullptr), CKR_ARGUMENTS_BAD);
    n = 21;
    EXPECT_EQ(driver_get_mechanism_list(&link, nullptr, &n), CKR_ARGUMENTS_BAD);
}

TEST_F(MechanismEntries, InfoFromTheTable) {
    struct {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_MECHANISM_INFO info;
    } cases[] = {
        {CKM_RSA_PKCS_OAEP, CKR_OK, {1024, 4096, 0x301}},
        {CKM_SHA256, CKR_OK, {0, 0, 0x400}},
        {CKM_RSA_X_509, CKR_OK, {1024, 4096, 0x2B01}},
        {CKM_ECDSA, CKR_OK, {192, 521, 0x2801}},
        {CKM_ECDSA_SHA224, CKR_MECHANISM_INVALID, {7, 7, 7}},
        {CKM_SHA224, CKR_MECHANISM_INVALID, {7, 7, 7}},
    };
    for (const auto& c : cases) {
        // Prefilled with 7s so a refused mechanism can be seen to leave info untouched.
        CK_MECHANISM_INFO info{7, 7, 7};
        EXPECT_EQ(driver_get_mechanism_info(&link, c.type, &info), c.rv) << std::hex << c.type;
        EXPECT_EQ(info.ulMinKeySize, c.info.ulMinKeySize);
        EXPECT_EQ(info.ulMaxKeySize, c.info.ulMaxKeySize);
        EXPECT_EQ(info.flags, c.info.flags);
    }
    EXPECT_EQ(driver_get_mechanism_info(&link, CKM_SHA256, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(MechanismEntries, NoLinkComesFirst) {
    // With no link every entry answers token not present, even with null outputs, so the link
    // check comes first.
    EXPECT_EQ(driver_mechanism_count(nullptr, nullptr), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_get_mechanism_list(nullptr, nullptr, nullptr), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(driver_get_mechanism_info(nullptr, CKM_SHA256, nullptr), CKR_TOKEN_NOT_PRESENT);
}

}  // namespace
}  // namespace kr
