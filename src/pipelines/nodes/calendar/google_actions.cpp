// The two Google Calendar actions: add an event (asking first), and find
// free times in the workday over the next days.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/calendar/google_client.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::int64_t kDefaultEventMinutes = 30;

// A missing key and a value that isn't text both come back as empty text, so callers can't tell
// them apart from a setting left blank.
std::string setting_text(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One zoneless end is enough: a start with an offset and an end without one still needs the
// calendar's zone.
bool has_local_time(const EventPlan& plan) {
  return std::holds_alternative<DateTimeText::Local>(plan.start.value) ||
         std::holds_alternative<DateTimeText::Local>(plan.end.value);
}

// The calendar's own zone when the plan has a time written without one;
// asked of Google at most once a run.
std::expected<std::string, StepError> zone_for(RunContext& context, std::string_view calendar,
                                               const EventPlan& plan, std::optional<std::string>& known) {
  // No request is made when both times carry their own zone. This value isn't stored in `known`,
  // so a later plan with a zoneless time still looks up the real zone.
  if (!has_local_time(plan)) return std::string("UTC");
  if (!known) {
    auto zone = calendar_time_zone(*context.host, *context.account, calendar);
    if (!zone) return std::unexpected(http_error_to_step_error(std::move(zone.error())));
    known = std::move(*zone);
  }
  return *known;
}

// Call only when `errors` is a non-empty array, as `find_free_time_run` checks first: the first
// item is read without a bounds check. A reason that is missing or isn't text is shown as "error".
std::unexpected<StepError> busy_times_error(std::string_view calendar, const Json& entry) {
  const Json* errors = find_member(entry, "errors");
  const Json* reason = errors ? find_member((*errors)[0], "reason") : nullptr;
  return std::unexpected(step_problem(fmt::format("Google Calendar couldn't read {}'s busy times ({}).", calendar,
                                                  reason && reason->is_string() ? reason->get<std::string>()
                                                                                : std::string("error"))));
}

// Keeps the order of the answer and neither sorts nor merges. A period lacking a start or end, or
// with a time that can't be parsed, is left out, and no `busy` array gives an empty list.
std::vector<TimePeriod> busy_periods(const Json& entry) {
  std::vector<TimePeriod> periods;
  const Json* busy = find_member(entry, "busy");
  if (!busy || !busy->is_array()) return periods;
  for (const auto& period : *busy) {
    const Json* start = find_member(period, "start");
    const Json* end = find_member(period, "end");
    if (!start || !end || !start->is_string() || !end->is_string()) continue;
    const auto from = parse_timestamp_ms(start->get<std::string>());
    const auto to = parse_timestamp_ms(end->get<std::string>());
    if (from && to) periods.emplace_back(*from, *to);
  }
  return periods;
}

}  // namespace

