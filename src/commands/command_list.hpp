// Every command a page can call: name, kind, arguments in the order they are
// read, and the windows that may call it. The dispatcher, the permission
// table and the page's list of names are all made from this one list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vantrel::commands {

// Synchronous commands run at once on the main thread; asynchronous ones as
// tasks on the shared async runtime.
enum class Kind : std::uint8_t { sync, async };

enum class Arg : std::uint8_t {
  text,
  optional_text,
  boolean,
  optional_boolean,
  u32,
  optional_u32,
  u64,
  optional_u64,
  number,
  texts,
  optional_texts,
  object,
  json,
  optional_json,
  record,           // read by its owner's rules, named by `Param::record`
  optional_record,
};

bool is_optional(Arg kind);

struct Param {
  std::string_view name;  // the member of the argument object, lowerCamelCase
  Arg kind = Arg::json;
  std::string_view record = {};
};

// The windows a command may be called from.
enum WindowSet : std::uint8_t {
  kMainWindow = 1,
  kPipelineWindows = 2,
  kApprovalsWindow = 4,
  kFeedWindows = 8,
  kDragGhostWindow = 16,
};

inline constexpr std::size_t kMaxParams = 5;

struct CommandEntry {
  std::string_view name;
  Kind kind = Kind::sync;
  std::uint8_t windows = kMainWindow;
  std::array<Param, kMaxParams> params{};
  std::size_t param_count = 0;

  constexpr CommandEntry() = default;
  constexpr CommandEntry(std::string_view n, Kind k, std::uint8_t w, std::initializer_list<Param> ps)
      : name(n), kind(k), windows(w) {
    for (const Param& p : ps) params[param_count++] = p;
  }
  std::span<const Param> parameters() const { return {params.data(), param_count}; }
};

std::span<const CommandEntry> command_list();
// Exact, case-sensitive match of the whole name in `list`, which is sorted
// by name; null when there is none.
const CommandEntry* find_command(std::span<const CommandEntry> list, std::string_view name);
// The same in command_list().
const CommandEntry* find_command(std::string_view name);

}  // namespace vantrel::commands
