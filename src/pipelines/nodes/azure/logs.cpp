// The two Log Analytics log-error triggers (every new error, or only a new
// kind of error), the lines new since a saved position, and a test run's
// sample line.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/log_service.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Watches a Log Analytics workspace for new error lines, or for new kinds of error, from a
// position kept between checks. start_azure_logs makes the first position and fetch_azure_logs
// moves it on; both rely on azure_new_log_lines, which reads by arrival time and uses the ids in
// the position to drop lines already read. azure_error_kind gives each line the key by which lines
// are grouped and known kinds remembered. azure_log_service ties start and fetch to one mode, and
// each factory keeps one such service for its triggers. A test run takes the newest matching line
// of the last day instead and leaves no position behind.
constexpr std::size_t kLogRows = 1000;
constexpr std::size_t kLogItemsPerCheck = 10;
constexpr std::int64_t kFirstLookBackMs = 600'000;
constexpr std::int64_t kAzureDayMs = 86'400'000;
// Two hours of allowance between the time a line was generated and the time it arrived.
constexpr std::int64_t kLateGenerationMs = 7'200'000;
// Thirty days, 30 × 86,400,000 ms. The value is too large for 32 bits.
constexpr std::int64_t kAzureKindForgottenMs = 2'592'000'000;

// new_lines reports every kind found among a check's new lines, once per check with its count;
// new_kinds reports a kind only if it isn't known or was last seen over thirty days ago.
enum class AzureLogMode { new_lines, new_kinds };

// A missing or unreadable time gives 0, which can't move a position or a last-seen time forward,
// as both are updated with max.
std::int64_t row_time(const Json& row, std::string_view column) {
  return parse_timestamp_ms(azure_text(row, column)).value_or(0);
}

// Without an id, arrival time and text stand in, as in "5000:disk full". Two such lines with the
// same text and the same millisecond count as one.
std::string line_id(const Json& row, std::int64_t arrived) {
  std::string id = azure_text(row, "FxId");
  if (!id.empty()) return id;
  return fmt::format("{}:{}", arrived, azure_text(row, "FxText"));
}

Json counted_entry(const LogTarget& target, const Json& row, std::uint64_t count) {
  Json item = azure_log_entry(target, row);
  item["count"] = count;
  item["firstSeen"] = azure_text(row, "FxTime");
  return item;
}

// Keeps the latest time a kind was seen, whatever order the rows come in; the queries for recent
// lines return them newest first.
void learn_kind(LogPos& pos, const std::string& kind, std::int64_t at) {
  auto [it, added] = pos.kinds.try_emplace(kind, at);
  if (!added) it->second = std::max(it->second, at);
}

// Makes a position from which only later lines are reported. If a request fails, no position is
// returned.
std::expected<LogPos, HttpError> start_azure_logs(const CursorCall& call, AzureLogMode mode) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  auto target = log_analytics_target(call.host, call.account, call.settings, now);
  if (!target) return std::unexpected(std::move(target.error()));
  LogPos pos;
  pos.hw = now - kFirstLookBackMs;
  pos.since = now;
  // The lines themselves are dropped. The call is made for its effect on pos: it records the ids
  // of the last ten minutes and moves hw, so the first check doesn't report those lines.
  auto lines = azure_new_log_lines(call.host, call.account, *target, call.settings, pos, now);
  if (!lines) return std::unexpected(std::move(lines.error()));
  if (mode == AzureLogMode::new_lines) return pos;
  // The last day's errors are known already, so they never count as new.
  const std::string query = azure_log_query(call.settings, target->subscription, target->readable,
                                            LogWindow::recent(now - kAzureDayMs), severity_setting(call.settings, "ERROR"),
                                            kLogRows);
  auto rows = log_analytics_query(call.host, call.account, *target, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const Json& row : *rows) learn_kind(pos, azure_error_kind(row), row_time(row, "FxTime"));
  prune_log_pos(pos);
  return pos;
}

