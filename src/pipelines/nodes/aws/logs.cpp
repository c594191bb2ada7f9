// CloudWatch Logs: the settings every log reader shares, FilterLogEvents
// pages, the item made of one line, the read-logs step, and the two
// log-error triggers (every error, or only a new kind of error).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/aws_signing.hpp"
#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/aws/aws.hpp"
#include "pipelines/nodes/cloud/log_service.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kLogsTarget[] = "Logs_20140328.FilterLogEvents";
constexpr std::size_t kLineChars = 2000;
// With 1000 events per page, one trigger read takes in at most 5000 events before it stops and
// leaves the rest to the next check.
constexpr int kTriggerPages = 5;
constexpr int kReadPages = 3;
constexpr std::uint32_t kTriggerPageSize = 1000;
// Five minutes re-read on each check after a complete one, so that lines arriving late with an
// older time are still found. The seen map keeps the re-read lines from being reported twice.
constexpr std::int64_t kOverlapMs = 300'000;
constexpr std::int64_t kAwsDayMs = 86'400'000;
// Thirty days in milliseconds. A kind not seen for longer than this counts as new again.
constexpr std::int64_t kAwsKindForgottenMs = 2'592'000'000;
constexpr std::size_t kKindsPerCheck = 10;

std::string aws_log_text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Strips only the end, so the indentation of a message survives. The result is a view into the
// caller's text and is valid only as long as that text is.
std::string_view aws_trim_end(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      text.remove_suffix(1);
    } else {
      break;
    }
  }
  return text;
}

// A plain substring search, not a word match, and case-sensitive: "warn" is also found inside
// "warning", and callers must lower the text first if case should not matter.
bool aws_has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// Reads minutes from a text setting. "15" and "+15" give 15 and "-5" gives -5, which puts the
// start in the future. Empty text, inner or outer spaces, "1.5", a value too big for 64 bits and a
// JSON number all give 60.
std::int64_t aws_read_minutes(const Json& settings) {
  constexpr std::int64_t kDefault = 60;
  const Json* value = find_member(settings, "minutes");
  if (!value || !value->is_string()) return kDefault;
  std::string_view text = value->get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    // The sign is taken off by hand because from_chars doesn't accept a leading plus. A second
    // sign, as in "+-5", then fails the digit test and gives the default.
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefault;
  }
  std::int64_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (error != std::errc() || end != text.data() + text.size()) return kDefault;
  return negative ? -minutes : minutes;
}

// Keeps the count between 1 and 200: 0 becomes 1 and 500 becomes 200. A negative number, a
// fraction, a text or a missing value gives 50.
std::uint32_t aws_read_max_lines(const Json& settings) {
  const Json* value = find_member(settings, "max");
  if (value && value->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value->get<std::uint64_t>(), 1, 200));
  if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value->get<std::int64_t>(), 1, 200));
  }
  return 50;
}

