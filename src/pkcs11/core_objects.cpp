// Object creation, destruction, attributes and searches.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include "attribute_reading.h"
#include "common/byte_buffer.h"
#include "common/padded_text.h"
#include "cryptoki_core.h"
#include "driver_access.h"
#include "object_template_parser.h"

namespace kr {

namespace {

// Builds the class's template and hands it to its create entry; the parsed
// views are cleared again before returning.
template <typename T>
CK_RV create_with(token_link* link, const CK_ATTRIBUTE* tmpl, CK_ULONG n,
                  CK_RV (*build)(const CK_ATTRIBUTE*, CK_ULONG, T&),
                  CK_RV (*create)(token_link*, T*, CK_OBJECT_HANDLE*), CK_OBJECT_HANDLE* out) {
    T parsed;
    CK_RV rv = build(tmpl, n, parsed);
    if (rv == CKR_OK) rv = create == nullptr ? CKR_FUNCTION_FAILED : create(link, &parsed, out);
    zero_fill(&parsed, sizeof parsed);
    return rv;
}

CK_RV create_key(token_link* link, const creation_header& header, const CK_ATTRIBUTE* tmpl,
                 CK_ULONG n, CK_OBJECT_HANDLE* out) {
    const driver_table& drv = driver();
    const bool is_public = header.object_class == CKO_PUBLIC_KEY;
    if (header.key_type == CKK_RSA)
        return is_public ? create_with(link, tmpl, n, build_rsa_public_key_template,
                                       drv.driver_create_rsa_public_key, out)
                         : create_with(link, tmpl, n, build_rsa_private_key_template,
                                       drv.driver_create_rsa_private_key, out);
    return is_public ? create_with(link, tmpl, n, build_ec_public_key_template,
                                   drv.driver_create_ec_public_key, out)
                     : create_with(link, tmpl, n, build_ec_private_key_template,
                                   drv.driver_create_ec_private_key, out);
}

// No array is larger than PTRDIFF_MAX bytes: a larger template count cannot
// describe the caller's template and would be read past its end.
bool impossible_count(CK_ULONG count) {
    return count > static_cast<CK_ULONG>(PTRDIFF_MAX) / sizeof(CK_ATTRIBUTE);
}

bool is_protected_flag_attribute(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_MODIFIABLE ||
           type == CKA_COPYABLE || type == CKA_DESTROYABLE;
}

// Destroying and changing an object ask the same first: a writable token,
// the object's flags, a read-write session for a token object, and the
// object's permission bit for the change.
CK_RV check_object_change(const session_entry& session, CK_OBJECT_HANDLE hObject,
                          object_flags permission) {
    const token_state& token = *session.token;
    if (token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;
    const auto get_flags = driver().driver_get_object_flags;
    if (get_flags == nullptr) return CKR_FUNCTION_FAILED;
    unsigned long long flags = 0;
    if (CK_RV rv = get_flags(token.link, hObject, &flags); rv != CKR_OK) return rv;
    if ((flags & object_flag::token) != 0 && session.read_only()) return CKR_SESSION_READ_ONLY;
    if ((flags & permission) == 0) return CKR_ACTION_PROHIBITED;
    return CKR_OK;
}

}  // namespace

CK_RV cryptoki_core::create_object(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    if (hSession == 0) return CKR_SESSION_HANDLE_INVALID;
    if (pTemplate == nullptr || ulCount == 0 || impossible_count(ulCount))
        return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    const token_state& token = *session->token;
    if (token.write_protected) return CKR_TOKEN_WRITE_PROTECTED;

    creation_header header;
    if (CK_RV rv = scan_creation_header(pTemplate, ulCount, header); rv != CKR_OK) return rv;
    if (!header.has_class) return CKR_TEMPLATE_INCOMPLETE;
    if (header.token && session->read_only()) return CKR_SESSION_READ_ONLY;
    if (header.private_ && token.login != login_user) return CKR_USER_NOT_LOGGED_IN;
    const CK_OBJECT_CLASS cls = header.object_class;
    if (header.trusted &&
        (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_SECRET_KEY) &&
        token.login != login_security_officer)
        return CKR_USER_NOT_LOGGED_IN;

    // Room to remember a session object is made before the token stores it,
    // so that no object can be created and then lost track of.
    std::vector<CK_OBJECT_HANDLE>& created = session->session_objects;
    if (!header.token && created.size() == created.capacity()) {
        try {
            created.reserve(std::max<std::size_t>(4, 2 * created.size()));
        } catch (const std::exception&) {
            return CKR_HOST_MEMORY;
        }
    }
    CK_RV rv = CKR_TEMPLATE_INCONSISTENT;
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
        if (!header.has_key_type || (header.key_type != CKK_RSA && header.key_type != CKK_EC))
            return CKR_TEMPLATE_INCONSISTENT;
        rv = create_key(token.link, header, pTemplate, ulCount, phObject);
    } else if (cls == CKO_CERTIFICATE) {
        rv = create_with(token.link, pTemplate, ulCount, build_certificate_template,
                         driver().driver_create_certificate, phObject);
    }
    if (rv != CKR_OK) return rv;
    // The token hands out only identifiers that no object holds, so an entry
    // that still names this one is stale (say a destroy whose reply was
    // spoiled after the token carried it out) and must not take the newcomer
    // with it when its session ends.
    forget_session_object(session->token, *phObject);
    if (!header.token) created.push_back(*phObject);
    return CKR_OK;
}

CK_RV cryptoki_core::destroy_object(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (CK_RV rv = check_object_change(*session, hObject, object_flag::destroyable); rv != CKR_OK)
        return rv;
    const auto entry = driver().driver_destroy_object;
    if (entry == nullptr) return CKR_FUNCTION_FAILED;
    const CK_RV rv = entry(session->token->link, hObject);
    if (rv == CKR_OK) forget_session_object(session->token, hObject);
    return rv;
}

CK_RV cryptoki_core::get_attribute_value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0 || impossible_count(ulCount))
        return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    const auto entry = driver().driver_get_attribute_value;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(session->token->link, hObject, pTemplate, ulCount);
}

