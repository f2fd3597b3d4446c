// The key-information reply (command 28) from a fake token: the parser,
// then every operation-start entry, which sizes its context from the reply
// (key type, usage flags, modulus or signature length), and the length each
// context then announces.
//
// Input: byte 0 control (bit 0: secure channel up), byte 1 mechanism choice,
// then the reply payload.
#include <cryptopp/sha.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mechanisms/context_factories.h"
#include "mechanisms/operation_record.h"
#include "token/object_record.h"
#include "token/wire_format.h"

using krfuzz::expect;

namespace {

constexpr CK_MECHANISM_TYPE mechanisms[] = {
    CKM_RSA_PKCS, CKM_RSA_X_509, CKM_RSA_PKCS_OAEP, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
    CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_ECDSA, CKM_ECDSA_SHA1, CKM_ECDSA_SHA256,
    CKM_ECDSA_SHA384, CKM_ECDSA_SHA512, CKM_SHA256, CKM_MD5, 0x80001234UL,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const krfuzz::bytes reply(data + 2, data + size);
    krfuzz::scripted_link fake(data[0] & 1);
    kr::token_link& link = fake.link;

    kr::key_info info;
    info.key_type = 0xEE;
    fake.answer(reply);
    const kr::command_status status = link.get_key_info(link.session_id, 3, info);
    if (status == kr::command_result::ok) {
        expect(reply.size() == 6, "a reply other than 6 bytes accepted");
        expect(info.lead_byte == reply[0] && info.flags == kr::get_u16le(&reply[1]) &&
                   info.key_type == reply[3] && info.key_size == kr::get_u16le(&reply[4]),
               "fields misread");
    } else {
        expect(info.key_type == 0xEE, "output written on failure");
    }

    // Each init reads the key information once; OAEP also needs parameters.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    const CK_MECHANISM_TYPE type = mechanisms[data[1] % (sizeof mechanisms / sizeof mechanisms[0])];
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (type == CKM_RSA_PKCS_OAEP) {
        mechanism.pParameter = &oaep;
        mechanism.ulParameterLen = sizeof oaep;
    }
    using init_fn = CK_RV (*)(kr::token_link*, CK_MECHANISM*, CK_OBJECT_HANDLE, kr::operation_record**);
    const init_fn inits[] = {kr::driver_encrypt_init, kr::driver_decrypt_init, kr::driver_sign_init,
                             kr::driver_verify_init};
    for (init_fn init : inits) {
        kr::operation_record* op = nullptr;
        fake.answer(reply);
        const CK_RV rv = init(&link, &mechanism, 4, &op);
        if (rv != CKR_OK) {
            expect(op == nullptr, "a record handed out with a failure");
            fake.device->replies.clear();  // unread when the mechanism was refused first
            continue;
        }
        expect(op != nullptr && op->context != nullptr, "success without a context");
        expect(status == kr::command_result::ok, "init succeeded on a malformed key reply");
        // What C_Sign / C_Encrypt with a NULL output would answer.
        if (auto* signer = dynamic_cast<kr::signer_context*>(op->context)) {
            const std::size_t length = signer->signature_length();
            expect(signer->produced_length() <= length, "produced more than announced");
            (void)signer->accepts_data_length(0);
            (void)signer->accepts_data_length(info.key_size);
        } else if (auto* verifier = dynamic_cast<kr::verifier_context*>(op->context)) {
            (void)verifier->accepts_signature_length(info.key_size);
            (void)verifier->accepts_data_length(32);
        } else if (auto* encryptor = dynamic_cast<kr::encryptor_context*>(op->context)) {
            (void)encryptor->output_length(0);
            (void)encryptor->output_length(info.key_size);
            (void)encryptor->output_length(SIZE_MAX);
        } else if (auto* decryptor = dynamic_cast<kr::decryptor_context*>(op->context)) {
            (void)decryptor->output_length(info.key_size);
            (void)decryptor->output_length(SIZE_MAX);
        }
        kr::destroy_operation(op);
    }
    return 0;
}