// now - minutes, saturating either way.
std::int64_t aws_minutes_before(std::int64_t now, std::int64_t minutes) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested by division before the multiplication below, because an overflow of a signed product is
  // undefined and could not be detected afterwards.
  if (minutes > kMax / 60'000) return kMin;
  if (minutes < kMin / 60'000) return kMax;
  const std::int64_t span = minutes * 60'000;
  // Each test moves the span to the side of the limit where the sum can't overflow. A negative
  // span means a start after now, so that case saturates at the top.
  if (span > 0 && now < kMin + span) return kMin;
  if (span < 0 && now > kMax + span) return kMax;
  return now - span;
}

// Used only to order lines. One without a readable time gets 0 and sorts ahead of the lines that
// carry a present-day time.
std::int64_t aws_sort_time(const Json& event) {
  const Json* stamp = find_member(event, "timestamp");
  if (!stamp) return 0;
  if (stamp->is_string()) return parse_timestamp_ms(stamp->get_ref<const std::string&>()).value_or(0);
  if (stamp->is_number_integer()) return stamp->get<std::int64_t>();
  if (stamp->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(stamp->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  if (stamp->is_number_float()) return static_cast<std::int64_t>(stamp->get<double>());
  return 0;
}

// The key under which a line is remembered as seen. Without an event id the time and the text
// stand in, so two identical lines in the same millisecond count as one.
std::string aws_line_key(const Json& event, std::int64_t at) {
  const Json* id = find_member(event, "eventId");
  if (id && id->is_string()) return id->get<std::string>();
  return fmt::format("{}:{}", at, aws_log_text_member(event, "message"));
}

// The settings both log-error triggers and their step share. An empty pattern means the severity
// is too low to be filtered by the service, and the lines are then judged only by
// log_line_matches.
struct AwsLogSetup {
  std::string region;
  std::string log_group;
  std::string severity;
  std::optional<std::string> pattern;
};

// Region is checked before log group, and the first one that fails is the error returned. The
// default severity is handed to severity_setting, and the pattern is derived from its result, so
// the two can't drift apart.
std::expected<AwsLogSetup, HttpError> aws_log_setup(const Json& settings, std::string_view default_severity) {
  auto region = aws_region_setting(settings);
  if (!region) return std::unexpected(std::move(region.error()));
  auto group = log_group_setting(settings);
  if (!group) return std::unexpected(std::move(group.error()));
  AwsLogSetup setup{std::move(*region), std::move(*group), severity_setting(settings, default_severity), std::nullopt};
  setup.pattern = severity_filter_pattern(setup.severity);
  return setup;
}

// The item must already have its time, as log_event_item sees to, because firstSeen is copied from
// it.
Json aws_counted_item(Json item, std::uint64_t count) {
  item["count"] = count;
  item["firstSeen"] = item["time"];
  return item;
}

// Both modes group a check's lines by kind and emit one item per kind with a count. The first
// emits every kind that had fresh lines, the second only kinds not known from the last thirty
// days.
enum class AwsLogMode { every_error, new_kind };

// For every_error the position simply starts at now, without a read. For new_kind the last day is
// read first and its kinds are stored, so errors that were already happening aren't announced as
// new.
std::expected<LogPos, HttpError> aws_start_aws_log(const CursorCall& call, AwsLogMode mode) {
  auto setup = aws_log_setup(call.settings, "ERROR");
  if (!setup) return std::unexpected(std::move(setup.error()));
  const auto now = static_cast<std::int64_t>(call.now_ms);
  LogPos pos;
  pos.hw = now;
  pos.since = now;
  if (mode == AwsLogMode::every_error) return pos;
  const AwsTransport transport{call.host, call.account};
  auto read = read_log_events_since(transport, setup->region, setup->log_group, setup->pattern, now - kAwsDayMs);
  if (!read) return std::unexpected(std::move(read.error()));
  for (const Json& event : read->events) {
    const std::string message = aws_log_text_member(event, "message");
    if (!log_line_matches(call.settings, setup->severity, message)) continue;
    const std::int64_t at = aws_event_time(event).value_or(now);
    const Json* id = find_member(event, "eventId");
    // The first fetch after this reads from five minutes before now, so the ids from that stretch
    // are stored as seen already.
    if (at >= now - kOverlapMs && id && id->is_string()) pos.seen[id->get<std::string>()] = at;
    auto [it, added] = pos.kinds.try_emplace(error_kind_key(setup->log_group, message), at);
    // Keeps the latest sighting whatever order the events come in, since that time decides when a
    // kind is forgotten.
    if (!added) it->second = std::max(it->second, at);
  }
  prune_log_pos(pos);
  return pos;
}

// Reads from the last position, drops lines already seen, older than the start or not matching,
// then groups the rest by kind. The position is a copy that is changed along the way and returned
// only if the read succeeds, so an error hands back no new memory.
std::expected<CursorFetch<LogPos>, HttpError> aws_fetch_aws_log(const CursorCall& call, LogPos pos, AwsLogMode mode) {
  auto setup = aws_log_setup(call.settings, "ERROR");
  if (!setup) return std::unexpected(std::move(setup.error()));
  const auto now = static_cast<std::int64_t>(call.now_ms);
  // After a complete read hw is the time of that check, so five minutes are read again. After a
  // partial one hw is the newest event reached and reading resumes right there. With hw at
  // 10,000,000 the start is 9,700,000 in the first case and 10,000,000 in the second.
  const std::int64_t start = pos.partial ? pos.hw : pos.hw - kOverlapMs;
  const AwsTransport transport{call.host, call.account};
  auto read = read_log_events_since(transport, setup->region, setup->log_group, setup->pattern, start);
  if (!read) return std::unexpected(std::move(read.error()));

  // These point into read->events, which must not be changed or freed until the items are built at
  // the end. The list of times runs parallel, one entry per pointer.
  std::vector<const Json*> fresh;
  std::vector<std::int64_t> times;
  std::int64_t latest = pos.hw;
  for (const Json& event : read->events) {
    const std::int64_t at = aws_event_time(event).value_or(now);
    latest = std::max(latest, at);
    // Every event is marked as seen, even one that the tests below reject, and a repeat refreshes
    // its time. The added flag also catches a repeat within the same read.
    auto [it, added] = pos.seen.insert_or_assign(aws_line_key(event, at), at);
    (void)it;
    // Lines from before the trigger was started are passed over here; the overlap can bring them
    // in on early checks.
    if (!added || at < pos.since) continue;
    if (!log_line_matches(call.settings, setup->severity, aws_log_text_member(event, "message"))) continue;
    fresh.push_back(&event);
    times.push_back(at);
  }
  pos.partial = !read->complete;
  // Neither branch lets the mark move backwards: latest began at the old hw, and the max guards
  // against a clock that was set back. Using now after a partial read would skip the events not
  // yet fetched.
  pos.hw = read->complete ? std::max(pos.hw, now) : latest;
  prune_log_pos(pos);

  // Kinds in order of first appearance, with their first line and count.
  std::vector<std::string> order;
  std::map<std::string, std::pair<const Json*, std::uint64_t>> kinds;
  std::vector<std::string> new_kinds;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const std::string key = error_kind_key(setup->log_group, aws_log_text_member(*fresh[i], "message"));
    // The count starts at 0 and is raised for the first line too, so three lines of one kind give
    // 3, with the first of them kept as the example.
    auto [it, added] = kinds.try_emplace(key, fresh[i], 0);
    ++it->second.second;
    if (added) order.push_back(key);
    if (mode == AwsLogMode::new_kind) {
      auto known = pos.kinds.find(key);
      // Decided before the sighting below is stored; the other way round, no kind could ever be
      // new.
      const bool is_new = known == pos.kinds.end() || known->second < now - kAwsKindForgottenMs;
      // The search is needed when catching up on old lines: a kind just stored with a time over
      // thirty days back would still pass as new on its second line and be listed twice.
      if (is_new && std::find(new_kinds.begin(), new_kinds.end(), key) == new_kinds.end()) new_kinds.push_back(key);
      if (known == pos.kinds.end()) {
        pos.kinds.emplace(key, times[i]);
      } else {
        // Each sighting moves the time forward, so an error that keeps coming back stays known,
        // and only thirty days of silence make it new again.
        known->second = std::max(known->second, times[i]);
      }
    }
  }
  CursorFetch<LogPos> fetched;
  for (const std::string& key : mode == AwsLogMode::new_kind ? new_kinds : order) {
    // The count covers all fresh lines of that kind in this check, including those after the one
    // that made it new.
    const auto& [first, count] = kinds.at(key);
    Json item = aws_counted_item(log_event_item(setup->region, setup->log_group, *first), count);
    if (mode == AwsLogMode::new_kind) item["kind"] = key;
    fetched.records.push_back(std::move(item));
  }
  // Kinds were added after the first pruning, so the position is pruned once more before it is
  // kept.
  prune_log_pos(pos);
  fetched.memory = std::move(pos);
  return fetched;
}

// Starts from the shared log position service and sets the AWS parts. Each mode has its own memory
// word, and the lambdas carry the mode into start and fetch. The service is const once it leaves
// here.
std::shared_ptr<const CursorService<LogPos>> aws_log_service(AwsLogMode mode) {
  auto service = log_position_service(true);
  service->service = "CloudWatch Logs";
  service->diagnostic = "AWS log";
  service->no_account = kAwsNoAccountTrigger;
  service->memory_word = mode == AwsLogMode::every_error ? "aws-logs" : "aws-kinds";
  service->per_check = kKindsPerCheck;
  service->start = [mode](const CursorCall& call) { return aws_start_aws_log(call, mode); };
  service->fetch = [mode](const CursorCall& call, const LogPos& pos) { return aws_fetch_aws_log(call, pos, mode); };
  return service;
}

}  // namespace

// Surrounding spaces are forgiven and the trimmed region is returned as a copy, independent of the
// settings. Missing, non-string and unknown values all give the same "choose a region" error.
std::expected<std::string, HttpError> aws_region_setting(const Json& settings) {
  const Json* value = find_member(settings, "region");
  if (value && value->is_string()) {
    const std::string_view region = trim_unicode_space(value->get_ref<const std::string&>());
    if (is_aws_region(region)) return std::string(region);
  }
  return std::unexpected(aws_settings_failure(kAwsChooseRegion));
}

// Accepts 1 to 512 bytes of ASCII letters, digits and _ - / . #. Spaces, line breaks and non-ASCII
// text are refused, which error_kind_key benefits from when it joins the name and the message with
// a line break.
bool is_log_group_name(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '/' || c == '.' || c == '#';
  });
}

