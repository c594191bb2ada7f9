// CloudWatch alarms: the alarm history since the last look, each recorded
// change into ALARM (and, if chosen, back to OK) as one item, the step's
// sample when it runs on its own, and its settings check.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/aws_signing.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/aws/aws.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Watches CloudWatch alarms by reading their history again on each check, and supplies one sample
// item when the step runs without input. aws_start_alarms records what is already in the history
// without reporting it. From then on aws_fetch_alarms reads a window overlapping the previous one,
// skips records whose key is in the position's seen map, and turns the wanted rest into items. The
// position is carried between checks as JSON, so alarm_pos_to_json and alarm_pos_from_json have to
// agree.
constexpr char kAlarmTargetPrefix[] = "GraniteServiceVersion20100801.";
// Caps one read at 5 pages of up to 100 records, so 500 records at most.
constexpr int kHistoryPages = 5;
// Ten minutes. Each read reaches back this far before the last look, so a record that turns up
// late in the history is still found.
constexpr std::int64_t kAlarmOverlapMs = 600'000;
// Thirty minutes. It must stay longer than the overlap, or a key would be forgotten while its
// record can still be read again, and the change would be reported twice.
constexpr std::int64_t kAlarmSeenMs = 1'800'000;
// Has to agree with the 7 days named in aws_no_alarm_change_error.
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::size_t kAlarmsPerCheck = 20;
constexpr std::size_t kAlarmSummaryChars = 2000;

std::string aws_alarm_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A record without a name still gets a label for its item. alarm_history_key doesn't use this
// fallback and takes an empty name instead.
std::string aws_alarm_name(const Json& record) {
  const Json* value = find_member(record, "AlarmName");
  return value && value->is_string() ? value->get<std::string>() : std::string("Alarm");
}

// The trimmed, lower-cased "nameContains", or "" for every alarm.
std::string aws_name_filter(const Json& settings) {
  const Json* value = settings.is_object() ? find_member(settings, "nameContains") : nullptr;
  if (!value || !value->is_string()) return {};
  return unicode_lower(trim_unicode_space(value->get_ref<const std::string&>()));
}

// Lowers only the name, so the filter must already be lower-case, as aws_name_filter returns it.
// An empty filter lets every name through.
bool aws_name_passes(std::string_view filter, std::string_view name) {
  return filter.empty() || unicode_lower(name).find(filter) != std::string::npos;
}

struct AwsHistoryStates {
  std::string old_state, new_state, reason;
};

