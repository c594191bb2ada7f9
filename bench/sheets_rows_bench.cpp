// 200 checks of "New or changed row (Google Sheets)" on a tab of 5,000 rows
// and 26 columns, served over TLS by the loopback Sheets; one cell changes
// before each check, which reports that row. Each check is timed from the
// call to its items: the request, the answer read and parsed, 5,000 digests,
// and the memory written to the pipelines database by the real host. Last
// line: "sheets row check: <x> ms per check".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/sheets/sheets_kinds.hpp"
#include "support/google_files_fake.hpp"
#include "support/sleepless_host.hpp"
#include "support/store_fixture.hpp"

int main() {
  using namespace vantrel;
  constexpr std::size_t kRows = 5'000;
  constexpr std::size_t kColumns = 26;
  constexpr int kChecks = 200;

  testing::GoogleFilesFake google;
  google.put_spreadsheet("s1", "Orders", {"Orders"});
  testing::GoogleFilesFake::Grid rows;
  for (std::size_t r = 0; r < kRows; ++r) {
    auto& cells = rows.emplace_back();
    for (std::size_t c = 0; c < kColumns; ++c) {
      cells.push_back(r == 0 ? fmt::format("Column {}", c) : fmt::format("r{}c{} value", r, c));
    }
  }
  google.set_tab("s1", "Orders", std::move(rows));

  testing::StoreFixture store;
  testing::FakeClock clock;
  auto host = std::make_shared<testing::SleeplessHost>(store.shared(), clock);
  const Json settings{{"files", Json::array({Json{{"id", "s1"}, {"name", "Orders"}}})},
                      {"sheet", "Orders"},
                      {"include", "changed"},
                      {"every", "1"}};
  auto trigger = nodes::make_row_trigger(settings, TriggerContext{"p/n", std::string("g"), host});
  if (auto first = trigger->check(1); !first || !first->empty()) {
    std::fprintf(stderr, "the first check went wrong\n");
    return 1;
  }

  std::vector<double> times;
  for (int round = 0; round < kChecks; ++round) {
    const std::size_t row = 1 + static_cast<std::size_t>(round) * 24 % (kRows - 1);
    google.set_cell("s1", "Orders", row, static_cast<std::size_t>(round) % kColumns, fmt::format("changed {}", round));
    const auto start = std::chrono::steady_clock::now();
    auto items = trigger->check(static_cast<std::uint64_t>(round + 2));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!items || items->size() != 1 || (*items)[0]["rowNumber"] != row + 1) {
      std::fprintf(stderr, "check %d went wrong: %s\n", round,
                   items ? fmt::format("{} items", items->size()).c_str() : items.error().message.c_str());
      return 1;
    }
  }
  double total = 0;
  for (double t : times) total += t;
  std::sort(times.begin(), times.end());
  std::printf("checks: %zu, fastest %.2f ms, median %.2f ms, slowest %.2f ms\n", times.size(), times.front(),
              times[times.size() / 2], times.back());
  std::printf("sheets row check: %.2f ms per check\n", total / static_cast<double>(times.size()));
  return 0;
}
