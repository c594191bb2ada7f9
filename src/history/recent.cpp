/*
 * Gathers past snapshots under a single hold of the reader lock, and gives up everything gathered
 * if a query fails.
 */
#include "history/recent.hpp"

#include "history/history.hpp"
#include "history/reads.hpp"

namespace vantrel::history {

collectors::RecentHistory recent_history(History& history, std::uint64_t now_ms) {
  auto reader = history.reader.lock();
  if (reader.poisoned() || !reader->has_value()) return {};
  sql::Database& db = **reader;
  collectors::RecentHistory out;
  for (std::uint64_t minutes : {5, 10, 15, 30, 60}) {
    const std::uint64_t back = minutes * 60'000;
    auto sample = sample_at(db, now_ms > back ? now_ms - back : 0, kEarlierToleranceMs);
    if (!sample) return {};
    // An age without a sample is skipped, so a position in the list doesn't tell the age.
    if (*sample) out.earlier.push_back(std::move(**sample));
  }
  auto moments = top_cpu_moments(db, now_ms > 3'600'000 ? now_ms - 3'600'000 : 0, now_ms);
  if (!moments) return {};
  for (std::uint64_t at : *moments) {
    // `at` is a stored time, so only an exact match will do.
    auto sample = sample_at(db, at, 0);
    if (!sample) return {};
    if (*sample) out.busiest.push_back(std::move(**sample));
  }
  return out;
}

}  // namespace vantrel::history