// Takes pos by value, so a failed request leaves the caller's position as it was and the next
// check reads the same lines again. Lines of kinds A, B, A give two records in new_lines mode, A
// with count 2 and B with count 1.
std::expected<CursorFetch<LogPos>, HttpError> fetch_azure_logs(const CursorCall& call, LogPos pos,
                                                               AzureLogMode mode) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  auto target = log_analytics_target(call.host, call.account, call.settings, now);
  if (!target) return std::unexpected(std::move(target.error()));
  auto rows = azure_new_log_lines(call.host, call.account, *target, call.settings, pos, now);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::map<std::string, std::uint64_t> counts;
  // Holds each reported kind's first row in order of arrival. The pointers lead into rows, which
  // must not change until the records are built.
  std::vector<std::pair<std::string, const Json*>> firsts;
  for (const Json& row : *rows) {
    const std::string kind = azure_error_kind(row);
    ++counts[kind];
    if (mode == AzureLogMode::new_lines) {
      if (counts[kind] == 1) firsts.emplace_back(kind, &row);
      continue;
    }
    auto known = pos.kinds.find(kind);
    // A kind last seen 31 days ago is new again, one seen 29 days ago is not. Each sighting renews
    // the time, so a steadily recurring error stays known.
    const bool is_new = known == pos.kinds.end() || known->second < now - kAzureKindForgottenMs;
    // learn_kind keeps the row's own time, which may be 0 or very old, so the kind can still look
    // new at its next row. This test keeps it to one record per check.
    if (is_new && std::none_of(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == kind; })) {
      firsts.emplace_back(kind, &row);
    }
    // Has to follow the is_new test; learning the kind first would make it known before it was
    // judged.
    learn_kind(pos, kind, row_time(row, "FxTime"));
  }
  CursorFetch<LogPos> fetched;
  for (const auto& [kind, row] : firsts) {
    // Built after the loop, because only then does the count cover all of the kind's lines.
    Json item = counted_entry(*target, *row, counts[kind]);
    if (mode == AzureLogMode::new_kinds) item["kind"] = kind;
    fetched.records.push_back(std::move(item));
  }
  prune_log_pos(pos);
  fetched.memory = std::move(pos);
  return fetched;
}

std::shared_ptr<const CursorService<LogPos>> azure_log_service(AzureLogMode mode) {
  auto service = log_position_service(mode == AzureLogMode::new_lines);
  service->service = "Azure Log Analytics";
  service->diagnostic = "Azure log";
  service->no_account = kAzureNoAccountTrigger;
  service->memory_word = mode == AzureLogMode::new_lines ? "azure-logs" : "azure-kinds";
  service->per_check = kLogItemsPerCheck;
  // mode is captured by value, since the callbacks outlive this call.
  service->start = [mode](const CursorCall& call) { return start_azure_logs(call, mode); };
  service->fetch = [mode](const CursorCall& call, const LogPos& pos) { return fetch_azure_logs(call, pos, mode); };
  return service;
}

}  // namespace

// Gives "p:" and the group when the row has one, else "h:" and 16 hex digits from the first 8
// bytes of a SHA-256 over table and text signature. The prefixes keep the two forms apart. These
// keys are stored in positions, so a change in how they are made would let known errors appear as
// new.
std::string azure_error_kind(const Json& row) {
  const std::string group = azure_text(row, "FxGroup");
  if (!group.empty()) return "p:" + group;
  const std::string digest = sha256(azure_text(row, "FxTable") + "\n" + error_signature(azure_text(row, "FxText")));
  std::string hex;
  // unsigned char keeps bytes from 0x80 up from being formatted as negative numbers; each byte
  // gives exactly two digits.
  for (unsigned char c : std::string_view(digest).substr(0, 8)) hex += fmt::format("{:02x}", c);
  return "h:" + hex;
}

