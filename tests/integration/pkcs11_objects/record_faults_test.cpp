// A read-object reply that ends before the items its header announces is a
// device error, never a missing attribute read as empty; the link stays in
// step, so the next read is whole.
#include "p11_harness.h"

namespace kr::p11_it {
namespace {

class P11RecordFaults : public ModuleTest {
protected:
    // Assigning instead of appending drops the previous pass's rule, so each loop pass runs with
    // only this one fault armed and no earlier, unspent rule can strike a later read.
    void spoil_next_record(kremu::reply_fault kind) {
        kremu::reply_fault_rule rule;
        rule.kind = kind;
        token.device().faults().replies = {rule};
    }
};

TEST_F(P11RecordFaults, TruncatedRecordIsADeviceErrorAndTheNextReadIsWhole) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const CK_OBJECT_HANDLE key = create(std::move(rsa_public_template(rsa).text(CKA_LABEL, "last")));
    const CK_OBJECT_HANDLE certificate = create(attrs{}
                                                    .ulong(CKA_CLASS, CKO_CERTIFICATE)
                                                    .ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                                    .add(CKA_VALUE, {0x30, 0x00}));
    // The cases pair both cut kinds with a key and a certificate; one case asks for CKA_CLASS,
    // which its name places in the record header, so a bare record fails even for an attribute
    // that is not an item.
    const struct {
        const char* name;
        kremu::reply_fault fault;
        CK_OBJECT_HANDLE object;
        CK_ATTRIBUTE_TYPE type;
    } cases[] = {
        {"last item cut from a key", kremu::reply_fault::short_record, key, CKA_LABEL},
        {"every item cut from a key", kremu::reply_fault::bare_record, key, CKA_MODULUS_BITS},
        {"every item cut, attribute from the header", kremu::reply_fault::bare_record, key,
         CKA_CLASS},
        {"last item cut from a certificate", kremu::reply_fault::short_record, certificate,
         CKA_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spoil_next_record(c.fault);
        CK_ULONG value = 0xA5A5;
        CK_ATTRIBUTE a{c.type, &value, sizeof value};
        EXPECT_EQ(p11->C_GetAttributeValue(session, c.object, &a, 1), CKR_DEVICE_ERROR);
        // The rule must be spent by this read alone, so the three reads below run on unspoiled
        // replies and show that the cut reply left nothing behind on the link.
        EXPECT_TRUE(token.device().faults().replies.front().used_up);

        // All three attributes are read again after each case, from both objects, so a link left
        // out of step by any of the four faults would show up here.
        EXPECT_EQ(read_ulong(key, CKA_MODULUS_BITS), 1024u);
        EXPECT_EQ(read(key, CKA_LABEL), bytes_of("last"));
        EXPECT_EQ(read(certificate, CKA_VALUE), (bytes{0x30, 0x00}));
    }
}

TEST_F(P11RecordFaults, EveryTemplateEntryFailsWithTheRecord) {
    const rsa_parts& rsa = shared_rsa(1024).parts;
    const CK_OBJECT_HANDLE key = create(std::move(rsa_public_template(rsa).text(CKA_LABEL, "k")));
    spoil_next_record(kremu::reply_fault::short_record);
    CK_ULONG bits = 0;
    CK_BYTE label[8] = {};
    CK_ATTRIBUTE t[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_LABEL, label, sizeof label}};
    EXPECT_EQ(p11->C_GetAttributeValue(session, key, t, 2), CKR_DEVICE_ERROR);
    // bits stays 0: no template entry is filled from the partial record, not even one the cut may
    // have left intact, and the call reports only the device error.
    EXPECT_EQ(bits, 0u);
}

}  // namespace
}  // namespace kr::p11_it
