// Sessions, login and the two PIN calls.
#include <limits>
#include <vector>
#include <new>

#include "cryptoki_core.h"
#include "driver_access.h"

namespace kr {

// Handle 0 is never given out, because choose_session_handle skips it, so it is rejected at once.
// Any other handle is found by a linear search of the session list.
session_entry* cryptoki_core::find_session(CK_SESSION_HANDLE hSession) {
    if (hSession == 0) return nullptr;
    for (session_entry& entry : sessions)
        if (entry.handle == hSession) return &entry;
    return nullptr;
}

// Picks the next free nonzero handle starting at next_session_handle and moves the counter past
// it. For example, with the counter at 10 and session 10 still open, candidate moves to 11; if 11
// is free the caller gets 11 and the counter becomes 12.
CK_RV cryptoki_core::choose_session_handle(CK_SESSION_HANDLE* handle) {
    std::uint64_t candidate = next_session_handle;
    std::uint64_t tried = 0;
    // Zero is tested here because incrementing past the largest uint64 value wraps candidate back
    // to 0.
    while (candidate == 0 || find_session(candidate) != nullptr) {
        // tried bounds the loop, so a full pass over the 64-bit space returns CKR_SESSION_COUNT
        // instead of looping forever.
        if (tried++ == std::numeric_limits<std::uint64_t>::max()) return CKR_SESSION_COUNT;
        next_session_handle = ++candidate;
    }
    next_session_handle = candidate + 1;
    *handle = candidate;
    return CKR_OK;
}

// Opens a serial session on a slot and opens the slot's token on first use. The handle is chosen
// before the remaining checks, so a later failure still leaves next_session_handle advanced.
CK_RV cryptoki_core::open_session(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    token_state& token = *slot->token;

    CK_SESSION_HANDLE handle = 0;
    if (CK_RV rv = choose_session_handle(&handle); rv != CKR_OK) return rv;
    const bool read_write = (flags & CKF_RW_SESSION) != 0;
    // While the security officer is logged in, only read-write sessions may join the token.
    if (!read_write && token.login == login_security_officer)
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    const auto open_device_session = driver().driver_open_device_session;
    if (open_device_session == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;

    std::list<session_entry>::iterator entry;
    // The entry is created before any device work, so a failing device open can be undone by
    // erasing it. std::list keeps the iterator valid across other insertions.
    try {
        entry = sessions.emplace(sessions.end());
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    entry->handle = handle;
    entry->flags = flags;

    // The first session on a token opens the device session and starts with no login, so login
    // state never outlives the last session that carried it.
    if (token.session_total() == 0) {
        token.login = login_none;
        if (CK_RV rv = open_device_session(token.link); rv != CKR_OK) {
            sessions.erase(entry);
            return rv;
        }
    }
    // The counters go up only after every failure path, so session_total() counts only fully
    // opened sessions. Each session also holds one token reference, which end_session drops.
    ++(read_write ? token.rw_sessions : token.ro_sessions);
    entry->token = &token;
    entry->application = pApplication;
    entry->notify = Notify;
    ++token.refcount;
    *phSession = handle;
    return CKR_OK;
}

// Destroys the objects this session created on the token. Driver failures are ignored, and the
// list is cleared even when the token or the destroy entry is missing.
void cryptoki_core::destroy_session_objects(session_entry& entry) {
    const auto destroy = driver().driver_destroy_object;
    if (entry.token != nullptr && destroy != nullptr)
        for (CK_OBJECT_HANDLE object : entry.session_objects)
            destroy(entry.token->link, object);  // a failure cannot stop the session's end
    entry.session_objects.clear();
}

void cryptoki_core::forget_session_object(const token_state* token, CK_OBJECT_HANDLE object) {
    // std::erase removes the handle from every session of the same token, not only from the
    // session that created the object.
    for (session_entry& entry : sessions)
        if (entry.token == token) std::erase(entry.session_objects, object);
}

void cryptoki_core::forget_session_objects(const token_state* token) {
    for (session_entry& entry : sessions)
        if (entry.token == token) entry.session_objects.clear();
}

// Tears down one session. Its objects are destroyed first, while the token reference is still
// held. Then the kind counter drops, and when this was the token's last session the device session
// closes and login is cleared.
void cryptoki_core::end_session(std::list<session_entry>::iterator entry) {
    destroy_session_objects(*entry);
    token_state* token = entry->token;
    if (token != nullptr) {
        // total is read before the decrement, so total == 1 means this session was the last one.
        // For example, with one read-write and no read-only sessions, total is 1, rw_sessions goes
        // to 0 and the device session closes.
        const std::uint32_t total = token->session_total();
        std::uint32_t& kind_count = entry->read_only() ? token->ro_sessions : token->rw_sessions;
        // The guard keeps the unsigned counter from wrapping below zero.
        if (kind_count > 0) --kind_count;
        if (total == 1) {
            driver().driver_close_device_session(token->link);
            token->login = login_none;
        }
        release_token_state(token);
        entry->token = nullptr;
    }
    // The search and operation state are cleared before the erase destroys the entry.
    entry->end_search();
    entry->end_operation();
    sessions.erase(entry);
}

CK_RV cryptoki_core::close_session(CK_SESSION_HANDLE hSession) {
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (hSession != 0 && it->handle == hSession) {
            end_session(it);
            return CKR_OK;
        }
    }
    return CKR_SESSION_HANDLE_INVALID;
}

CK_RV cryptoki_core::close_all_sessions(CK_SLOT_ID slotID) {
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (slot->token == nullptr) return CKR_OK;
    // next is taken before end_session erases it, because erasing invalidates only the erased
    // element's iterator.
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto next = std::next(it);
        if (it->token == slot->token) end_session(it);
        it = next;
    }
    return CKR_OK;
}

namespace {

// Maps the read-only flag and the token's login to a PKCS#11 session state. A read-only session
// never shows an SO state: login refuses SO while read-only sessions exist, and open_session
// refuses read-only while SO is logged in.
CK_STATE session_state(const session_entry& session) {
    const std::uint32_t login = session.token->login;
    if (session.read_only())
        return login == login_user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    if (login == login_user) return CKS_RW_USER_FUNCTIONS;
    if (login == login_security_officer) return CKS_RW_SO_FUNCTIONS;
    return CKS_RW_PUBLIC_SESSION;
}

}  // namespace

CK_RV cryptoki_core::get_session_info(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    // The slot is found by token pointer among the non-retired slots. If no live slot holds this
    // token, slotID is reported as 0.
    CK_SLOT_ID owner = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].retired() && slots[i].token == session->token) {
            owner = slot_id_of(i);
            break;
        }
    }
    pInfo->slotID = owner;
    pInfo->state = session_state(*session);
    pInfo->flags = session->flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
}

