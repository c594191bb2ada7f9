/*
 * Keeps undo records in a map reached through lock(), which first drops the expired ones. No timer
 * does this, so a stale record goes on the next access. record() makes its changes under that same
 * held lock.
 */
#include "pipelines/kinds/undo_records.hpp"

#include <algorithm>
#include <chrono>

namespace vantrel {
namespace {

using std::chrono::seconds;

constexpr seconds kClipboardLifetime{120};
constexpr seconds kOtherLifetime{86'400};

bool is_clipboard(const UndoEntry& entry) { return std::holds_alternative<UndoClipboard>(entry.payload); }

}  // namespace

Guarded<UndoMap>::Lock UndoRecords::lock() {
  auto held = map_.lock();
  const auto now = clock_.monotonic();
  std::erase_if(*held, [&](const auto& item) {
    const auto age = std::chrono::duration_cast<seconds>(now - item.second.at);
    // Age is cut to whole seconds: a clipboard text at 119.9 s counts as 119 and stays, at 120 s
    // it goes.
    return age >= (is_clipboard(item.second) ? kClipboardLifetime : kOtherLifetime);
  });
  return held;
}

void UndoRecords::record(std::string_view run_id, std::string_view node_id, UndoPayload payload) {
  if (run_id.empty()) return;
  auto held = lock();
  if (std::holds_alternative<UndoClipboard>(payload)) {
    std::erase_if(*held, [](const auto& item) { return is_clipboard(item.second); });
  }
  if (held->size() >= kMaxUndoRecords) {
    // The first of equal times stays chosen.
    auto oldest = std::min_element(held->begin(), held->end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    // The map is full here, so min_element can't return end().
    held->erase(oldest);
  }
  held->insert_or_assign(UndoKey{std::string(run_id), std::string(node_id)},
                         UndoEntry{std::move(payload), clock_.monotonic()});
}

}  // namespace vantrel
