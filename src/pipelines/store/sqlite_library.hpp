// Settings of the SQLite library itself, for the whole process.
#pragma once

namespace vantrel::sql {

// Turns off SQLite's memory statistics: nothing here reads them, and keeping
// them takes a process-wide lock around every allocation SQLite makes. Holds
// only when called before SQLite's first use in the process, so every place
// that opens a database calls it first.
void skip_memory_statistics();

}  // namespace vantrel::sql