std::expected<StepOutput, StepError> create_event_run(RunContext& context, const Json& settings, const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kCalendarActionNoAccount));
  const std::string calendar = calendar_id_from_settings(settings);
  // The cap is applied while the value is still unsigned, so a huge setting can't turn negative in
  // the cast. No duration gives 30 minutes; anything above 1073741824 becomes that.
  const auto minutes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(whole_number_setting(settings, "duration").value_or(kDefaultEventMinutes), 1u << 30));
  const bool invite = bool_member(settings, "invite").value_or(true);

  const Json fields =
      with_today_tomorrow(input, static_cast<std::int64_t>(context.attempt_ms), context.host->time_zone());
  Json rendered = Json::object();
  // Only these six settings are templates. `duration` and `invite` are read straight from the
  // settings, so text from the input can't change them.
  for (const char* key : {"title", "start", "end", "location", "description", "guests"}) {
    rendered[key] = render_template(setting_text(settings, key), fields);
  }
  auto plan = plan_event(rendered, minutes);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // A time without a zone is the calendar's: its zone is needed to tell
  // whether the event ends after it starts, before the user is asked.
  std::optional<std::string> calendar_zone;
  auto zone = zone_for(context, calendar, *plan, calendar_zone);
  if (!zone) return std::unexpected(std::move(zone.error()));
  // The body is thrown away; only its error matters here. The one that is sent is built later,
  // from the approved data.
  if (auto checked = google_event_body(*plan, *zone); !checked) return std::unexpected(std::move(checked.error()));

  const std::string would_do = fmt::format("{} \u00b7 {}", plan->title, format_date_time_text(plan->start));
  const std::string question =
      !plan->guests.empty() && invite ? "Add this event and invite the guests?" : "Add this event?";
  ConfirmOutcome outcome =
      confirm_or_practice(context, settings, true, question, would_do, event_preview(*plan, calendar, invite));
  // A stop is a normal result, not an error: its output is returned and nothing is sent to Google.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&outcome.value)) return std::move(stop->output);
  const Json approved = std::move(std::get<ConfirmOutcome::GoAhead>(outcome.value).data);

  // What was approved is planned and checked again instead of reusing `plan`, so the event sent
  // matches the approved data. The zone is worked out anew too, but `calendar_zone` spares a
  // second request if it was already fetched.
  auto final_plan = plan_event(approved, minutes);
  if (!final_plan) return std::unexpected(std::move(final_plan.error()));
  zone = zone_for(context, calendar, *final_plan, calendar_zone);
  if (!zone) return std::unexpected(std::move(zone.error()));
  auto body = google_event_body(*final_plan, *zone);
  if (!body) return std::unexpected(std::move(body.error()));

  // An approval without `invite` counts as yes, because an empty optional isn't equal to `false`;
  // only an explicit `false` turns invitations off. Without guests, `sendUpdates` is "none" either
  // way.
  const bool send_invites = !final_plan->guests.empty() && bool_member(approved, "invite") != false;
  auto segment = calendar_path_id(calendar);
  if (!segment) return std::unexpected(http_error_to_step_error(std::move(segment.error())));
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/calendars/{}/events", kCalendarBase, *segment);
  request.query = {{"sendUpdates", send_invites ? "all" : "none"}};
  request.body = JsonBody{std::move(*body)};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  Json record = google_event_record(*answer, calendar, "new");
  record["created"] = true;
  return StepOutput{StepOutput::Output{std::move(record)}};
}

std::expected<StepOutput, StepError> find_free_time_run(RunContext& context, const Json& settings,
                                                        const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kCalendarActionNoAccount));
  const std::string calendar = calendar_id_from_settings(settings);
  // The window is anchored to the time of this attempt. When the settings give no usable workday,
  // the step ends here, before any request.
  const auto search = free_time_search(settings, static_cast<std::int64_t>(context.attempt_ms));
  if (!search) return std::unexpected(step_problem(kWorkdayLooksLikeStop));
  const std::int64_t start = search->from_ms;
  const std::int64_t end = search->until_ms;
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/freeBusy", kCalendarBase);
  request.body = JsonBody{Json{{"timeMin", iso_time_from_ms(start)},
                               {"timeMax", iso_time_from_ms(end)},
                               {"items", Json::array({Json{{"id", calendar}}})}}};
  auto answer = request_json(*context.host, *context.account, std::move(request));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));

  // Lets `entry` point at something valid even when the answer has no calendars; the lookups below
  // then simply find nothing.
  static const Json no_entry = Json::object();
  const Json* calendars = find_member(*answer, "calendars");
  const Json* entry = &no_entry;
  if (calendars && calendars->is_object() && !calendars->empty()) {
    const Json* own = find_member(*calendars, calendar);
    // Google may list the calendar under another key than the id asked for. Only one was
    // requested, so the first entry is taken when the exact key isn't there.
    entry = own ? own : &calendars->begin().value();
  }
  // A calendar that can't be read is reported inside an answer that otherwise succeeded. Without
  // this check its missing `busy` list would look like an empty one, and the whole workday would
  // come out as free.
  if (const Json* errors = find_member(*entry, "errors"); errors && errors->is_array() && !errors->empty()) {
    return busy_times_error(calendar, *entry);
  }

  const date::time_zone* zone = context.host->time_zone();
  // The slots are found and written out in the same host zone, so the workday's hours and the
  // times shown agree.
  const auto slots = find_free_slots(busy_periods(*entry), *search, zone);
  return StepOutput{StepOutput::Output{free_time_output(input, slots, zone)}};
}

}  // namespace vantrel::nodes
