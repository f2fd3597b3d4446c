// C_CreateObject with templates built from the input, through the module's
// function list onto an in-process emulated token (logged in as the user,
// read-write session): the core's template scan and per-class parsers, the
// driver's record builder and the object commands. An object that was made
// is read back attribute by attribute and destroyed again.
//
// Every value sits in a heap block of exactly its announced length, so a
// read past an attribute value is reported; a NULL value may come with any
// length, which the module must refuse without touching it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "common/pkcs11_types.h"
#include "fuzz_support.h"
#include "inprocess_token.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace {

using krfuzz::bytes;
using krfuzz::expect;

constexpr CK_ATTRIBUTE_TYPE attribute_types[] = {
    CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED, CKA_LABEL,
    CKA_ID, CKA_SUBJECT, CKA_VALUE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_MODULUS, CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
    CKA_EC_PARAMS, CKA_EC_POINT, CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,
    CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE, CKA_MODIFIABLE, CKA_COPYABLE, CKA_DESTROYABLE,
    CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER, CKA_ALWAYS_AUTHENTICATE, CKA_WRAP_WITH_TRUSTED,
    CKA_MODULUS_BITS, CKA_START_DATE, CKA_CERTIFICATE_CATEGORY, CKA_APPLICATION, CKA_OBJECT_ID,
    CKA_ALLOWED_MECHANISMS, CKA_LOCAL, CKA_VENDOR_DEFINED,
};

// The module over one emulated token, made once per process.
class module_fixture {
public:
    module_fixture() : token_(options()) {
        expect(C_GetFunctionList(&p11) == CKR_OK, "C_GetFunctionList");
        expect(p11->C_Initialize(nullptr) == CKR_OK, "C_Initialize");
        CK_ULONG count = 1;
        expect(p11->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK && count == 1, "one slot");
        expect(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session) == CKR_OK,
               "C_OpenSession");
        static const char pin[] = "fuzz-user-pin";
        expect(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                            sizeof pin - 1) == CKR_OK,
               "C_Login");
    }
    ~module_fixture() { p11->C_Finalize(nullptr); }

    CK_FUNCTION_LIST_PTR p11 = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    std::size_t kept_objects = 0;  // token objects that could not be destroyed

private:
    static kremu::token_options options() {
        kremu::token_options o;
        o.random_seed = 1;  // reproducible runs
        o.profile = kremu::token_profile::ready("fuzz-so-pin", "fuzz-user-pin", "fuzz");
        return o;
    }

    kremu::inprocess_token token_;
};

// Never destroyed at exit: libcrypto, which the emulator uses, may already
// be cleaned up by then. Still reachable, so no leak report either.
module_fixture& fixture() {
    static module_fixture* f = nullptr;
    // Undestroyable token objects pile up on the token: start afresh now and then.
    if (f != nullptr && f->kept_objects > 200) {
        delete f;
        f = nullptr;
    }
    if (f == nullptr) f = new module_fixture();
    return *f;
}

// A template whose values live in exact-size heap blocks.
struct built_template {
    std::vector<CK_ATTRIBUTE> entries;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;

    void add(CK_ATTRIBUTE_TYPE type, const bytes& value) {
        blocks.emplace_back(new std::uint8_t[value.size()]);
        if (!value.empty()) std::memcpy(blocks.back().get(), value.data(), value.size());
        entries.push_back({type, blocks.back().get(), static_cast<CK_ULONG>(value.size())});
    }
};

// The input is a list of entries, read from the front:
//   type byte: an index into attribute_types, or 0xFF and 8 bytes of a raw type
//   form byte (low 2 bits): 0 no value, 16-bit length (0xFFFF: the largest
//     CK_ULONG); 1 a value of 16-bit length; 2 a CK_ULONG of 8 bytes;
//     3 a value of 16-bit length wrapped in a DER OCTET STRING
// Numbers are little-endian; a value running past the input is cut short.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ == size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t number(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
        return v;
    }
    bytes take(std::size_t n) {
        n = std::min(n, size_ - pos_);
        bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bytes ulong_bytes(CK_ULONG v) {
    bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// DER OCTET STRING around the content, as CKA_EC_POINT carries it.
bytes octet_string(const bytes& content) {
    bytes out{0x04};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8),
                               static_cast<std::uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

built_template make_template(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t known = sizeof attribute_types / sizeof attribute_types[0];
    constexpr std::size_t max_entries = 40;
    built_template t;
    reader in(data, size);
    while (!in.empty() && t.entries.size() < max_entries) {
        const std::uint8_t index = in.byte();
        const CK_ATTRIBUTE_TYPE type =
            index == 0xFF ? static_cast<CK_ATTRIBUTE_TYPE>(in.number(8)) : attribute_types[index % known];
        switch (in.byte() & 3) {
            case 0: {
                const auto length = static_cast<CK_ULONG>(in.number(2));
                t.entries.push_back({type, nullptr, length == 0xFFFF ? ~CK_ULONG{0} : length});
                break;
            }
            case 1: t.add(type, in.take(in.number(2))); break;
            case 2: t.add(type, ulong_bytes(static_cast<CK_ULONG>(in.number(8)))); break;
            case 3: t.add(type, octet_string(in.take(in.number(2)))); break;
        }
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    module_fixture& m = fixture();
    built_template t = make_template(data, size);
    if (t.entries.empty()) return 0;

    CK_OBJECT_HANDLE handle = 0;
    const CK_RV rv = m.p11->C_CreateObject(m.session, t.entries.data(),
                                           static_cast<CK_ULONG>(t.entries.size()), &handle);
    if (rv != CKR_OK) return 0;
    expect(handle != 0, "an object created without a handle");

    // Every attribute of the new object: length, then value in an exact block.
    for (CK_ATTRIBUTE_TYPE type : attribute_types) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        if (m.p11->C_GetAttributeValue(m.session, handle, &query, 1) != CKR_OK) continue;
        expect(query.ulValueLen != CK_UNAVAILABLE_INFORMATION, "CKR_OK with an unavailable length");
        std::unique_ptr<std::uint8_t[]> value(new std::uint8_t[query.ulValueLen]);
        CK_ATTRIBUTE read{type, value.get(), query.ulValueLen};
        expect(m.p11->C_GetAttributeValue(m.session, handle, &read, 1) == CKR_OK,
               "an attribute refused with a buffer of its own length");
        expect(read.ulValueLen == query.ulValueLen, "length changed between query and read");
    }
    if (m.p11->C_DestroyObject(m.session, handle) != CKR_OK) ++m.kept_objects;
    return 0;
}
