// What a step changed on this computer, kept in memory so the user can take
// it back: a file it wrote or the clipboard text it replaced.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/guarded.hpp"

namespace vantrel {

struct UndoFile {
  std::uint64_t modified_ms = 0;  // right after the write
  std::string path;               // canonical when it could be made so
  std::uint64_t size = 0;
  bool operator==(const UndoFile&) const = default;
};
struct UndoClipboard {
  std::string text;  // what the step replaced
  bool operator==(const UndoClipboard&) const = default;
};
struct UndoNothing {
  bool operator==(const UndoNothing&) const = default;
};
using UndoPayload = std::variant<UndoFile, UndoClipboard, UndoNothing>;

struct UndoEntry {
  UndoPayload payload;
  Clock::Monotonic at;  // uptime: time asleep doesn't age a record
};

// (run id, node id)
using UndoKey = std::pair<std::string, std::string>;
using UndoMap = std::map<UndoKey, UndoEntry>;

inline constexpr std::size_t kMaxUndoRecords = 500;

class UndoRecords {
 public:
  explicit UndoRecords(Clock& clock) : clock_(clock) {}

  // The map with stale records gone: a replaced clipboard text after 120 s,
  // anything else after 24 h.
  Guarded<UndoMap>::Lock lock();

  // Keeps one record per step; only the newest clipboard change stays
  // undoable, and the oldest record makes room past 500.
  void record(std::string_view run_id, std::string_view node_id, UndoPayload payload);

  // Wall time, for what an undo writes down.
  std::uint64_t now_ms() const { return clock_.now_ms(); }

 private:
  Clock& clock_;
  Guarded<UndoMap> map_;
};

}  // namespace vantrel