// Reads one page of lines that arrived since pos.hw and returns those not yet in pos.seen. It
// updates pos in place, but only after the query has succeeded.
std::expected<std::vector<Json>, HttpError> azure_new_log_lines(PipelineHost& host, std::string_view account,
                                                                const LogTarget& target, const Json& settings,
                                                                LogPos& pos, std::int64_t now_ms) {
  // With hw ten minutes ago, generation times are searched from two hours and ten minutes back.
  // With hw three days ago the bound is 26 hours back, so a long pause doesn't widen the search
  // without limit.
  const LogWindow window = LogWindow::arrival(pos.hw, std::max(pos.hw, now_ms - kAzureDayMs) - kLateGenerationMs);
  const std::string query = azure_log_query(settings, target.subscription, target.readable, window,
                                            severity_setting(settings, "ERROR"), kLogRows);
  auto rows = log_analytics_query(host, account, target, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Json> fresh;
  std::int64_t newest = pos.hw;
  for (Json& row : *rows) {
    const std::int64_t arrived = row_time(row, "FxArrived");
    newest = std::max(newest, arrived);
    // The window includes hw itself, so lines at the edge come back; those already in seen only
    // have their arrival time renewed.
    auto [it, added] = pos.seen.insert_or_assign(line_id(row, arrived), arrived);
    if (added) fresh.push_back(std::move(row));
  }
  // A full page means more lines may be waiting. Moving rows out above leaves the vector's size
  // unchanged, so this still counts the whole page.
  pos.partial = rows->size() >= kLogRows;
  // A full page of lines already read would be read again and again.
  if (pos.partial && fresh.empty() && newest == pos.hw) ++newest;
  // Rows come oldest arrival first, so after a full page the newest time read is where the next
  // page starts.
  pos.hw = newest;
  prune_log_pos(pos);
  return fresh;
}

// Queries with the triggers' filters but a limit of one row over the last day, newest first. No
// match is reported as a problem, not as an empty sample.
std::expected<Json, StepError> azure_log_errors_sample(const std::optional<std::string>& account,
                                                       PipelineHost& host, std::int64_t now_ms,
                                                       const Json& settings) {
  if (!account || account->empty()) return std::unexpected(step_problem(kAzureNoAccountStep));
  auto target = log_analytics_target(host, *account, settings, now_ms);
  if (!target) return std::unexpected(http_error_to_step_error(std::move(target.error())));
  const std::string query = azure_log_query(settings, target->subscription, target->readable,
                                            LogWindow::recent(now_ms - kAzureDayMs), severity_setting(settings, "ERROR"), 1);
  auto rows = log_analytics_query(host, *account, *target, query);
  if (!rows) return std::unexpected(http_error_to_step_error(std::move(rows.error())));
  if (rows->empty()) return std::unexpected(step_problem("No log line in the last 24 hours matches these settings."));
  return counted_entry(*target, rows->front(), 1);
}

std::unique_ptr<NodeTrigger> azure_log_errors_factory(const Json& settings, const TriggerContext& context) {
  // Created on first use and shared by all triggers from this factory; the other factory has its
  // own, since the mode is fixed in the callbacks.
  static const auto service = azure_log_service(AzureLogMode::new_lines);
  return std::make_unique<CursorTrigger<LogPos>>(service, settings, context);
}

std::unique_ptr<NodeTrigger> azure_error_kinds_factory(const Json& settings, const TriggerContext& context) {
  static const auto service = azure_log_service(AzureLogMode::new_kinds);
  return std::make_unique<CursorTrigger<LogPos>>(service, settings, context);
}

// Input from a real event is passed on without a request. Null input marks a test run, which needs
// an account and fetches a sample line to stand in for the event.
std::expected<StepOutput, StepError> azure_log_trigger_run(RunContext& context, const Json& settings,
                                                           const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAzureNoAccountStep));
  auto sample = azure_log_errors_sample(context.account, *context.host, static_cast<std::int64_t>(context.attempt_ms),
                                        settings);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return pass_on_or_sample(input, std::move(*sample));
}

}  // namespace vantrel::nodes
