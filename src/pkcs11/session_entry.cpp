/*
 * Ends a session's operation through destroy_operation, and clears all the search state together
 * in end_search.
 */
#include "session_entry.h"

#include "mechanisms/operation_record.h"

namespace kr {

void operation_ender::operator()(operation_record* record) const { destroy_operation(record); }

void session_entry::end_search() {
    search_results.reset();
    search_count = 0;
    search_cursor = 0;
    search_active = false;
}

}  // namespace kr