// HistoryData is a string that itself holds JSON, so it is parsed a second time. Missing or
// unreadable data leaves all three texts empty, and aws_fetch_alarms then reports nothing for the
// record.
AwsHistoryStates aws_history_data_states(const Json& record) {
  AwsHistoryStates states;
  const Json* data = find_member(record, "HistoryData");
  if (!data || !data->is_string()) return states;
  auto parsed = parse_json(data->get_ref<const std::string&>());
  if (!parsed) return states;
  auto at = [&](const char* pointer) {
    const Json::json_pointer path(pointer);
    // The path is tested first because at() throws when a step of it is missing.
    if (!parsed->contains(path)) return std::string();
    const Json& value = parsed->at(path);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  states.old_state = at("/oldState/stateValue");
  states.new_state = at("/newState/stateValue");
  states.reason = at("/newState/stateReason");
  return states;
}

// Takes the record whatever its new state is, unlike aws_fetch_alarms, because it only serves as a
// sample.
Json aws_history_record_item(std::string_view region, const Json& record) {
  const AwsHistoryStates states = aws_history_data_states(record);
  return alarm_item(region, aws_alarm_name(record), states.new_state, aws_event_time(record, "Timestamp"), states.reason);
}

// The times go out as seconds with a fraction, so 1,500 ms becomes 1.5. The scan order is the
// caller's choice: oldest first for the trigger, newest first for the sample.
Json aws_history_body(std::int64_t start_ms, std::int64_t end_ms, std::string_view scan) {
  return Json{{"HistoryItemType", "StateUpdate"},
              {"AlarmTypes", {"MetricAlarm", "CompositeAlarm"}},
              {"StartDate", static_cast<double>(start_ms) / 1000.0},
              {"EndDate", static_cast<double>(end_ms) / 1000.0},
              {"ScanBy", scan},
              {"MaxRecords", 100}};
}

// Records from the last ten minutes go into seen without becoming items. The first fetch overlaps
// this window and would otherwise report changes from before the trigger started.
std::expected<AlarmPos, HttpError> aws_start_alarms(const CursorCall& call) {
  auto region = aws_region_setting(call.settings);
  if (!region) return std::unexpected(std::move(region.error()));
  const auto now = static_cast<std::int64_t>(call.now_ms);
  auto records = read_alarm_history(AwsTransport{call.host, call.account}, *region, now - kAlarmOverlapMs, now);
  if (!records) return std::unexpected(std::move(records.error()));
  AlarmPos pos;
  for (const Json& record : *records) {
    // A record without a time is stamped with now, so it stays remembered for the full half hour
    // instead of being dropped at once.
    pos.seen[alarm_history_key(record)] = aws_event_time(record, "Timestamp").value_or(now);
  }
  pos.at = call.now_ms;
  return pos;
}

// Works on its own copy of the position and hands it back only on success. After a failed read no
// new position is returned, so no stretch of history is marked as looked at.
std::expected<CursorFetch<AlarmPos>, HttpError> aws_fetch_alarms(const CursorCall& call, AlarmPos pos) {
  auto region = aws_region_setting(call.settings);
  if (!region) return std::unexpected(std::move(region.error()));
  const auto now = static_cast<std::int64_t>(call.now_ms);
  const Json* when = find_member(call.settings, "when");
  // Only the exact text "firing" leaves out recoveries; a missing or different setting includes
  // them.
  const bool only_firing = when && when->is_string() && when->get_ref<const std::string&>() == "firing";
  const std::string filter = aws_name_filter(call.settings);
  // With the last look at 12:00 and now 12:05, this reads from 11:50. A record from 11:55 that was
  // seen before is skipped below, while one stamped 11:58 that has only just appeared is new.
  auto records = read_alarm_history(AwsTransport{call.host, call.account}, *region,
                                    static_cast<std::int64_t>(pos.at) - kAlarmOverlapMs, now);
  if (!records) return std::unexpected(std::move(records.error()));
  CursorFetch<AlarmPos> fetched;
  for (const Json& record : *records) {
    // The key is stored before the name and state are checked, so passed-over records count as
    // seen too. "added" is false when the key was already there.
    const auto [it, added] =
        pos.seen.insert_or_assign(alarm_history_key(record), aws_event_time(record, "Timestamp").value_or(now));
    (void)it;
    if (!added) continue;
    const std::string name = aws_alarm_name(record);
    if (!aws_name_passes(filter, name)) continue;
    const AwsHistoryStates states = aws_history_data_states(record);
    const bool fired = states.new_state == "ALARM";
    // Going to OK counts as resolved only when the alarm was in ALARM before; a new alarm moving
    // from INSUFFICIENT_DATA to OK is not news.
    const bool resolved = states.new_state == "OK" && states.old_state == "ALARM" && !only_firing;
    if (!fired && !resolved) continue;
    fetched.records.push_back(alarm_item(*region, name, states.new_state, aws_event_time(record, "Timestamp"),
                                         states.reason));
  }
  // Keeps the saved map small. The next read starts ten minutes before now, so keys older than
  // thirty minutes are outside it.
  std::erase_if(pos.seen, [&](const auto& entry) { return entry.second < now - kAlarmSeenMs; });
  pos.at = call.now_ms;
  fetched.memory = std::move(pos);
  return fetched;
}

std::shared_ptr<const CursorService<AlarmPos>> aws_alarm_service() {
  auto service = std::make_shared<CursorService<AlarmPos>>();
  service->service = "CloudWatch";
  service->diagnostic = "AWS alarm";
  service->no_account = kAwsNoAccountTrigger;
  service->memory_word = "aws-alarms";
  service->per_check = kAlarmsPerCheck;
  service->read = alarm_pos_from_json;
  service->write = alarm_pos_to_json;
  service->start = aws_start_alarms;
  service->fetch = aws_fetch_alarms;
  // aws_fetch_alarms already builds finished items, so there is nothing left to convert.
  service->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  return service;
}

StepError aws_no_alarm_change_error() { return step_problem("No alarm changed state in the last 7 days."); }

}  // namespace

