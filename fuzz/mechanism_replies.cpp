// Every mechanism's host side against a hostile token: the operation-start
// entry reads the key information (and, for PSS, the modulus) from the fake
// token, then the data entries run one operation whose token replies - the
// decrypted block, the public-key result that PSS verification decodes, the
// signature, the verdict, the random seed or salt - the fuzzer writes.
// Output buffers are heap blocks of exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/cipher_entries.h"
#include "driver/signature_entries.h"
#include "fuzz_support.h"
#include "mechanisms/context_factories.h"
#include "mechanisms/operation_record.h"

namespace {

using krfuzz::bytes;
using krfuzz::expect;

// Parameters get attached only for OAEP and the PSS family below; every other mechanism gets none.
constexpr CK_MECHANISM_TYPE mechanisms[] = {
    CKM_RSA_X_509,         CKM_RSA_PKCS,          CKM_SHA1_RSA_PKCS,     CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS,   CKM_SHA512_RSA_PKCS,   CKM_RSA_PKCS_OAEP,     CKM_RSA_PKCS_PSS,
    CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS,
    CKM_ECDSA,             CKM_ECDSA_SHA1,        CKM_ECDSA_SHA256,      CKM_ECDSA_SHA384,
    CKM_ECDSA_SHA512,
};
// Hash and mask generator are picked independently, so any hash can meet any MGF in both the OAEP
// and the PSS parameters.
constexpr CK_MECHANISM_TYPE hashes[] = {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_MD5};
constexpr CK_RSA_PKCS_MGF_TYPE mgfs[] = {CKG_MGF1_SHA1, CKG_MGF1_SHA256, CKG_MGF1_SHA384,
                                         CKG_MGF1_SHA512, CKG_MGF1_SHA224};

template <class T, std::size_t N>
T pick(FuzzedDataProvider& in, const T (&list)[N]) {
    // The range is inclusive, hence N - 1; once the input runs out this picks list[0].
    return list[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// A reply from the fuzzer: mostly status 0, a payload of any length.
std::optional<krfuzz::reply> token_reply(FuzzedDataProvider& in, const kr::token_link& link) {
    // Nothing left means silence: the scripted device queues no reply and the link's reads fail.
    if (in.remaining_bytes() == 0) return std::nullopt;
    krfuzz::reply r;
    // One time in eight the status is a fuzzed byte, which the device masks to 6 bits.
    r.device_status = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<std::uint8_t>() : 0;
    r.payload = krfuzz::take(in, 1100);
    // Under a secure channel the device encrypts the payload, so after decryption the host sees
    // exactly these bytes.
    r.encrypted = link.secure != 0;
    return r;
}

// An empty vector becomes NULL, so a NULL pointer with length 0 reaches the entries.
CK_BYTE* ptr(bytes& b) { return b.empty() ? nullptr : b.data(); }

// Output of exactly `length` bytes on the heap.
struct out_buffer {
    std::unique_ptr<CK_BYTE[]> block;
    // A zero length still allocates a distinct block, so any write into it is reported.
    explicit out_buffer(CK_ULONG length) : block(new CK_BYTE[length]) {}
};

using data_entry = CK_RV (*)(kr::token_link*, kr::operation_record*, CK_BYTE*, CK_ULONG, CK_BYTE*,
                             CK_ULONG*);

// The application's two calls: the length query, then a buffer of that
// length (or one byte short, which must be refused).
void sized_call(FuzzedDataProvider& in, kr::token_link& link, kr::operation_record* op,
                data_entry entry, bytes& input) {
    CK_ULONG length = 0;
    // A NULL output asks only for the length; a refusal here ends the operation.
    if (entry(&link, op, ptr(input), input.size(), nullptr, &length) != CKR_OK) return;
    expect(length <= 0x10000, "an output length no RSA or EC key gives");
    // One time in four a nonzero length gets a buffer one short: 256 becomes 255.
    const bool short_by_one = length != 0 && in.ConsumeIntegralInRange(0, 3) == 0;
    const CK_ULONG capacity = short_by_one ? length - 1 : length;
    out_buffer out(capacity);
    // produced is in-out: it carries the capacity in and the written length back.
    CK_ULONG produced = capacity;
    const CK_RV rv = entry(&link, op, ptr(input), input.size(), out.block.get(), &produced);
    if (rv == CKR_OK) expect(produced <= capacity, "more output than the buffer holds");
}

// The same two-step call for a multi-part signature, always with a full-size buffer.
void final_call(kr::token_link& link, kr::operation_record* op) {
    CK_ULONG length = 0;
    if (kr::driver_sign_final(&link, op, nullptr, &length) != CKR_OK) return;
    out_buffer out(length);
    CK_ULONG produced = length;
    if (kr::driver_sign_final(&link, op, out.block.get(), &produced) == CKR_OK)
        expect(produced <= length, "more signature than the buffer holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The first byte decides whether the channel starts up under the fixed keys.
    krfuzz::scripted_link fake(in.ConsumeBool());
    kr::token_link& link = fake.link;

    const CK_MECHANISM_TYPE type = pick(in, mechanisms);
    const int operation = in.ConsumeIntegralInRange(0, 3);  // encrypt, decrypt, sign, verify
    const bool multi_part = in.ConsumeBool();
    bytes label = krfuzz::take(in, 40);
    // An empty label goes in as NULL with length 0.
    CK_RSA_PKCS_OAEP_PARAMS oaep{pick(in, hashes), pick(in, mgfs), CKZ_DATA_SPECIFIED, ptr(label),
                                 label.size()};
    CK_RSA_PKCS_PSS_PARAMS pss{pick(in, hashes), pick(in, mgfs), 0};
    const int salt = in.ConsumeIntegralInRange(0, 4);
    // Choices 0 to 3 give salt lengths 0, 16, 32 or 48; choice 4 takes any CK_ULONG.
    pss.sLen = salt == 4 ? in.ConsumeIntegral<CK_ULONG>() : CK_ULONG(salt * 16);
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (type == CKM_RSA_PKCS_OAEP) {
        mechanism.pParameter = &oaep;
        mechanism.ulParameterLen = sizeof oaep;
    } else if (type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS ||
               type == CKM_SHA384_RSA_PKCS_PSS || type == CKM_SHA512_RSA_PKCS_PSS) {
        mechanism.pParameter = &pss;
        mechanism.ulParameterLen = sizeof pss;
    }
    // Input and signature are taken before any reply, so every byte after them feeds the token's
    // replies.
    bytes input = krfuzz::take(in, 600);
    bytes signature = krfuzz::take(in, 600);

    // Every request frame from here on, init included, takes its reply from the remaining input by
    // reference.
    fake.device->next_reply = [&](const std::uint8_t*, std::size_t) { return token_reply(in, link); };

    using init_fn = CK_RV (*)(kr::token_link*, CK_MECHANISM*, CK_OBJECT_HANDLE, kr::operation_record**);
    const init_fn inits[] = {kr::driver_encrypt_init, kr::driver_decrypt_init, kr::driver_sign_init,
                             kr::driver_verify_init};
    kr::operation_record* op = nullptr;
    // Key handle 1 is only ever answered by the scripted replies.
    if (inits[operation](&link, &mechanism, 1, &op) != CKR_OK) {
        expect(op == nullptr, "a record handed out with a failure");
        return 0;
    }
    expect(op != nullptr && op->context != nullptr, "success without a context");

    switch (operation) {
        case 0: sized_call(in, link, op, kr::driver_encrypt, input); break;
        case 1: sized_call(in, link, op, kr::driver_decrypt, input); break;
        case 2:
            if (multi_part) {
                // Up to three updates with the same data, stopping at the first failure; final
                // still runs after one.
                for (int i = 0; i < 3 && kr::driver_sign_update(&link, op, ptr(input), input.size()) == CKR_OK; ++i) {
                }
                final_call(link, op);
            } else {
                sized_call(in, link, op, kr::driver_sign, input);
            }
            break;
        case 3:
            if (multi_part) {
                for (int i = 0; i < 3 && kr::driver_verify_update(&link, op, ptr(input), input.size()) == CKR_OK; ++i) {
                }
                (void)kr::driver_verify_final(&link, op, ptr(signature), signature.size());
            } else {
                (void)kr::driver_verify(&link, op, ptr(input), input.size(), ptr(signature), signature.size());
            }
            break;
    }
    // The record is released whatever the data calls returned.
    kr::destroy_operation(op);
    return 0;
}
