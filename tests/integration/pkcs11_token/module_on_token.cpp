/*
 * Wraps one initialised PKCS#11 module around an in-process emulated token, so tests can drive the
 * module through its function list while rigging and reading the emulator. Construction builds the
 * token member first and only then calls C_GetFunctionList and C_Initialize. The destructor calls
 * C_Finalize only when initialisation succeeded, before the token member is destroyed. The
 * session, login and query helpers are thin calls that default to first_slot and report failures
 * as non-fatal gtest expectations. Reply counting and status answers edit the emulator's reply
 * fault rules: a never-firing counter goes at the front, and firing rules are appended behind it.
 */
#include "module_on_token.h"

#include <limits>

namespace kr::pkcs11_it {

namespace {
// Start value of a counter rule's skip. The count is how far skip has fallen from it, so about
// 2^32 replies can pass before the rule could fire.
constexpr std::uint32_t counter_start = std::numeric_limits<std::uint32_t>::max();
}

module_on_token::module_on_token(const kremu::token_options& options)
    : module_on_token(std::vector<kremu::token_options>{options}) {}

module_on_token::module_on_token(const std::vector<kremu::token_options>& tokens) : token(tokens) {
    // Without a function list, initialized stays false and the destructor does nothing; callers
    // check it before touching p11.
    if (C_GetFunctionList(&p11) != CKR_OK || p11 == nullptr) return;
    initialized = p11->C_Initialize(nullptr) == CKR_OK;
}

module_on_token::~module_on_token() {
    if (initialized) {
        // A failed C_Finalize is reported as a test failure while the token is still attached.
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    }
}

CK_RV module_on_token::token_info(CK_TOKEN_INFO& info, CK_SLOT_ID slot) {
    return p11->C_GetTokenInfo(slot, &info);
}

CK_FLAGS module_on_token::token_flags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(token_info(info, slot), CKR_OK);
    // On a failed call the expectation reports it, and the zero-initialised flags, 0, come back.
    return info.flags;
}

CK_FLAGS module_on_token::slot_flags(CK_SLOT_ID slot) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11->C_GetSlotInfo(slot, &info), CKR_OK);
    return info.flags;
}

CK_RV module_on_token::open(CK_SESSION_HANDLE& session, bool read_write, CK_SLOT_ID slot) {
    // CKF_SERIAL_SESSION is always set, as PKCS#11 requires of every session; read_write only adds
    // CKF_RW_SESSION.
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    return p11->C_OpenSession(slot, flags, nullptr, nullptr, &session);
}

CK_RV module_on_token::login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const std::string& pin) {
    // The PIN goes without a terminator and its size is the length, so an empty string logs in
    // with length 0.
    return p11->C_Login(session, who, utf8(pin), pin.size());
}

CK_STATE module_on_token::session_state(CK_SESSION_HANDLE session) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    // A failed query returns the zeroed state, 0, which equals CKS_RO_PUBLIC_SESSION.
    return info.state;
}

kremu::login_state module_on_token::token_login() {
    const auto& sessions = emu().state().sessions;
    // Reads the emulator's own record, not the module's view; zero or several device sessions both
    // give none.
    return sessions.size() == 1 ? sessions[0].login : kremu::login_state::none;
}

CK_OBJECT_HANDLE module_on_token::create_certificate(CK_SESSION_HANDLE session,
                                                     bool private_object) {
    CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL on_token = CK_TRUE;
    CK_BBOOL is_private = private_object ? CK_TRUE : CK_FALSE;
    CK_BYTE value[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    // The attributes point at these locals, so they only need to live through C_CreateObject; the
    // label's length leaves out the NUL, 16 bytes.
    char label[] = "kept certificate";
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_LABEL, label, sizeof label - 1},
        {CKA_VALUE, value, sizeof value},
        {CKA_PRIVATE, &is_private, sizeof is_private},
    };
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(p11->C_CreateObject(session, attributes, std::size(attributes), &object), CKR_OK);
    return object;
}

std::vector<CK_OBJECT_HANDLE> module_on_token::all_objects(CK_SESSION_HANDLE session) {
    // One C_FindObjects call into 16 places, so a search finding more returns only the first 16.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    found.resize(count);
    return found;
}

std::vector<CK_SLOT_ID> module_on_token::listed_slots(CK_BBOOL token_present) {
    std::vector<CK_SLOT_ID> slots(8);
    // count goes in as the capacity, 8, and comes back as the number of slots written.
    CK_ULONG count = slots.size();
    EXPECT_EQ(p11->C_GetSlotList(token_present, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
}

CK_ULONG module_on_token::rebuild_slot_list() {
    CK_ULONG count = 0;
    // A null buffer asks only for the count.
    EXPECT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    return count;
}

void module_on_token::count_replies(std::uint8_t command) {
    kremu::reply_fault_rule counter{.kind = kremu::reply_fault::status,
                                    .command = command,
                                    .skip = counter_start};
    // First in the plan, so that it sees every reply before a rule that fires.
    auto& rules = emu().faults().replies;
    rules.insert(rules.begin(), counter);
    // The counter sits at index 0, which counted_replies reads; a later count_replies puts a new
    // counter in front and restarts from zero.
    counter_rule_ = 0;
}

std::uint32_t module_on_token::counted_replies() {
    // For example, after three matching replies skip reads max − 3 and the count is 3.
    return counter_start - emu().faults().replies.at(counter_rule_).skip;
}

void module_on_token::answer_with_status(std::uint8_t command, std::uint32_t skip,
                                         kremu::device_status status) {
    // Appended behind any counter. With skip k, the first k replies to the command pass and the
    // next gets the status, so skip 0 answers the very first.
    emu().faults().replies.push_back({.kind = kremu::reply_fault::status,
                                      .command = command,
                                      .skip = skip,
                                      .status = status});
}

}  // namespace kr::pkcs11_it
