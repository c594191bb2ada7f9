/*
 * Averages monitor ticks over fixed ten-second buckets and tracks the stretches without history.
 * add sums ticks into one open bucket, and finish turns the sums into a sample once a tick falls
 * into another bucket; no timer closes it, so next_start_ms tells the caller from when a tick will
 * do so. SpanTracker holds separate state: when a step says `closed`, the caller must drop the
 * bucket being filled, as neither class knows of the other.
 */
#include "collectors/buckets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vantrel::collectors {

std::uint64_t round_to_count(double value) {
  // Written as a negated test so that not-a-number also ends here.
  if (!(value > 0)) return 0;
  value = std::round(value);
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::optional<history::HistoryMessage::Sample> HistoryBuckets::add(const MonitorSnapshot& tick) {
  // A tick at 25,300 ms has index 2, the bucket from 20,000 to 29,999.
  const std::uint64_t index = tick.timestamp_ms / kBucketMs;
  std::optional<history::HistoryMessage::Sample> finished;
  // Any other index closes the bucket, even an earlier one after the clock was set back. The tick
  // itself counts only towards the new bucket.
  if (bucket_ && bucket_->index != index) {
    finished = finish(*bucket_);
    bucket_.reset();
  }
  if (!bucket_) {
    // Built aside: clang can't yet tell a nested type with member defaults
    // is default-constructible inside its own class.
    Bucket fresh;
    fresh.index = index;
    bucket_ = std::move(fresh);
  }
  Bucket& b = *bucket_;
  ++b.ticks;
  b.cpu += tick.cpu.usage_percent;
  b.unattributed += tick.cpu.unattributed_percent;
  b.memory += static_cast<double>(tick.memory.used_bytes);
  b.swap += static_cast<double>(tick.memory.swap_used_bytes);
  b.disk_read += static_cast<double>(tick.disk.read_bps);
  b.disk_write += static_cast<double>(tick.disk.write_bps);
  b.net_rx += static_cast<double>(tick.network.rx_bps);
  b.net_tx += static_cast<double>(tick.network.tx_bps);
  b.processes += static_cast<double>(tick.process_count);
  // Totals, cores and network status are not averaged: the last tick's values stand.
  b.cores = tick.cpu.logical_cores;
  b.memory_total = tick.memory.total_bytes;
  b.swap_total = tick.memory.swap_total_bytes;
  b.per_app = tick.network.per_app;
  for (const auto& app : tick.apps) {
    AppSums& sums = b.apps[app.id];
    sums.name = app.name;
    sums.is_self = app.is_self;
    sums.cpu += app.cpu_percent;
    sums.memory += static_cast<double>(app.memory_bytes);
    sums.disk_read += static_cast<double>(app.disk_read_bps);
    sums.disk_write += static_cast<double>(app.disk_write_bps);
    sums.net_rx += static_cast<double>(app.net_rx_bps);
    sums.net_tx += static_cast<double>(app.net_tx_bps);
    sums.most_processes = std::max(sums.most_processes, app.process_count);
  }
  return finished;
}

std::optional<std::uint64_t> HistoryBuckets::next_start_ms() const {
  if (!bucket_) return std::nullopt;
  return (bucket_->index + 1) * kBucketMs;
}

history::HistoryMessage::Sample HistoryBuckets::finish(const Bucket& b) {
  // At least 1, since add counts a tick as soon as it opens a bucket. An app missing from some
  // ticks is still divided by all of them: 30% in 2 of 5 ticks gives 12%.
  const double n = static_cast<double>(b.ticks);
  std::vector<AppEntry> rows;
  rows.reserve(b.apps.size());
  for (const auto& [id, sums] : b.apps) {
    AppEntry row;
    row.id = id;
    row.name = sums.name;
    row.cpu_percent = static_cast<float>(sums.cpu / n);
    row.memory_bytes = round_to_count(sums.memory / n);
    row.disk_read_bps = round_to_count(sums.disk_read / n);
    row.disk_write_bps = round_to_count(sums.disk_write / n);
    row.net_rx_bps = round_to_count(sums.net_rx / n);
    row.net_tx_bps = round_to_count(sums.net_tx / n);
    row.process_count = sums.most_processes;
    row.is_self = sums.is_self;
    rows.push_back(std::move(row));
  }
  sort_by_share(rows, share_totals(rows));
  // Needs the share order, which puts the program's own entry first. With that entry, 25 apps keep
  // 21 and fold 4 into `rest`; without it they keep 20.
  std::size_t keep = std::min(rows.size(), kBucketApps + (!rows.empty() && rows.front().is_self ? 1 : 0));

  history::HistoryMessage::Sample out;
  MonitorSnapshot& snap = out.snapshot;
  for (std::size_t i = keep; i < rows.size(); ++i) {
    const AppEntry& r = rows[i];
    SnapshotRest& rest = snap.rest;
    ++rest.app_count;
    rest.process_count += r.process_count;
    rest.memory_bytes += r.memory_bytes;
    rest.disk_read_bps += r.disk_read_bps;
    rest.disk_write_bps += r.disk_write_bps;
    rest.net_rx_bps += r.net_rx_bps;
    rest.net_tx_bps += r.net_tx_bps;
    rest.cpu_percent += r.cpu_percent;
  }
  rows.resize(keep);
  // Must follow the cut, which relies on the share order; apps with equal load stay in that order.
  sort_by_load(rows);
  snap.apps = std::move(rows);
  snap.timestamp_ms = b.index * kBucketMs;
  snap.cpu.usage_percent = static_cast<float>(b.cpu / n);
  snap.cpu.unattributed_percent = static_cast<float>(b.unattributed / n);
  snap.cpu.logical_cores = b.cores;
  snap.memory.used_bytes = round_to_count(b.memory / n);
  snap.memory.total_bytes = b.memory_total;
  snap.memory.swap_used_bytes = round_to_count(b.swap / n);
  snap.memory.swap_total_bytes = b.swap_total;
  snap.disk.read_bps = round_to_count(b.disk_read / n);
  snap.disk.write_bps = round_to_count(b.disk_write / n);
  snap.network.rx_bps = round_to_count(b.net_rx / n);
  snap.network.tx_bps = round_to_count(b.net_tx / n);
  snap.network.per_app = b.per_app;
  // The mean of the whole count, while each app holds its peak, so the apps and `rest` can add up
  // to more.
  snap.process_count = round_to_count(b.processes / n);
  return out;
}

SpanTracker::Step SpanTracker::track(bool keep_history, std::uint64_t now_ms) {
  Step step;
  if (!keep_history) {
    if (!open_) {
      open_ = true;
      start_ms_ = now_ms;
      sent_ms_ = now_ms;
      // The opening span has no length, and its start stays the same in each resend: opened at
      // 5,000, it goes out again at 65,000 as 5,000 to 65,000.
      step.send = history::HistoryMessage::Span{start_ms_, now_ms};
    } else if (now_ms >= sent_ms_ + kSpanResendMs) {
      sent_ms_ = now_ms;
      step.send = history::HistoryMessage::Span{start_ms_, std::max(now_ms, start_ms_)};
    }
    return step;
  }
  if (open_) {
    // The clock may have been set back since the opening, so the end is held at the start or
    // later.
    step.send = history::HistoryMessage::Span{start_ms_, std::max(now_ms, start_ms_)};
    step.closed = true;
    open_ = false;
  }
  return step;
}

std::optional<std::uint64_t> SpanTracker::next_send_ms() const {
  if (!open_) return std::nullopt;
  return sent_ms_ + kSpanResendMs;
}

}  // namespace vantrel::collectors
