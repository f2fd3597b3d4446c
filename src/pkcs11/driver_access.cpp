/*
 * Holds the table the core calls, which tests can replace (NULL restores production), and the two
 * driver hooks with their default targets.
 */
#include "driver_access.h"

#include "driver/library_entries.h"

namespace kr {

namespace {
const driver_table* active_table = &production_driver_table;
}

const driver_table& driver() { return *active_table; }

void set_driver_table_for_testing(const driver_table* table) {
    active_table = table ? table : &production_driver_table;
}

void (*after_fork_hook)() = &driver_forget_after_fork;

bool (*device_identity_hook)(CK_ULONG, std::uint64_t*) = &driver_device_identity;

}  // namespace kr
