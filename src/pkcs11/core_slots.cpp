// The core itself, its slots and the lazy opening of a slot's token.
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

#include "cryptoki_core.h"
#include "driver_access.h"

namespace kr {

// The driver is initialized before the core is allocated. If the allocation throws,
// driver_finalize undoes that start, so a failed create leaves nothing running.
CK_RV cryptoki_core::create(cryptoki_core** out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if (!driver().driver_initialize()) return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    try {
        *out = new cryptoki_core;
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    driver().driver_finalize();  // nothing may stay running after a failed start
    return rv;
}

// Every session is ended first, which closes device sessions and drops the sessions' token
// references. The slots then drop their own references. The driver is finalized even for a null
// core.
void cryptoki_core::destroy(cryptoki_core* core) {
    if (core != nullptr) {
        while (!core->sessions.empty()) core->end_session(core->sessions.begin());
        core->release_slot_tokens();
        delete core;
    }
    driver().driver_finalize();
}

// Drops the slot's own token reference, taken in open_slot_token, and clears the pointer so the
// token is opened again on next use. Retired slots are skipped.
void cryptoki_core::release_slot_tokens() {
    for (slot_entry& slot : slots) {
        if (slot.retired()) continue;
        release_token_state(slot.token);
        slot.token = nullptr;
    }
}

// The first slot with a matching ID decides. A retired slot keeps its ID but reads as not found.
slot_entry* cryptoki_core::find_slot(CK_SLOT_ID slotID) {
    for (slot_entry& slot : slots)
        if (slot.id == slotID) return slot.retired() ? nullptr : &slot;
    return nullptr;
}

// Rebuilds the slot list from the driver's device count. While any session is open, the list is
// left as it is and CKR_OK is returned.
CK_RV cryptoki_core::refresh_slots() {
    // Sessions hold slot tokens; identifiers must not move under them.
    if (any_session_open()) return CKR_OK;

    // Moving the base past every ID handed out so far keeps fresh IDs from repeating an old one.
    // With base 12 and three slots (IDs 12 to 14), the next listing numbers new devices from 15.
    slot_id_base += slots.size();
    // Tokens are released before the swap, so previous keeps IDs, identities and states but no
    // token references.
    release_slot_tokens();
    // Kept only so that devices still attached get their identifiers back.
    std::vector<slot_entry> previous;
    previous.swap(slots);

    CK_ULONG devices = 0;
    // If the count fails, the slot list stays empty, because the old entries were already swapped
    // out.
    if (CK_RV rv = driver().driver_slot_count(&devices); rv != CKR_OK) return rv;
    try {
        // A count too large to allocate is reported as CKR_HOST_MEMORY for both bad_alloc and
        // length_error, and the list is left empty.
        slots.resize(devices);
    } catch (const std::bad_alloc&) {
        slots.clear();
        return CKR_HOST_MEMORY;
    } catch (const std::length_error&) {
        slots.clear();
        return CKR_HOST_MEMORY;
    }
    // Slots are filled in index order. fill_slot relies on this when it checks earlier slots for
    // an ID already reused.
    for (std::size_t i = 0; i < slots.size(); ++i) fill_slot(i, previous);
    return CKR_OK;
}

// A device new to the list takes a fresh identifier; one that was listed (and
// not retired) before keeps its own, so that applications holding it are not
// cut off by another application's listing.
void cryptoki_core::fill_slot(std::size_t index, const std::vector<slot_entry>& previous) {
    slot_entry& slot = slots[index];
    // The fresh ID is set first and is replaced below only if the device is recognised from the
    // previous list.
    slot.id = slot_id_base + index;
    // A device whose info cannot be read is retired. It keeps its ID, but find_slot and
    // get_slot_list skip it.
    if (driver().driver_get_slot_info(index, &slot.info) != CKR_OK) {
        slot.state = slot_retired;  // keeps its identifier, never found
        return;
    }
    slot.device_index = index;
    slot.token = nullptr;
    slot.state = slot_enumerated;

    std::uint64_t identity = 0;
    // With no identity hook, or when the hook cannot identify the device, the slot keeps its fresh
    // ID.
    if (device_identity_hook == nullptr || !device_identity_hook(index, &identity)) return;
    slot.device = identity;
    const auto same_device = [&](const slot_entry& old) {
        return !old.retired() && old.device == identity;
    };
    const auto old = std::find_if(previous.begin(), previous.end(), same_device);
    if (old == previous.end()) return;
    const auto taken = [&](const slot_entry& other) { return other.id == old->id; };
    // Only earlier slots can have claimed an old ID so far, so this check covers every claim made.
    // If two devices report the same identity, the first keeps the old ID and the second keeps its
    // fresh one.
    if (std::none_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(index), taken))
        slot.id = old->id;
}

// Opens the slot's token on first need and keeps it on the slot; later calls return at once.
CK_RV cryptoki_core::open_slot_token(slot_entry& slot) {
    if (slot.token != nullptr) return CKR_OK;
    const driver_table& drv = driver();
    if (drv.driver_open_token == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;

    token_state* state = nullptr;
    try {
        // The unique_ptr frees the new token_state if the driver open fails or throws.
        auto fresh = std::make_unique<token_state>();
        if (CK_RV rv = drv.driver_open_token(slot.device_index, &fresh->link); rv != CKR_OK) {
            // Clearing the present flag makes get_slot_list with tokenPresent set leave this slot
            // out until a refresh refills its info.
            slot.info.flags &= ~CKF_TOKEN_PRESENT;
            return rv;
        }
        state = fresh.release();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
    slot.token = state;
    // The slot holds the first reference, and each session adds one.
    state->refcount = 1;
    state->write_protected = false;

    // Token info is read here only to learn write protection. A failing read leaves the token
    // writable. A throw returns an error, but the opened token stays on the slot.
    if (drv.driver_get_token_info != nullptr) {
        try {
            CK_TOKEN_INFO info{};
            if (drv.driver_get_token_info(state->link, &info) == CKR_OK &&
                (info.flags & CKF_WRITE_PROTECTED) != 0)
                state->write_protected = true;
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        } catch (...) {
            return CKR_GENERAL_ERROR;
        }
    }
    return CKR_OK;
}

CK_RV cryptoki_core::get_slot_list(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                   CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    auto listed = [tokenPresent](const slot_entry& slot) {
        if (slot.retired()) return false;
        return tokenPresent == CK_FALSE || (slot.info.flags & CKF_TOKEN_PRESENT) != 0;
    };
    CK_ULONG n = 0;
    for (const slot_entry& slot : slots) n += listed(slot) ? 1 : 0;
    // This is the two-call pattern. A null list asks only for the count. A short buffer gets the
    // needed count and CKR_BUFFER_TOO_SMALL with nothing written; for example, three listed slots
    // with *pulCount 2 return 3 and the error.
    if (pSlotList != nullptr) {
        if (*pulCount < n) {
            *pulCount = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        CK_ULONG written = 0;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (listed(slots[i])) pSlotList[written++] = slot_id_of(i);
    }
    *pulCount = n;
    return CKR_OK;
}

// Hands out a pointer into slots that stays valid only until refresh_slots replaces the list.
CK_RV cryptoki_core::get_slot_info(CK_SLOT_ID slotID, slot_entry** out) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    *out = slot;
    return CKR_OK;
}

CK_RV cryptoki_core::get_token_info(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    const auto entry = driver().driver_get_token_info;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(slot->token->link, pInfo);
}

CK_RV cryptoki_core::get_mechanism_list(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                        CK_ULONG_PTR pulCount) {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    const driver_table& drv = driver();
    if (drv.driver_mechanism_count == nullptr || drv.driver_get_mechanism_list == nullptr)
        return CKR_FUNCTION_NOT_SUPPORTED;

    CK_ULONG n = 0;
    // Even on a failed count the caller gets n, which stays 0 unless the driver set it.
    if (CK_RV rv = drv.driver_mechanism_count(slot->token->link, &n); rv != CKR_OK) {
        *pulCount = n;
        return rv;
    }
    if (pMechanismList == nullptr) {
        *pulCount = n;
        return CKR_OK;
    }
    if (*pulCount < n) {
        *pulCount = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The driver may change *pulCount, but afterwards the caller always gets the count from the
    // first query.
    const CK_RV rv = drv.driver_get_mechanism_list(slot->token->link, pMechanismList, pulCount);
    *pulCount = n;
    return rv;
}

CK_RV cryptoki_core::get_mechanism_info(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO_PTR pInfo) {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    const auto entry = driver().driver_get_mechanism_info;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(slot->token->link, type, pInfo);
}

CK_RV cryptoki_core::init_token(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                CK_UTF8CHAR_PTR pLabel) {
    if ((pPin == nullptr && ulPinLen != 0) || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    // Token initialization is refused while any session is open on the token.
    if (slot->token->session_total() != 0) return CKR_SESSION_EXISTS;
    const auto entry = driver().driver_init_token;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(slot->token->link, pPin, ulPinLen, pLabel);
}

CK_RV cryptoki_core::factory_reset_token(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin,
                                         CK_ULONG ulPinLen) {
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    if (slot->token->session_total() != 0) return CKR_SESSION_EXISTS;
    const auto entry = driver().driver_factory_reset;
    // A missing factory-reset or vendor entry returns CKR_FUNCTION_FAILED, not the
    // CKR_FUNCTION_NOT_SUPPORTED the other calls use.
    if (entry == nullptr) return CKR_FUNCTION_FAILED;
    return entry(slot->token->link, pPin, ulPinLen);
}

CK_RV cryptoki_core::vendor_query(CK_SLOT_ID slotID, CK_ULONG selector, CK_BYTE_PTR pData,
                                  CK_ULONG_PTR pulDataLen) {
    if (pulDataLen == nullptr) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    const auto entry = driver().driver_vendor_query;
    if (entry == nullptr) return CKR_FUNCTION_FAILED;
    return entry(slot->token->link, selector, pData, pulDataLen);
}

CK_RV cryptoki_core::vendor_request(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR pData,
                                    CK_ULONG ulDataLen) {
    if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
    slot_entry* slot = find_slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (CK_RV rv = open_slot_token(*slot); rv != CKR_OK) return rv;
    const auto entry = driver().driver_vendor_request;
    if (entry == nullptr) return CKR_FUNCTION_FAILED;
    // A raw command may remove objects behind the core's back, and the token
    // may then reuse their identifiers: the sessions no longer destroy what
    // they created, rather than risk destroying a stranger.
    forget_session_objects(slot->token);
    return entry(slot->token->link, command, pData, ulDataLen);
}

}  // namespace kr
