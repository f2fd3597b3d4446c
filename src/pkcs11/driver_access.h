#pragma once
// The one way the core reaches the token driver.
#include <cstdint>

#include "common/driver_table.h"

namespace kr {

// The table the module ships with; defined by the driver.
extern const driver_table production_driver_table;

// The table the core calls: the production table unless a test replaced it.
const driver_table& driver();

// Points the core at another table (NULL restores the production table).
// Not exported from the module.
void set_driver_table_for_testing(const driver_table* table);

// Called by C_Initialize in a child process after fork, before the fresh core
// is built, so that the layers below can forget what the child inherited
// (device references, library state) without any USB or token traffic: the
// parent still owns the device. Defaults to the driver's own forgetting;
// NULL: nothing to forget.
extern void (*after_fork_hook)();

// Tells the slot rebuild which device sits at an index of the last slot
// count, so that a device that stays attached keeps its slot identifier.
// Defaults to the driver's bus identity; NULL or false: every device is new.
extern bool (*device_identity_hook)(CK_ULONG device_index, std::uint64_t* identity);

}  // namespace kr