// Text that doesn't parse or lacks a valid field gives nullopt, not a half-filled position. The
// indexes 0 and 1 follow the order of the names passed to open.
std::optional<AlarmPos> alarm_pos_from_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  auto reader = RecordReader::open(*value, "AlarmPos", {"at", "seen"}, 2, true);
  if (!reader) return std::nullopt;
  auto at = reader->u64(0);
  auto seen = reader->i64_map(1);
  if (!at || !seen) return std::nullopt;
  return AlarmPos{*at, std::move(*seen)};
}

// Keys contain alarm names, which may hold quotes or backslashes, so write_json escapes them; the
// numbers need no escaping.
std::string alarm_pos_to_json(const AlarmPos& pos) {
  std::string out = "{\"at\":" + std::to_string(pos.at) + ",\"seen\":{";
  bool first = true;
  for (const auto& [key, at] : pos.seen) {
    if (!first) out += ',';
    first = false;
    out += write_json(Json(key)) + ":" + std::to_string(at);
  }
  return out + "}}";
}

// Joins name and time, for example "cpu-high|1700000000000". The text is stored in the saved
// position, so changing its form would make records already seen look new. A missing time counts
// as 0.
std::string alarm_history_key(const Json& record) {
  const Json* name = find_member(record, "AlarmName");
  const std::string text = name && name->is_string() ? name->get<std::string>() : std::string();
  return text + "|" + std::to_string(aws_event_time(record, "Timestamp").value_or(0));
}

