// The guest's only ways out of its sandbox: a log, a random source, a
// clock, and in the files guest a two-step read of the one file the step
// before passed on. All run on the runner's main thread, inside the guest's
// call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wasm/wasm.hpp"

namespace vantrel::runner {

// How a file read reaches the main program: the file's text, or an error
// text for the script.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual std::expected<std::string, std::string> read_file(std::string_view handle) = 0;
};

inline constexpr uint64_t log_budget = 4096;
inline constexpr size_t max_guest_text = 4096;
inline constexpr size_t max_file_text = 1'048'576;
inline constexpr std::string_view file_too_large = "the file is over 1 MB";
inline constexpr std::string_view no_file_reader = "couldn't read the file";

// One run's host data, made fresh for the run and dropped with its store.
struct HostState {
  HostState(uint64_t memory_limit, FileReader* reader) : limiter(memory_limit), reader(reader) {}

  std::vector<std::string> logs;
  uint64_t logged = 0;   // bytes counted against the log budget
  std::string pending;   // what the last read left for take
  wasm::MemoryLimiter limiter;
  FileReader* reader;    // none: every read answers no_file_reader

  // One log line from the guest's bytes (already cut to 4,096): kept whole
  // while the budget lasts, the first that doesn't fit cut and marked with
  // "…", later ones dropped.
  void log(std::span<const uint8_t> bytes);
  // Asks the reader for the handle and leaves its answer in pending: the
  // text's length, or -(error length + 1).
  int64_t read(std::span<const uint8_t> handle);
  // Hands over and forgets what read left.
  std::string take();
};

// A uniform number in [0, 1) with 53 random bits from `entropy` (8 bytes),
// 0 when the source fails.
double random_unit(bool (*entropy)(void* buffer, size_t length));
// The same from the operating system's entropy source.
double host_random();
// Microseconds since 1970 at `when`, in whole seconds; 0 before 1970.
double now_us_at(std::chrono::system_clock::time_point when);
double host_now_us();

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const uint8_t> bytes);

// A linker holding log, random and host_now_us, and with `files` read and
// take as well, all working on the calling store's HostState.
wasm::Linker add_host_functions(bool files);

}  // namespace vantrel::runner
