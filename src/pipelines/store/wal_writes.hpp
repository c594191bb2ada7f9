// A way of opening SQLite files whose write-ahead log is written a commit at
// a time instead of a write per frame header and page.
#pragma once

namespace vantrel::sql {

// The name of the VFS to open a database with; null when SQLite's default
// one isn't of the shape this wraps, and the default is used as it is.
const char* batched_log_vfs();

}  // namespace vantrel::sql
