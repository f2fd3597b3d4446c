// C_EncryptInit, C_DecryptInit, C_SignInit and C_VerifyInit when the key
// lookup meets a device that fails: a device error, never "no such key".
// The token's refusals of the key keep CKR_KEY_HANDLE_INVALID.
#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "crypto_harness.h"

namespace kr::p11_it {
namespace {

// Command numbers of the emulated token; each fault below is queued against one of them.
constexpr std::uint8_t read_object_command = 20;
constexpr std::uint8_t key_info_command = 28;

// One test case: its name, printed by PrintTo and turned into the test name, the command the fault
// targets, the setup that installs the fault on the device, and the code every started operation
// must return.
struct lookup_fault {
    const char* name;
    std::uint8_t command;  // the lookup command the fault falls on
    std::function<void(kremu::token_device&, std::uint8_t command)> arrange;
    CK_RV expected;
};

// Queues a reply fault of the given kind against the command on the device's fault list; refuse
// below differs only in giving the fault a device status to answer with.
void spoil(kremu::token_device& token, kremu::reply_fault kind, std::uint8_t command) {
    token.faults().replies.push_back({.kind = kind, .command = command, .times = 0});
}

void refuse(kremu::token_device& token, kremu::device_status status, std::uint8_t command) {
    token.faults().replies.push_back(
        {.kind = kremu::reply_fault::status, .command = command, .times = 0, .status = status});
}

// spoiled and refused fix the fault kind or status when the table is built and leave the command
// open, so a row gets its command only when arrange is called with f.command.
std::function<void(kremu::token_device&, std::uint8_t)> spoiled(kremu::reply_fault kind) {
    return [kind](kremu::token_device& t, std::uint8_t command) { spoil(t, kind, command); };
}

std::function<void(kremu::token_device&, std::uint8_t)> refused(kremu::device_status status) {
    return [status](kremu::token_device& t, std::uint8_t command) { refuse(t, status, command); };
}

// Ignores the command: the device is set to vanish on the transfer after the current count, so
// with 7 transfers done it goes at transfer 8, whatever command that transfer carries.
void vanish(kremu::token_device& t, std::uint8_t) {
    t.faults().vanish_at_transfer = t.transfer_count() + 1;
}

// Refusals for a missing or unusable key must stay CKR_KEY_HANDLE_INVALID; every transport or
// device failure must become CKR_DEVICE_ERROR instead of being read as a missing key.
const lookup_fault faults[] = {
    {"key information: token unplugged", key_info_command, vanish, CKR_DEVICE_ERROR},
    {"key information: transfer fails", key_info_command, spoiled(kremu::reply_fault::fail),
     CKR_DEVICE_ERROR},
    {"key information: no reply", key_info_command, spoiled(kremu::reply_fault::drop),
     CKR_DEVICE_ERROR},
    {"key information: bad magic", key_info_command, spoiled(kremu::reply_fault::bad_magic),
     CKR_DEVICE_ERROR},
    {"key information: one byte short", key_info_command,
     spoiled(kremu::reply_fault::short_reply), CKR_DEVICE_ERROR},
    {"key information: device fault", key_info_command,
     refused(kremu::device_status::device_fault), CKR_DEVICE_ERROR},
    {"key information: no usable key", key_info_command,
     refused(kremu::device_status::key_invalid), CKR_KEY_HANDLE_INVALID},
    {"key information: no such object", key_info_command,
     refused(kremu::device_status::object_invalid), CKR_KEY_HANDLE_INVALID},
    {"PSS modulus: transfer fails", read_object_command, spoiled(kremu::reply_fault::fail),
     CKR_DEVICE_ERROR},
    {"PSS modulus: device fault", read_object_command,
     refused(kremu::device_status::device_fault), CKR_DEVICE_ERROR},
    {"PSS modulus: no such object", read_object_command,
     refused(kremu::device_status::object_invalid), CKR_KEY_HANDLE_INVALID},
};

// gtest prints the parameter through this overload, so failure messages show the case name.
void PrintTo(const lookup_fault& f, std::ostream* out) { *out << f.name; }

class KeyLookupFaults : public CryptoTest, public ::testing::WithParamInterface<lookup_fault> {};

TEST_P(KeyLookupFaults, EveryOperationStartReportsIt) {
    const lookup_fault& f = GetParam();
    const key_pair keys = import(shared_rsa(1024).parts);
    mechanism pkcs(CKM_RSA_PKCS);
    auto pss = mechanism::pss(CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256, CKG_MGF1_SHA256, 32);
    // Faults on the read-object command are the PSS modulus cases; only the sign and verify starts
    // run for them, with a PSS mechanism, while the other cases run all four starts with
    // CKM_RSA_PKCS.
    const bool on_modulus = f.command == read_object_command;
    const struct {
        const char* name;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_OBJECT_HANDLE key;
        bool pss_capable;
    } starts[] = {
        {"C_SignInit", p11->C_SignInit, keys.priv, true},
        {"C_VerifyInit", p11->C_VerifyInit, keys.pub, true},
        {"C_EncryptInit", p11->C_EncryptInit, keys.pub, false},
        {"C_DecryptInit", p11->C_DecryptInit, keys.priv, false},
    };
    // Arranged once before the loop, yet every start in it must return f.expected, so the fault
    // has to keep acting after the first start meets it.
    f.arrange(token.device(), f.command);
    for (const auto& s : starts) {
        if (on_modulus && !s.pss_capable) continue;
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.init(session, on_modulus ? pss.get() : pkcs.get(), s.key), f.expected);
    }
}

// gtest allows only letters, digits and underscores in parameter names, so each name keeps its
// alphanumerics: "key information: bad magic" becomes "keyinformationbadmagic".
INSTANTIATE_TEST_SUITE_P(Faults, KeyLookupFaults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<lookup_fault>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name;
                         });

}  // namespace
}  // namespace kr::p11_it
