#pragma once
// The module as an application sees it (C_GetFunctionList and the three
// vendor exports) over an in-process emulated token, with the emulator at
// hand to set faults and to look at what reached the token.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/pkcs11_types.h"
#include "inprocess_token.h"
#include "pkcs11/vendor_functions.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace kr::pkcs11_it {

using bytes = std::vector<std::uint8_t>;

inline const std::string so_pin = "so-pin-1";
inline const std::string user_pin = "user-pin-1";
inline const std::string token_label = "token under test";

// Slot identifiers start at 12 with the list C_Initialize builds.
inline constexpr CK_SLOT_ID first_slot = 12;

inline kremu::token_options ready_token() {
    kremu::token_options options;
    options.profile = kremu::token_profile::ready(so_pin, user_pin, token_label);
    return options;
}

inline kremu::token_options factory_token() { return {}; }

inline CK_UTF8CHAR* utf8(const std::string& text) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data()));
}

inline std::string text(const CK_UTF8CHAR* field, std::size_t width) {
    return std::string(reinterpret_cast<const char*>(field), width);
}

inline std::string padded(const std::string& value, std::size_t width) {
    return value + std::string(width - value.size(), ' ');
}

// One initialised module over one emulated token. The token is attached
// before C_Initialize and detached after C_Finalize, as the fixture needs.
class module_on_token {
public:
    explicit module_on_token(const kremu::token_options& options = ready_token());
    // One slot per token, in this order.
    explicit module_on_token(const std::vector<kremu::token_options>& tokens);
    ~module_on_token();
    module_on_token(const module_on_token&) = delete;
    module_on_token& operator=(const module_on_token&) = delete;

    kremu::token_device& emu() { return token.device(); }
    // USB transfers the token has seen: unchanged means nothing was sent.
    std::uint64_t transfers() { return emu().transfer_count(); }
    std::size_t device_sessions() { return emu().state().sessions.size(); }

    CK_RV token_info(CK_TOKEN_INFO& info, CK_SLOT_ID slot = first_slot);
    CK_FLAGS token_flags(CK_SLOT_ID slot = first_slot);
    CK_FLAGS slot_flags(CK_SLOT_ID slot = first_slot);
    CK_RV open(CK_SESSION_HANDLE& session, bool read_write = true, CK_SLOT_ID slot = first_slot);
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin);
    CK_STATE session_state(CK_SESSION_HANDLE session);
    // The login of the token's one device session, as the token holds it;
    // nobody without exactly one.
    kremu::login_state token_login();
    // A small X.509 token certificate; private when asked. 0 when refused.
    CK_OBJECT_HANDLE create_certificate(CK_SESSION_HANDLE session, bool private_object = false);
    // Every object a search with an empty template finds.
    std::vector<CK_OBJECT_HANDLE> all_objects(CK_SESSION_HANDLE session);
    // The slots C_GetSlotList lists with a buffer (no rebuild).
    std::vector<CK_SLOT_ID> listed_slots(CK_BBOOL token_present);
    // The size query, which rebuilds the list when no session is open.
    CK_ULONG rebuild_slot_list();

    // Counts the replies to one command code from now on: a status fault
    // that never fires because its skip count is never used up.
    void count_replies(std::uint8_t command);
    std::uint32_t counted_replies();
    void answer_with_status(std::uint8_t command, std::uint32_t skip, kremu::device_status status);

    kremu::inprocess_token token;
    CK_FUNCTION_LIST_PTR p11 = nullptr;
    bool initialized = false;

private:
    std::size_t counter_rule_ = 0;
};

// A gtest fixture around module_on_token for a ready token; derived fixtures
// pass other options.
class token_test : public ::testing::Test {
protected:
    explicit token_test(const kremu::token_options& options = ready_token()) : module(options) {}

    void SetUp() override { ASSERT_TRUE(module.initialized); }

    CK_FUNCTION_LIST_PTR p11() { return module.p11; }
    kremu::token_device& emu() { return module.emu(); }

    module_on_token module;
};

}  // namespace kr::pkcs11_it