std::expected<std::string, HttpError> log_group_setting(const Json& settings) {
  const Json* value = find_member(settings, "logGroup");
  if (value && value->is_string()) {
    const std::string_view group = trim_unicode_space(value->get_ref<const std::string&>());
    if (is_log_group_name(group)) return std::string(group);
  }
  return std::unexpected(aws_settings_failure(kAwsChooseLogGroup));
}

// Only the relative order counts. INFO has no line of its own: it shares rank 1 with any unknown
// or differently cased word.
int severity_rank(std::string_view severity) {
  if (severity == "DEBUG") return 0;
  if (severity == "WARNING") return 2;
  if (severity == "ERROR") return 3;
  if (severity == "CRITICAL") return 4;
  return 1;
}

// Builds a filter in which each ?term is an alternative, so one match is enough. The service
// matches case exactly, hence the spellings. CRITICAL gives 7 terms, ERROR 15 and WARNING 21.
// Below WARNING there is no filter, because a plain line has no word to look for.
std::optional<std::string> severity_filter_pattern(std::string_view severity) {
  const int rank = severity_rank(severity);
  if (rank < 2) return std::nullopt;
  std::vector<std::string_view> terms{"CRITICAL", "Critical", "critical", "FATAL", "Fatal", "fatal", "panic"};
  if (rank < 4) {
    // Phrases with a space carry their own quotes, otherwise the filter would take the words
    // apart.
    terms.insert(terms.end(), {"ERROR", "Error", "error", "Exception", "exception", "Traceback",
                               "\"Task timed out\"", "\"Runtime exited\""});
  }
  if (rank < 3) terms.insert(terms.end(), {"WARN", "Warn", "warn", "WARNING", "Warning", "warning"});
  std::string pattern;
  for (std::string_view term : terms) {
    if (!pattern.empty()) pattern += ' ';
    pattern += '?';
    pattern += term;
  }
  return pattern;
}

