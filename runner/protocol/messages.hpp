// The messages between the main program and vantrel-sandbox, and the JSON
// rules both sides read and write them by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::runner {

using Json = nlohmann::json;

// Arrays and objects nest at most this deep, a message counting as the first level.
inline constexpr int max_json_depth = 127;

// memoryMb counts in units of this many bytes.
inline constexpr uint64_t mib = 1'048'576;

// A request's limits, chosen by the main program; the runner applies no
// default or cap of its own.
struct Limits {
  uint64_t ms = 0;         // time limit
  uint32_t memory_mb = 0;  // linear memory, in MiB
  uint64_t fuel = 0;       // instruction budget
};

enum class FailureKind { time, fuel, memory, stack, output, script, internal };

// "time", "fuel", ... as the messages write them.
std::string_view failure_name(FailureKind kind);
std::optional<FailureKind> failure_named(std::string_view name);

struct RunResult {
  Json output;  // null when the run failed
  std::optional<FailureKind> failure;
  std::optional<std::string> message;
  std::vector<std::string> logs;
  uint64_t elapsed_ms = 0;
  uint64_t fuel_used = 0;
};

// To the runner.
struct RunMessage {
  uint64_t id = 0;
  std::string source;
  Json input;
  bool files = false;
  Limits limits;
};
struct FileMessage {
  uint64_t id = 0;
  std::optional<std::string> text;
  std::optional<std::string> error;
};
using ToRunner = std::variant<RunMessage, FileMessage>;

// From the runner.
struct ReadyMessage {
  bool sandboxed = false;
};
struct ReadFileMessage {
  uint64_t id = 0;
  std::string handle;
};
struct DoneMessage {
  uint64_t id = 0;
  RunResult result;
};
using FromRunner = std::variant<ReadyMessage, ReadFileMessage, DoneMessage>;

// One JSON value in UTF-8 with whitespace around it, nesting at most
// max_json_depth, the last of a repeated key kept, integers from -2^63 to
// 2^64 - 1 kept as integers, and an escape of half a surrogate pair
// without its other half read as U+FFFD. Requests are read by the same rules.
std::optional<Json> read_json(std::string_view text);
// Compact, members in byte order of their keys, "/" unescaped, control
// characters as \b \t \n \f \r or \u00xx.
std::string write_json(const Json& value);

// The runner's strict reading: the type exactly once, the named members
// once each and of their exact types; other members ignored. None when the
// payload is not a valid message.
std::optional<ToRunner> decode_to_runner(std::string_view payload);
// The main program's reading of what the runner sends: every member
// required, an unknown type refused; the error says what was wrong.
std::optional<FromRunner> decode_from_runner(std::string_view payload, std::string* why = nullptr);

// Members in the order both sides write them.
std::string encode(const ToRunner& message);
std::string encode(const FromRunner& message);

}  // namespace vantrel::runner
