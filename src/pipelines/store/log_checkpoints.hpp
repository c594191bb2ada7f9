// Copies a connection's write-ahead log back into its database file from a
// connection and thread of their own. SQLite's own checkpoint runs inside the
// commit that crosses its threshold, and that commit then waits for the copy
// and for two syncs to reach the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace vantrel::sql {

class LogCheckpoints {
 public:
  // Frames a background copy waits for, and the log's length at which the
  // writer checks in what is left itself: a log starts over only when a
  // commit finds all of it copied, which under steady commits happens only
  // if the writer does the last copy. It waits for a copy under way only
  // once the log is longer still.
  static constexpr int kCopyEvery = 200;
  static constexpr int kMostFrames = 2400;
  static constexpr int kWaitFrames = kMostFrames + kCopyEvery;

  // Takes over the automatic checkpoints of `writer`, a connection in WAL
  // mode that outlives the returned object and is used by one thread at a
  // time. Closing the writer last still checks the whole log in.
  static std::expected<std::unique_ptr<LogCheckpoints>, std::string> start(sqlite3* writer);
  // Waits for a copy under way and gives the writer SQLite's own checkpoints
  // back.
  ~LogCheckpoints();
  LogCheckpoints(const LogCheckpoints&) = delete;
  LogCheckpoints& operator=(const LogCheckpoints&) = delete;

 private:
  LogCheckpoints(sqlite3* writer, sqlite3* copier);
  static int committed(void* self, sqlite3* db, const char* schema, int frames);
  void ask();
  void wait_for_copy();
  void copy_when_asked();

  sqlite3* writer_;
  sqlite3* copier_;
  std::atomic<int> copied_{0};  // frames of the log the last copy left checked in
  std::atomic<bool> asked_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable copy_ended_;
  bool pending_ = false;   // under mutex_
  bool copying_ = false;   // under mutex_
  bool stopping_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace vantrel::sql