// Judges a line by its words alone, from worst to mildest, and the first hit wins: "fatal error"
// is CRITICAL. The order also matters for "traceback", which contains "trace" and would be DEBUG
// if that were tested earlier. No hit gives INFO.
std::string severity_of_line(std::string_view message) {
  const std::string line = ascii_lower(message);
  if (aws_has_any(line, {"critical", "fatal", "panic"})) return "CRITICAL";
  if (aws_has_any(line, {"error", "exception", "traceback", "task timed out", "runtime exited", "status: timeout"})) {
    return "ERROR";
  }
  if (aws_has_any(line, {"warn"})) return "WARNING";
  if (aws_has_any(line, {"debug", "trace"})) return "DEBUG";
  return "INFO";
}

// The final word on a line, whatever the service's filter let through. The line must reach the
// lowest severity and, if the setting isn't blank, contain the wanted text in any case.
bool log_line_matches(const Json& settings, std::string_view lowest, std::string_view message) {
  if (severity_rank(severity_of_line(message)) < severity_rank(lowest)) return false;
  const Json* contains = find_member(settings, "contains");
  if (!contains || !contains->is_string()) return true;
  const std::string_view wanted = trim_unicode_space(contains->get_ref<const std::string&>());
  if (wanted.empty()) return true;
  return unicode_lower(message).find(unicode_lower(wanted)) != std::string::npos;
}

