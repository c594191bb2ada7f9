// Buckets of 21 apps through the history writer as production sends them:
// the channel, the "history-writer" loop and one WAL commit per bucket with
// synchronous NORMAL. The figure is the wall time from the first send until
// the writer has stored the last bucket, divided by the buckets.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "bench_database.hpp"
#include "history/database.hpp"
#include "history/writer.hpp"
#include "history_bench.hpp"

int main() {
  using namespace vantrel;
  constexpr int kBuckets = 3000;
  bench::BenchFolder folder;
  auto db = history::open_history_db(folder.path() / history::kHistoryFile);
  if (!db) {
    fmt::print(stderr, "can't open: {}\n", db.error());
    return 1;
  }
  // Built before the clock starts: the sampler hands over finished snapshots.
  std::vector<collectors::MonitorSnapshot> buckets;
  for (int i = 0; i < kBuckets; ++i) buckets.push_back(bench::busy_bucket(1'700'000'000'000 + i * 10'000ull));

  auto [sender, receiver] = make_channel<history::HistoryMessage>();
  auto retention = std::make_shared<std::atomic<std::uint32_t>>(90);
  std::optional<history::HistorySender> send(std::move(sender));
  // The writer prunes once when it starts; that is not a bucket's cost.
  std::thread writer([&, receiver = std::move(receiver), db = std::move(*db)]() mutable {
    history::history_writer_loop(std::move(db), std::move(receiver), retention, system_clock());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  for (auto& bucket : buckets) send->send({history::HistoryMessage::Sample{std::move(bucket)}});
  send.reset();  // the writer ends once it has stored every bucket
  writer.join();
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  fmt::print("buckets: {}, apps per bucket: 21\n", kBuckets);
  fmt::print("history bucket write: {:.3f} ms\n", took.count() / kBuckets);
  return 0;
}
