// A later check of "New errors in logs (AWS)" over five full FilterLogEvents
// pages of 1,000 lines in 40 kinds, the saved position read and written
// included; the answers come from memory. Last line:
// "aws log check: <x> ms for 5000 lines".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "check_timing.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/aws/aws.hpp"

namespace vantrel {
namespace {

// Unix time in milliseconds of the first check. The log lines and the later check are placed
// relative to it.
constexpr std::int64_t kStart = 1'700'000'000'000;

// Answers requests from pages and keeps memory and trigger state in maps, so what a check saves
// goes to no database. The fields are public because main swaps their contents between rounds.
class PagesHost final : public PipelineHost {
 public:
  PagesHost() : PipelineHost(PipelinesStore::unavailable("benchmark"), system_clock()) {}
  // The request's nextToken is the index of the page to return: none, or a body that isn't JSON,
  // gives page 0, "3" gives pages[3], and a number past the end gives the last page.
  HttpAnswer send_request(std::string_view, nodes::HttpRequest request) override {
    const auto& bytes = std::get<nodes::BytesBody>(request.body).bytes;
    const Json body = parse_json(bytes).value_or(Json());
    const std::size_t page = body.contains("nextToken") ? std::stoul(body["nextToken"].get<std::string>()) : 0;
    return nodes::HttpResponse{{}, std::nullopt, pages[std::min<std::size_t>(page, pages.size() - 1)], 200};
  }
  std::optional<std::string> memory_get(std::string_view key) override {
    auto it = memory.find(key);
    return it == memory.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void memory_put(std::string_view key, std::string_view value) override { memory[std::string(key)] = value; }
  std::optional<std::string> trigger_state_get(std::string_view key) override {
    auto it = state.find(key);
    return it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void trigger_state_put(std::string_view key, const std::optional<std::string>& value) override {
    if (value) {
      state[std::string(key)] = *value;
    } else {
      // No value means forget the key, so a later get returns nullopt rather than an empty string.
      state.erase(std::string(key));
    }
  }

  std::vector<Json> pages;
  // std::less<> lets find take the string_view key without building a string first.
  std::map<std::string, std::string, std::less<>> memory;
  std::map<std::string, std::string, std::less<>> state;
};

// Five pages; each check's lines get new ids so they all count.
std::vector<Json> make_pages(int round) {
  std::vector<Json> pages;
  for (int p = 0; p < 5; ++p) {
    Json events = Json::array();
    for (int i = 0; i < 1000; ++i) {
      // Numbers run from 0 to 4999 across the pages, which keeps each eventId unique within a
      // round.
      const int n = p * 1000 + i;
      // The two letters come from n % 40 and make the 40 kinds: 4 gives "ea" and 30 gives "eb".
      // The request number, duration and id change from line to line within a kind.
      events.push_back({{"eventId", fmt::format("r{}-e{}", round, n)},
                        {"timestamp", kStart + 60'000 * round + n},
                        {"logStreamName", "2026/10/27/[$LATEST]a1b2c3"},
                        {"message", fmt::format("ERROR {}{} failed for request {} after {} ms: id 7f3a{}",
                                                static_cast<char>('a' + n % 40 % 26), static_cast<char>('a' + n % 40 / 26),
                                                n * 7919, n % 997, n)}});
    }
    Json page{{"events", std::move(events)}};
    // Pages 0 to 3 point to the next one with "1" to "4". The fifth has no token, which ends the
    // chain.
    if (p < 4) page["nextToken"] = std::to_string(p + 1);
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  auto host = std::make_shared<PagesHost>();
  const Json settings{{"region", "eu-west-1"}, {"logGroup", "/aws/lambda/orders"}, {"severity", "ERROR"}};
  auto trigger = nodes::aws_log_errors_factory(settings, TriggerContext{"p/n", "a", host});
  (void)trigger->check(kStart);
  // Copied after the check at kStart, so it holds whatever position that check saved for later
  // ones to start from.
  const auto saved = host->memory;
  host->pages = make_pages(1);
  std::vector<double> times;
  for (int round = 0; round < 30; ++round) {
    // Every round is the same later check from the same saved position.
    host->memory = saved;
    // Anything a round leaves in the trigger state would otherwise carry into the next and change
    // what is measured.
    host->state.clear();
    // Round 1's lines are stamped from kStart + 60,000 to kStart + 64,999, so a check at kStart +
    // 66,000 comes after all of them.
    if (!bench::time_check(times, round, 10, [&] { return trigger->check(static_cast<std::uint64_t>(kStart + 66'000)); })) {
      return 1;
    }
  }
  bench::print_check_times(std::move(times), "aws log check", "5000 lines");
  return 0;
}