std::expected<LogEventsPage, HttpError> filter_log_events_page(const AwsTransport& transport, std::string_view region,
                                                               std::string_view log_group,
                                                               const std::optional<std::string>& pattern,
                                                               std::int64_t start_ms, bool from_head,
                                                               std::uint32_t limit,
                                                               const std::optional<std::string>& token) {
  Json body{{"logGroupName", log_group},
            {"startTime", std::max<std::int64_t>(start_ms, 0)},
            {"limit", limit},
            {"startFromHead", from_head}};
  if (pattern) body["filterPattern"] = *pattern;
  if (token) body["nextToken"] = *token;
  auto answer = aws_json_request(transport, "logs", region, kLogsTarget, "1.1", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  LogEventsPage page;
  // An answer without an events array is an empty page, not an error, and its token is still
  // followed.
  if (const Json* events = find_member(*answer, "events"); events && events->is_array()) {
    page.events.assign(events->begin(), events->end());
  }
  // An empty token is treated as none, so the callers' loops end instead of asking for the first
  // page again.
  if (const Json* next = find_member(*answer, "nextToken");
      next && next->is_string() && !next->get_ref<const std::string&>().empty()) {
    page.next_token = next->get<std::string>();
  }
  return page;
}

// Follows the tokens from the oldest event on, for up to five pages. Running out of pages leaves
// complete unset, which tells the fetch to resume from the newest event reached. An error on any
// page discards the pages read before it.
std::expected<LogEvents, HttpError> read_log_events_since(const AwsTransport& transport, std::string_view region,
                                                          std::string_view log_group,
                                                          const std::optional<std::string>& pattern,
                                                          std::int64_t start_ms) {
  LogEvents read;
  std::optional<std::string> token;
  for (int page = 0; page < kTriggerPages; ++page) {
    auto got = filter_log_events_page(transport, region, log_group, pattern, start_ms, true, kTriggerPageSize, token);
    if (!got) return std::unexpected(std::move(got.error()));
    std::move(got->events.begin(), got->events.end(), std::back_inserter(read.events));
    // A token equal to the one just sent would bring the same page again, so it counts as the end.
    if (!got->next_token || got->next_token == token) {
      read.complete = true;
      return read;
    }
    token = std::move(got->next_token);
  }
  return read;
}

// Returns milliseconds from a text or a number, or nullopt where no time can be made of it,
// leaving the fallback to the caller.
std::optional<std::int64_t> aws_event_time(const Json& event, std::string_view key) {
  const Json* stamp = find_member(event, key);
  if (!stamp) return std::nullopt;
  if (stamp->is_string()) return parse_timestamp_ms(stamp->get_ref<const std::string&>());
  if (!stamp->is_number()) return std::nullopt;
  const double x = stamp->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  // Numbers up to 1e11 are taken as seconds: 1,700,000,000 becomes 1,700,000,000,000, while
  // 1,700,000,000,000 is already milliseconds and stays.
  const double ms = x > 1e11 ? x : x * 1000.0;
  // Casting a double outside the 64-bit range is undefined, so values near its ends are refused
  // before the cast.
  if (ms >= 9.2e18 || ms <= -9.2e18) return std::nullopt;
  // Whole milliseconds are taken from the integer itself, avoiding the rounding of the double.
  if (stamp->is_number_integer() && x > 1e11) return stamp->get<std::int64_t>();
  return static_cast<std::int64_t>(ms);
}

// "/aws/lambda/orders" becomes "orders"; other groups keep their full name.
std::string resource_of_log_group(std::string_view log_group) {
  constexpr std::string_view lambda = "/aws/lambda/";
  if (log_group.starts_with(lambda)) return std::string(log_group.substr(lambda.size()));
  return std::string(log_group);
}

// The console expects names encoded twice, with $ in place of %. A "[" becomes %5B, then %255B,
// then $255B.
std::string console_path_encode(std::string_view text) {
  std::string twice = percent_encode(percent_encode(text));
  std::replace(twice.begin(), twice.end(), '%', '$');
  return twice;
}

std::string log_group_console_link(std::string_view region, std::string_view log_group) {
  return aws_console_url(region) + "cloudwatch/home?region=" + std::string(region) +
         "#logsV2:log-groups/log-group/" + console_path_encode(log_group);
}

// Makes the item that the triggers and the read step share. Parts that are missing don't fail:
// stream and time become empty strings and the event id becomes null.
Json log_event_item(std::string_view region, std::string_view log_group, const Json& event) {
  const std::string stream = aws_log_text_member(event, "logStreamName");
  // The outer string copies the trimmed view before the temporary it points into is gone; keeping
  // the view instead would leave it dangling.
  const std::string message(aws_trim_end(aws_log_text_member(event, "message")));
  const auto at = aws_event_time(event);
  const Json* id = find_member(event, "eventId");
  Json item = Json::object();
  item["cloud"] = "aws";
  item["region"] = region;
  item["logGroup"] = log_group;
  item["resource"] = resource_of_log_group(log_group);
  item["stream"] = stream;
  item["time"] = at ? iso_time_from_ms(*at) : std::string();
  // Judged on the whole message, not on the shortened text below, so a telling word beyond the cut
  // still counts.
  item["severity"] = severity_of_line(message);
  item["text"] = truncate_with_ellipsis(message, kLineChars);
  item["eventId"] = id ? *id : Json();
  item["link"] = log_group_console_link(region, log_group) + "/log-events/" + console_path_encode(stream);
  return item;
}

// Ignores its input and always reads. It filters the lines page by page, cuts them to the maximum,
// sorts them by time and returns them both as entries and as one text.
std::expected<StepOutput, StepError> aws_read_logs_run(RunContext& context, const Json& settings, const Json&) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAwsNoAccountStep));
  auto region = aws_region_setting(settings);
  if (!region) return std::unexpected(aws_settings_error(std::move(region.error())));
  auto group = log_group_setting(settings);
  if (!group) return std::unexpected(aws_settings_error(std::move(group.error())));
  const std::string severity = severity_setting(settings, "DEBUG");
  const std::uint32_t max = aws_read_max_lines(settings);
  const Json* contains_value = find_member(settings, "contains");
  const std::string contains(contains_value && contains_value->is_string()
                                 ? trim_unicode_space(contains_value->get_ref<const std::string&>())
                                 : std::string_view());
  std::optional<std::string> pattern = severity_filter_pattern(severity);
  // Without a severity filter the wanted text can serve as the service's filter, as a quoted
  // phrase. A quote inside it would end the phrase early, so such text is left to log_line_matches
  // alone.
  if (!pattern && !contains.empty() && contains.find('"') == std::string::npos) pattern = "\"" + contains + "\"";
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  const std::int64_t start = aws_minutes_before(now, aws_read_minutes(settings));

  const AwsTransport transport{*context.host, *context.account};
  std::vector<Json> lines;
  bool truncated = false;
  std::optional<std::string> token;
  for (int page = 0; page < kReadPages; ++page) {
    // Asks for one line more than wanted, so that a surplus shows. With a maximum of 50, a 51st
    // matching line sets truncated and is then cut off.
    auto got = filter_log_events_page(transport, *region, *group, pattern, start, false, max + 1, token);
    if (!got) return std::unexpected(http_error_to_step_error(std::move(got.error())));
    for (Json& event : got->events) {
      if (log_line_matches(settings, severity, aws_log_text_member(event, "message"))) lines.push_back(std::move(event));
    }
    if (lines.size() > max) {
      truncated = true;
      break;
    }
    if (!got->next_token || got->next_token == token) break;
    token = std::move(got->next_token);
  }
  if (lines.size() > max) lines.resize(max);
  // Sorting comes after the cut, so it only orders the lines already chosen. Being stable, it
  // keeps lines with the same time in the order the service gave.
  std::stable_sort(lines.begin(), lines.end(), [](const Json& a, const Json& b) { return aws_sort_time(a) < aws_sort_time(b); });

  Json entries = Json::array();
  std::string text;
  for (const Json& line : lines) {
    Json entry = log_event_item(*region, *group, line);
    // Tested before the entry is added, which puts line breaks between the lines and none at the
    // start or end.
    if (!entries.empty()) text += '\n';
    text += aws_log_text_member(entry, "time") + " " + aws_log_text_member(entry, "severity") + " " +
            aws_log_text_member(entry, "stream") + ": " + aws_log_text_member(entry, "text");
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["cloud"] = "aws";
  out["region"] = *region;
  out["logGroup"] = *group;
  out["resource"] = resource_of_log_group(*group);
  out["count"] = static_cast<std::uint64_t>(entries.size());
  out["truncated"] = truncated;
  out["entries"] = std::move(entries);
  out["text"] = std::move(text);
  out["filterPattern"] = pattern.value_or("");
  out["link"] = log_group_console_link(*region, *group);
  return StepOutput{StepOutput::Output{std::move(out)}};
}

