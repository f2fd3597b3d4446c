#pragma once
// A scripted stand-in for the token driver table: every entry records its
// call and returns the result scripted for it (CKR_OK by default). Tests
// remove entries from fake().table to see how the core answers their absence.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "common/driver_table.h"
#include "common/object_templates.h"

namespace kr::test {

struct fake_driver_state {
    driver_table table{};
    std::vector<std::string> calls;
    std::map<std::string, CK_RV> results;  // by entry name, e.g. "sign"
    std::function<void(const std::string&)> observer;  // sees every call as it happens

    bool initialize_result = true;
    CK_ULONG device_count = 1;
    std::set<CK_ULONG> failing_slot_info;
    // Bus identity of the device at each index; by default its index, so the
    // same devices stay attached. Empty optional: not known.
    std::map<CK_ULONG, std::optional<std::uint64_t>> identities;
    CK_FLAGS token_info_flags = 0;
    CK_ULONG mechanism_count = 3;
    // The logout reports nobody logged in afterwards, whatever it answers.
    bool logout_clears_login = false;

    int links_open = 0;
    int device_sessions_open = 0;
    int contexts_alive = 0;
    std::vector<token_link*> closed_links;

    // Objects for listing, attribute reads and flag reads.
    std::vector<CK_OBJECT_HANDLE> objects;
    bool hw_feature_present = false;
    std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, byte_buffer>> attributes;
    std::map<CK_OBJECT_HANDLE, unsigned long long> object_flags_of;
    int last_want_hw_feature = -1;
    // Attribute types whose length the fake reports as CK_UNAVAILABLE_INFORMATION with CKR_OK.
    std::set<CK_ATTRIBUTE_TYPE> unavailable_lengths;
    // Attribute types the fake leaves untouched with CKR_OK.
    std::set<CK_ATTRIBUTE_TYPE> passed_over;
    // Per object: the attribute read answers this instead.
    std::map<CK_OBJECT_HANDLE, CK_RV> read_results;

    // What the create entries were handed.
    std::optional<certificate_template> certificate;
    std::optional<rsa_public_key_template> rsa_public;
    std::optional<rsa_private_key_template> rsa_private;
    std::optional<ec_public_key_template> ec_public;
    std::optional<ec_private_key_template> ec_private;
    CK_OBJECT_HANDLE next_object = 5;
    // Every destroy call, answered or refused: the link and the handle.
    std::vector<std::pair<token_link*, CK_OBJECT_HANDLE>> destroyed;
};

fake_driver_state& fake();

// Back to a full table with default answers.
void reset_fake();

std::size_t calls_to(const std::string& entry);

// The identity hook over the scripted identities.
bool fake_device_identity(CK_ULONG device_index, std::uint64_t* identity);

// The link the fake hands out for a device.
token_link* fake_link(CK_ULONG device_index);

}  // namespace kr::test