// Collects pages in the order they arrive. An error on any page discards those already read, so
// the caller gets the whole read or none of it.
std::expected<std::vector<Json>, HttpError> read_alarm_history(const AwsTransport& transport, std::string_view region,
                                                               std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<Json> records;
  std::optional<std::string> token;
  for (int page = 0; page < kHistoryPages; ++page) {
    Json body = aws_history_body(start_ms, end_ms, "TimestampAscending");
    // The body is rebuilt with the same time window for each page; only the token from the
    // previous answer moves the read forward.
    if (token) body["NextToken"] = *token;
    auto answer = aws_json_request(transport, "monitoring", region,
                                   std::string(kAlarmTargetPrefix) + "DescribeAlarmHistory", "1.0", body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* items = find_member(*answer, "AlarmHistoryItems"); items && items->is_array()) {
      records.insert(records.end(), items->begin(), items->end());
    }
    const Json* next = find_member(*answer, "NextToken");
    // A missing, non-string or empty token marks the last page.
    if (!next || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    token = next->get<std::string>();
  }
  return records;
}

// Shapes both trigger items and samples. ALARM gives "firing" with severity "error"; any other
// state gives "resolved" with "info". Without a time, startedAt is an empty string.
Json alarm_item(std::string_view region, std::string_view name, std::string_view state,
                std::optional<std::int64_t> at_ms, std::string_view reason) {
  const bool firing = state == "ALARM";
  Json item = Json::object();
  item["cloud"] = "aws";
  item["where"] = region;
  item["resource"] = "";
  item["name"] = name;
  item["state"] = firing ? "firing" : "resolved";
  item["severity"] = firing ? "error" : "info";
  item["startedAt"] = at_ms ? iso_time_from_ms(*at_ms) : std::string();
  // Without a reason the alarm's name serves as the summary, so the field isn't left blank.
  item["summary"] = truncate_with_ellipsis(reason.empty() ? name : reason, kAlarmSummaryChars);
  // The name is percent-encoded because alarm names may contain spaces and slashes, which would
  // break the link.
  item["link"] = aws_console_url(region) + "cloudwatch/home?region=" + std::string(region) + "#alarmsV2:alarm/" +
                 percent_encode(name);
  return item;
}

// The service is built on the first call and shared by the triggers made after it. It holds only
// settings and functions; each trigger's position is kept apart from it.
std::unique_ptr<NodeTrigger> aws_alarm_trigger_factory(const Json& settings, const TriggerContext& context) {
  static const auto service = aws_alarm_service();
  return std::make_unique<CursorTrigger<AlarmPos>>(service, settings, context);
}

// Input that reached the step is passed on without contacting AWS. Otherwise a sample is sought in
// order: an alarm firing now, then the newest matching change of the last week, then an error
// saying there was none.
std::expected<StepOutput, StepError> aws_alarm_run(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAwsNoAccountStep));
  auto region = aws_region_setting(settings);
  if (!region) return std::unexpected(aws_settings_error(std::move(region.error())));
  const AwsTransport transport{*context.host, *context.account};
  const std::string filter = aws_name_filter(settings);
  auto alarms = aws_json_request(
      transport, "monitoring", *region, std::string(kAlarmTargetPrefix) + "DescribeAlarms", "1.0",
      Json{{"StateValue", "ALARM"}, {"AlarmTypes", {"MetricAlarm", "CompositeAlarm"}}, {"MaxRecords", 100}});
  if (!alarms) return std::unexpected(http_error_to_step_error(std::move(alarms.error())));
  // Metric alarms are tried before composite ones, and the first that passes the name filter ends
  // the run.
  for (std::string_view list : {"MetricAlarms", "CompositeAlarms"}) {
    const Json* listed = find_member(*alarms, list);
    if (!listed || !listed->is_array()) continue;
    for (const Json& alarm : *listed) {
      // Filters on the name as AWS gave it, so a filter can't match the "Alarm" label that
      // aws_alarm_name puts in for a missing one.
      if (!aws_name_passes(filter, aws_alarm_text(alarm, "AlarmName"))) continue;
      return pass_on_or_sample(input, alarm_item(*region, aws_alarm_name(alarm), "ALARM",
                                                 aws_event_time(alarm, "StateUpdatedTimestamp"),
                                                 aws_alarm_text(alarm, "StateReason")));
    }
  }
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  // Asks for a single page, newest first, so the first record that passes the filter is the latest
  // match on it.
  auto history = aws_json_request(transport, "monitoring", *region,
                                  std::string(kAlarmTargetPrefix) + "DescribeAlarmHistory", "1.0",
                                  aws_history_body(now - kWeekMs, now, "TimestampDescending"));
  if (!history) return std::unexpected(http_error_to_step_error(std::move(history.error())));
  if (const Json* items = find_member(*history, "AlarmHistoryItems"); items && items->is_array()) {
    for (const Json& record : *items) {
      if (aws_name_passes(filter, aws_alarm_text(record, "AlarmName"))) {
        return pass_on_or_sample(input, aws_history_record_item(*region, record));
      }
    }
  }
  return std::unexpected(aws_no_alarm_change_error());
}

std::vector<std::string> aws_alarm_validate(const Json& settings) {
  auto problems = choose_setting_problems(settings, {{"region", "a region"}});
  const Json* region = find_member(settings, "region");
  // The form is checked only when there is text, so an empty region isn't also called a wrong one.
  if (region && region->is_string() && !region->get_ref<const std::string&>().empty() &&
      !is_aws_region(region->get_ref<const std::string&>())) {
    problems.push_back("\u201c" + region->get<std::string>() + "\u201d isn't an AWS region");
  }
  return problems;
}

}  // namespace vantrel::nodes