// Hashes the group and the message's signature, and keeps 8 bytes as 16 hex digits. The same error
// in two groups therefore makes two kinds. The keys are remembered between checks, so changing
// this recipe would make every known kind look new.
std::string error_kind_key(std::string_view log_group, std::string_view message) {
  const std::string digest = sha256(std::string(log_group) + "\n" + error_signature(message));
  return "h:" + hex_encode(std::string_view(digest).substr(0, 8));
}

std::unique_ptr<NodeTrigger> aws_log_errors_factory(const Json& settings, const TriggerContext& context) {
  // Each factory has its own static service, built on first use, so the two modes never share one.
  static const auto service = aws_log_service(AwsLogMode::every_error);
  return std::make_unique<CursorTrigger<LogPos>>(service, settings, context);
}

std::unique_ptr<NodeTrigger> aws_new_error_kind_factory(const Json& settings, const TriggerContext& context) {
  static const auto service = aws_log_service(AwsLogMode::new_kind);
  return std::make_unique<CursorTrigger<LogPos>>(service, settings, context);
}

// Passes an input on without touching AWS. Run alone, it takes one page of up to 100 events from
// the last day and returns the first that matches, with a count of 1. It follows no further page,
// so a match beyond that page isn't found.
std::expected<StepOutput, StepError> aws_log_trigger_run(RunContext& context, const Json& settings,
                                                         const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAwsNoAccountStep));
  auto setup = aws_log_setup(settings, "ERROR");
  if (!setup) return std::unexpected(aws_settings_error(std::move(setup.error())));
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  const AwsTransport transport{*context.host, *context.account};
  auto page =
      filter_log_events_page(transport, setup->region, setup->log_group, setup->pattern, now - kAwsDayMs, false, 100, {});
  if (!page) return std::unexpected(http_error_to_step_error(std::move(page.error())));
  for (const Json& event : page->events) {
    if (!log_line_matches(settings, setup->severity, aws_log_text_member(event, "message"))) continue;
    return pass_on_or_sample(input, aws_counted_item(log_event_item(setup->region, setup->log_group, event), 1));
  }
  return std::unexpected(step_problem("No log line in the last 24 hours matches these settings."));
}

// An empty region is skipped by the second test and left to the required-settings check, so it
// isn't also called an unknown region.
std::vector<std::string> aws_log_validate(const Json& settings) {
  auto problems = choose_setting_problems(settings, {{"region", "a region"}, {"logGroup", "a log group"}});
  const Json* region = find_member(settings, "region");
  if (region && region->is_string() && !region->get_ref<const std::string&>().empty() &&
      !is_aws_region(region->get_ref<const std::string&>())) {
    problems.push_back("\u201c" + region->get<std::string>() + "\u201d isn't an AWS region");
  }
  return problems;
}

}  // namespace vantrel::nodes
