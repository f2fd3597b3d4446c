#pragma once
// Driver entries 0 to 3: the USB library and the slots (one per attached
// token device, named by its index in the device manager's last scan).
#include <cstdint>

#include "common/pkcs11_types.h"

namespace kr {

bool driver_initialize();                                               // 0
void driver_finalize();                                                 // 1
CK_RV driver_slot_count(CK_ULONG* slot_count);                          // 2
CK_RV driver_get_slot_info(CK_ULONG device_index, CK_SLOT_INFO* info);  // 3

// For a child process after fork(), before it builds a fresh core: drops the
// device references the enumerator inherited without any USB call, since the
// USB context and the devices still belong to the parent. Not a table entry.
void driver_forget_after_fork();

// The bus identity of the device at that index of the last slot count, which
// changes when the device is unplugged and plugged in again. False when it is
// not known. Not a table entry.
bool driver_device_identity(CK_ULONG device_index, std::uint64_t* identity);

}  // namespace kr
