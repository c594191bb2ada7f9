// cloud_prepare through the command dispatcher, as the page asks on the main
// thread: a 500-app snapshot, a week of history, the privacy filter on and a
// key in an in-memory keyring. The settings copy, the sample copy, the
// history reads, the machine summary, the filter, the request and its JSON.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "base/task_pool.hpp"
#include "bench_database.hpp"
#include "collectors/monitor_states.hpp"
#include "commands/commands.hpp"
#include "history/history.hpp"
#include "history/writer.hpp"
#include "history_bench.hpp"
#include "platform/ipc.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"

namespace {

using namespace vantrel;

constexpr int kPrepareRuns = 30;

class MemorySecrets final : public platform::SecretBackend {
 public:
  std::expected<std::string, platform::SecretFailure> read(std::string_view, std::string_view account) override {
    auto found = items_.find(std::string(account));
    if (found == items_.end()) return std::unexpected(platform::SecretFailure{platform::SecretMiss::not_found, ""});
    return found->second;
  }
  std::expected<void, std::string> write(std::string_view, std::string_view account, std::string_view value) override {
    items_[std::string(account)] = std::string(value);
    return {};
  }
  std::expected<void, platform::SecretFailure> remove(std::string_view, std::string_view account) override {
    items_.erase(std::string(account));
    return {};
  }

 private:
  std::map<std::string, std::string> items_;
};

collectors::MonitorSnapshot five_hundred_apps(std::uint64_t ts) {
  collectors::MonitorSnapshot s = bench::busy_bucket(ts);
  s.apps.clear();
  for (int i = 0; i < 500; ++i) {
    collectors::AppEntry app;
    app.id = fmt::format("app-{}", i);
    app.name = fmt::format("Program {}", i);
    app.cpu_percent = static_cast<float>(i % 37) * 0.7f;
    app.memory_bytes = 10'000'000u * static_cast<unsigned>(i % 50 + 1);
    app.process_count = 2;
    for (int p = 0; p < 2; ++p) {
      collectors::ProcessRow row;
      row.pid = static_cast<std::uint32_t>(1000 + i * 2 + p);
      row.name = fmt::format("program-{}-{}", i, p);
      row.exe = fmt::format("/home/bench-user/.local/bin/program-{}", i);
      row.memory_bytes = app.memory_bytes / 2;
      app.processes.push_back(std::move(row));
    }
    s.apps.push_back(std::move(app));
  }
  return s;
}

}  // namespace

int main() {
  ::setenv("HOME", "/home/bench-user", 1);
  ::setenv("USER", "bench-user", 1);
  install_keychain(std::make_shared<Keychain>(std::make_shared<MemorySecrets>()));
  if (!keychain_write(ai::api_key_item(ai::CloudProvider::anthropic), "sk-ant-bench")) return 1;

  bench::BenchFolder folder;
  auto history = bench::open_bench_history(folder.path());
  if (!history) return 1;
  const std::uint64_t end = bench::kHistoryStart + bench::kHistoryWeekMs;
  {
    auto reader = history->reader.lock();
    for (std::uint64_t ts = bench::kHistoryStart; ts < end; ts += 10'000) {
      if (auto ok = history::write_sample(**reader, bench::busy_bucket(ts)); !ok) {
        fmt::print(stderr, "{}\n", ok.error());
        return 1;
      }
    }
    (void)(*reader)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto latest = std::make_shared<collectors::LatestSnapshot>();
  *latest->snapshot.lock() = five_hundred_apps(end);
  auto ai_state = ai::load_ai_state(folder.path());

  auto states = std::make_shared<platform::ManagedStates>();
  states->manage(history);
  states->manage(latest);
  states->manage(ai_state);
  TaskPool pool(2, "bench-pool");
  commands::Dispatcher dispatcher(commands::command_list(), commands::built_in_commands(), states, pool);
  const auto args = std::make_shared<const Json>(
      Json{{"messages", Json::array({{{"role", "user"}, {"content", "Why is bench-user's computer slow?"}}})}});
  std::size_t bytes = 0;
  auto ask = [&] {
    platform::CommandCall call{"cloud_prepare", args, "main", nullptr, [&](platform::CommandAnswer answer) {
                                 bytes = answer ? platform::answer_text(*answer).size() : 0;
                               }};
    dispatcher.dispatch(call);  // synchronous: answered before it returns
  };
  ask();
  if (bytes < 1000) {
    fmt::print(stderr, "cloud_prepare gave no request\n");
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < kPrepareRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ask();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  fmt::print("apps: 500, history: {} samples, answer: {} bytes, runs: {}\n", bench::kHistoryWeekMs / 10'000, bytes,
             kPrepareRuns);
  fmt::print("cloud prepare: {:.3f} ms\n", times[times.size() / 2]);
  return 0;
}