namespace {

// The PKCS#11 rules on who may log in while whom is logged in.
CK_RV check_login_allowed(const session_entry& session, CK_USER_TYPE userType) {
    // session.token is set for any session find_session returns, because open_session sets it
    // before handing out the handle.
    const token_state& token = *session.token;
    switch (userType) {
    case CKU_SO:
        if (session.read_only()) return CKR_SESSION_READ_ONLY_EXISTS;
        if (token.login == login_user) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        if (token.login == login_security_officer) return CKR_USER_ALREADY_LOGGED_IN;
        // The SO may log in only with no read-only session open on the token, which is checked
        // both for this session and for the token's count.
        if (token.ro_sessions != 0) return CKR_SESSION_READ_ONLY_EXISTS;
        return CKR_OK;
    case CKU_USER:
        if (token.login == login_user) return CKR_USER_ALREADY_LOGGED_IN;
        if (token.login == login_security_officer) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        return CKR_OK;
    case CKU_CONTEXT_SPECIFIC:
        // Every context-specific login is answered with CKR_OPERATION_NOT_INITIALIZED.
        return CKR_OPERATION_NOT_INITIALIZED;
    default:
        return CKR_USER_TYPE_INVALID;
    }
}

}  // namespace

CK_RV cryptoki_core::login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                           CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    // Handle 0 is refused before the PIN check, so an invalid handle takes precedence over bad PIN
    // arguments.
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (CK_RV rv = check_login_allowed(*session, userType); rv != CKR_OK) return rv;
    const auto entry = driver().driver_login;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    token_state& token = *session->token;
    const CK_RV rv = entry(token.link, userType, pPin, ulPinLen);
    // Login state lives on the token and is shared by all its sessions. It changes only when the
    // driver accepts the PIN.
    if (rv == CKR_OK) token.login = userType == CKU_SO ? login_security_officer : login_user;
    return rv;
}

CK_RV cryptoki_core::logout(CK_SESSION_HANDLE hSession) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    token_state& token = *session->token;
    if (token.login == login_none) return CKR_USER_NOT_LOGGED_IN;
    const auto entry = driver().driver_logout;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    // A logout whose outcome the driver could not tell fails closed: it may
    // answer an error (the link is then broken) and still leave nobody
    // logged in.
    bool login_cleared = false;
    const CK_RV rv = entry(token.link, &login_cleared);
    if (rv == CKR_OK || login_cleared) token.login = login_none;
    return rv;
}

CK_RV cryptoki_core::init_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin,
                              CK_ULONG ulPinLen) {
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    token_state& token = *session->token;
    // The checks run in this order: write protection, then read-only session, then SO login. A
    // caller failing several of them sees the first.
    if (token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    if (session->read_only()) return CKR_SESSION_READ_ONLY;
    if (token.login != login_security_officer) return CKR_USER_NOT_LOGGED_IN;
    const auto entry = driver().driver_init_pin;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(token.link, pPin, ulPinLen);
}

CK_RV cryptoki_core::set_pin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                             CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0))
        return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    token_state& token = *session->token;
    if (token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    // Unlike init_pin, no login state is checked here; the PIN change is left to the driver with
    // whoever is logged in.
    if (session->read_only()) return CKR_SESSION_READ_ONLY;
    const auto entry = driver().driver_set_pin;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(token.link, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

}  // namespace kr
