// Slot identifiers while tokens come and go: a token that stays attached
// keeps its identifier across listings, a token new to the bus takes a fresh
// one, and every slot talks to its own token.
#include "module_on_token.h"

namespace kr::pkcs11_it {
namespace {

kremu::token_options labelled(const std::string& label) {
    kremu::token_options options;
    options.profile = kremu::token_profile::ready(so_pin, user_pin, label);
    return options;
}

kremu::token_options foreign_device() {
    kremu::token_options options = labelled("not one of ours");
    options.product_id = static_cast<std::uint16_t>(options.product_id + 1);
    return options;
}

class slot_identity_test : public ::testing::Test {
protected:
    // A device of another product sits between the two tokens on the bus.
    slot_identity_test() : module({labelled("first"), foreign_device(), labelled("second")}) {}
    void SetUp() override { ASSERT_TRUE(module.initialized); }

    std::string label_of(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        if (module.token_info(info, slot) != CKR_OK) return "<no token>";
        return text(info.label, sizeof info.label);
    }

    // A session on the slot: the device sessions it opens show where its
    // commands went.
    void expect_slot_talks_to(CK_SLOT_ID slot, std::size_t bus_index) {
        kremu::token_device& token = module.token.device(bus_index);
        const std::size_t before = token.state().sessions.size();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(module.open(session, true, slot), CKR_OK);
        EXPECT_EQ(token.state().sessions.size(), before + 1);
        EXPECT_EQ(module.login(session, CKU_USER, user_pin), CKR_OK);
        CK_BYTE random[16];
        EXPECT_EQ(module.p11->C_GenerateRandom(session, random, sizeof random), CKR_OK);
        EXPECT_EQ(module.p11->C_CloseSession(session), CKR_OK);
        EXPECT_EQ(token.state().sessions.size(), before);
    }

    module_on_token module;
};

TEST_F(slot_identity_test, listings_keep_the_identifiers_of_tokens_that_stay) {
    EXPECT_EQ(module.listed_slots(CK_FALSE), (std::vector<CK_SLOT_ID>{12, 13}));
    // The usual pattern of an application, twice, as two libraries in one
    // process would do it.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(module.rebuild_slot_list(), 2u);
        EXPECT_EQ(module.listed_slots(CK_FALSE), (std::vector<CK_SLOT_ID>{12, 13}));
    }
    EXPECT_EQ(label_of(12), padded("first", 32));
    EXPECT_EQ(label_of(13), padded("second", 32));
    EXPECT_EQ(module.slot_flags(12) & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
}

TEST_F(slot_identity_test, an_unplugged_token_gives_way_to_a_new_one_with_a_fresh_identifier) {
    ASSERT_EQ(label_of(12), padded("first", 32));
    ASSERT_EQ(label_of(13), padded("second", 32));
    EXPECT_EQ(module.rebuild_slot_list(), 2u);  // base 14

    module.token.unplug(0);
    const std::size_t third = module.token.plug_in(labelled("third"));
    // Base 16; the staying token moved to the front of the list.
    EXPECT_EQ(module.rebuild_slot_list(), 2u);
    EXPECT_EQ(module.listed_slots(CK_FALSE), (std::vector<CK_SLOT_ID>{13, 17}));
    CK_SLOT_INFO info{};
    EXPECT_EQ(module.p11->C_GetSlotInfo(12, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(label_of(13), padded("second", 32));
    EXPECT_EQ(label_of(17), padded("third", 32));
    expect_slot_talks_to(13, 2);
    expect_slot_talks_to(17, third);

    // The first token plugged in again is a new device to the list: it never
    // gets 12 back.
    module.token.shared(0)->plug_in();
    EXPECT_EQ(module.rebuild_slot_list(), 3u);  // base 18
    EXPECT_EQ(module.listed_slots(CK_FALSE), (std::vector<CK_SLOT_ID>{18, 13, 17}));
    EXPECT_EQ(module.p11->C_GetSlotInfo(12, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(label_of(18), padded("first", 32));
    expect_slot_talks_to(18, 0);
    expect_slot_talks_to(13, 2);
}

// A token pulled out while its slot holds it open: the slot keeps answering
// until the next listing, which drops it; nothing reaches the other token.
TEST_F(slot_identity_test, a_token_pulled_out_under_an_open_slot_fails_cleanly) {
    ASSERT_EQ(label_of(12), padded("first", 32));
    module.token.unplug(0);
    CK_SESSION_HANDLE session = 0;
    EXPECT_NE(module.open(session, true, 12), CKR_OK);
    EXPECT_EQ(module.rebuild_slot_list(), 1u);
    EXPECT_EQ(module.listed_slots(CK_FALSE), (std::vector<CK_SLOT_ID>{13}));
    expect_slot_talks_to(13, 2);
}

}  // namespace
}  // namespace kr::pkcs11_it