CK_RV cryptoki_core::set_attribute_value(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr || ulCount == 0 || impossible_count(ulCount))
        return CKR_ARGUMENTS_BAD;
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (CK_RV rv = check_object_change(*session, hObject, object_flag::modifiable); rv != CKR_OK)
        return rv;
    for (const CK_ATTRIBUTE& attr : std::span{pTemplate, ulCount})
        if (is_protected_flag_attribute(attr.type)) return CKR_ACTION_PROHIBITED;
    const auto entry = driver().driver_set_attribute_value;
    if (entry == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    return entry(session->token->link, hObject, pTemplate, ulCount);
}

namespace {

bool asks_for_hw_feature(std::span<const CK_ATTRIBUTE> search) {
    for (const CK_ATTRIBUTE& attr : search) {
        CK_ULONG cls = 0;
        if (attr.type == CKA_CLASS && read_ulong_attribute(attr, cls) && cls == CKO_HW_FEATURE)
            return true;
    }
    return false;
}

// Whether the work template, after a driver read, still has the search's
// types and lengths, and its bytes wherever a value was read.
bool work_matches(std::span<const CK_ATTRIBUTE> search, std::span<const CK_ATTRIBUTE> work) {
    for (std::size_t i = 0; i < search.size(); ++i) {
        if (work[i].type != search[i].type || work[i].ulValueLen != search[i].ulValueLen)
            return false;
        if (work[i].pValue != nullptr &&
            std::memcmp(work[i].pValue, search[i].pValue, search[i].ulValueLen) != 0)
            return false;
    }
    return true;
}

// Answers of an attribute read that say the object does not qualify or
// cannot be seen from here: it is skipped. Any other answer ends the search
// with that answer, since skipping the object would tell the application
// that its key does not exist.
constexpr std::array<CK_RV, 5> object_skipping_answers{
    CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
    CKR_BUFFER_TOO_SMALL,  // a value of another length than the search's
    CKR_OBJECT_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN};

bool skips_object(CK_RV rv) {
    return std::find(object_skipping_answers.begin(), object_skipping_answers.end(), rv) !=
           object_skipping_answers.end();
}

// Search values up to this many bytes in all are read straight into buffers
// of the search's own lengths; longer ones, which no token object holds in
// practice, are sized first and fetched by a second read.
constexpr std::size_t direct_read_limit = std::size_t{1} << 20;

// Reads the search's attributes of one listed object after another. A value
// matches only when the object's length equals the search's, so a buffer of
// exactly that length serves the length query and the value read at once: a
// longer value answers CKR_BUFFER_TOO_SMALL, a shorter one comes back with
// its own length, and neither matches, just as with two reads.
class search_reader {
public:
    search_reader(token_link* link, std::span<const CK_ATTRIBUTE> search)
        : link_(link), search_(search), work_(search.size()), direct_(search.size()) {
        std::size_t total = 0;
        for (std::size_t i = 0; i < search.size(); ++i) {
            const CK_ULONG length = search[i].ulValueLen;
            direct_[i] = length != 0 && length <= direct_read_limit - total;
            if (direct_[i]) total += length;
            complete_ = complete_ && (direct_[i] || length == 0);
        }
        direct_bytes_.resize(total);
    }

    // CKR_OK with matched set, or the answer of the read that failed.
    CK_RV read_and_match(CK_OBJECT_HANDLE handle, bool& matched) {
        matched = false;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < search_.size(); ++i) {
            work_[i] = CK_ATTRIBUTE{search_[i].type, nullptr, 0};
            if (!direct_[i]) continue;
            offer(i, direct_bytes_.data() + offset);
            offset += search_[i].ulValueLen;
        }
        if (CK_RV rv = read(handle); rv != CKR_OK) return rv;
        if (!work_matches(search_, work_)) return CKR_OK;
        if (!complete_) return read_long_values(handle, matched);
        matched = true;
        return CKR_OK;
    }

private:
    CK_RV read(CK_OBJECT_HANDLE handle) {
        return driver().driver_get_attribute_value(link_, handle, work_.data(),
                                                   static_cast<CK_ULONG>(work_.size()));
    }

    // Hands entry i a buffer of the search's length, filled with the
    // complement of the search's bytes: an entry the driver passes over
    // keeps its length but can then never match.
    void offer(std::size_t i, std::uint8_t* buffer) {
        const auto* wanted = static_cast<const std::uint8_t*>(search_[i].pValue);
        for (CK_ULONG k = 0; k < search_[i].ulValueLen; ++k)
            buffer[k] = static_cast<std::uint8_t>(~wanted[k]);
        work_[i].pValue = buffer;
        work_[i].ulValueLen = search_[i].ulValueLen;
    }

    // The lengths matched, some of them beyond the direct limit: read every
    // value again into buffers of the lengths the object reported. Those
    // equal the application's and may be anything, so they are summed
    // without wrapping.
    CK_RV read_long_values(CK_OBJECT_HANDLE handle, bool& matched) {
        std::size_t total = 0;
        for (const CK_ATTRIBUTE& attr : search_) {
            if (attr.ulValueLen > long_bytes_.max_size() - total) return CKR_OK;
            total += attr.ulValueLen;
        }
        if (long_bytes_.size() < total) long_bytes_.resize(total);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < search_.size(); ++i) {
            if (search_[i].ulValueLen == 0) continue;
            offer(i, long_bytes_.data() + offset);
            offset += search_[i].ulValueLen;
        }
        if (CK_RV rv = read(handle); rv != CKR_OK) return rv;
        matched = work_matches(search_, work_);
        return CKR_OK;
    }

    token_link* link_;
    std::span<const CK_ATTRIBUTE> search_;
    std::vector<CK_ATTRIBUTE> work_;
    std::vector<bool> direct_;
    bool complete_ = true;  // every value is read by the first read
    byte_buffer direct_bytes_;
    byte_buffer long_bytes_;  // grows when needed, never shrinks during the search
};

}  // namespace

CK_RV cryptoki_core::search_matches(token_link* link, const CK_ATTRIBUTE* search_template,
                                    CK_ULONG n, const std::vector<CK_OBJECT_HANDLE>& listed,
                                    std::vector<CK_OBJECT_HANDLE>& found) {
    search_reader reader(link, {search_template, n});
    for (CK_OBJECT_HANDLE handle : listed) {
        bool matched = false;
        const CK_RV rv = reader.read_and_match(handle, matched);
        if (rv != CKR_OK && !skips_object(rv)) return rv;
        if (rv == CKR_OK && matched) found.push_back(handle);
    }
    return CKR_OK;
}

CK_RV cryptoki_core::find_objects_init(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                       CK_ULONG ulCount) {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    const std::span<const CK_ATTRIBUTE> search =
        pTemplate == nullptr ? std::span<const CK_ATTRIBUTE>{} : std::span{pTemplate, ulCount};
    // Never read through a NULL value pointer, and never size the work
    // template from a count that cannot be a real array.
    if (ulCount > std::vector<CK_ATTRIBUTE>{}.max_size()) return CKR_ARGUMENTS_BAD;
    for (const CK_ATTRIBUTE& attr : search)
        if (attr.pValue == nullptr && attr.ulValueLen != 0) return CKR_ARGUMENTS_BAD;

    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (session->search_active) return CKR_OPERATION_ACTIVE;
    const driver_table& drv = driver();
    if (drv.driver_list_objects == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
    token_link* link = session->token->link;

    try {
        std::vector<CK_OBJECT_HANDLE> listed;
        if (CK_RV rv = drv.driver_list_objects(link, &listed, asks_for_hw_feature(search) ? 1 : 0);
            rv != CKR_OK)
            return rv;
        std::vector<CK_OBJECT_HANDLE> found;
        if (search.empty()) {
            found = std::move(listed);
        } else {
            if (drv.driver_get_attribute_value == nullptr) return CKR_FUNCTION_FAILED;
            if (CK_RV rv = search_matches(link, pTemplate, ulCount, listed, found); rv != CKR_OK)
                return rv;
        }
        auto results = std::make_unique<CK_OBJECT_HANDLE[]>(found.size());
        std::copy(found.begin(), found.end(), results.get());
        session->search_results = std::move(results);
        session->search_count = found.size();
        session->search_cursor = 0;
        session->search_active = true;
        return CKR_OK;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (const std::length_error&) {
        return CKR_HOST_MEMORY;
    }
}

CK_RV cryptoki_core::find_objects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->search_active) return CKR_OPERATION_NOT_INITIALIZED;
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    const std::uint64_t remaining = session->search_count - session->search_cursor;
    const std::uint64_t n = std::min<std::uint64_t>(ulMaxObjectCount, remaining);
    const CK_OBJECT_HANDLE* from = session->search_results.get() + session->search_cursor;
    std::copy(from, from + n, phObject);
    session->search_cursor += n;
    *pulObjectCount = n;
    return CKR_OK;
}

CK_RV cryptoki_core::find_objects_final(CK_SESSION_HANDLE hSession) {
    session_entry* session = find_session(hSession);
    if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!session->search_active) return CKR_OPERATION_NOT_INITIALIZED;
    session->end_search();
    return CKR_OK;
}

}  // namespace kr
