// The two Outlook calendar actions: add an event (asking first), and find
// free times in the workday over the next days.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/calendar/google_kinds.hpp"
#include "pipelines/nodes/microsoft/graph.hpp"
#include "pipelines/nodes/outlook_calendar/outlook_calendar.hpp"

namespace vantrel::nodes {
namespace {

// Passed as the most events to read, and also the reach of outlook_events_in_window: five requests
// of 100 events each make 500.
constexpr std::size_t kOutlookFreeTimeEvents = 500;

// The event's length when its end is the default one: a timed event then
// ends that long after its start's instant, not at a wall-clock time.
std::optional<std::int64_t> outlook_default_length(const Json& rendered, const Json& preview, const Json& approved,
                                                   std::int64_t minutes) {
  // The rendered text decides, not the setting itself: an end whose template comes out blank
  // counts as left to the default.
  if (!trim_unicode_space(member_text(rendered, "end")).empty()) return std::nullopt;
  // An end edited while confirming differs from the preview's, so the approved text is then used
  // instead of the fixed length.
  if (member_text(approved, "end") != member_text(preview, "end")) return std::nullopt;
  return minutes * 60'000;
}

}  // namespace

// Builds the event twice: once from the rendered settings, so that a bad time or guest stops the
// step before the question, and once from the approved data, which may differ from the preview.
// Only the second body is sent.
std::expected<StepOutput, StepError> outlook_create_event_run(RunContext& context, const Json& settings,
                                                              const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kMicrosoftActionNoAccount));
  // Falls back to 30 minutes. The cap of 2^30 keeps the later product with 60'000 far inside 64
  // bits.
  const auto minutes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(whole_number_setting(settings, "duration").value_or(30), 1u << 30));
  const date::time_zone* zone = context.host->time_zone();

  // Today and tomorrow are taken from the attempt's time in the host's zone, and must be in the
  // fields before the templates are rendered.
  const Json fields = with_today_tomorrow(input, static_cast<std::int64_t>(context.attempt_ms), zone);
  Json rendered = Json::object();
  for (const char* key : {"title", "start", "end", "location", "description", "guests"}) {
    rendered[key] = render_template(member_text(settings, key), fields);
  }
  auto plan = plan_event(rendered, minutes);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const Json preview = event_preview(*plan, "main", !plan->guests.empty());
  // The body is dropped here; only its error matters. Passing the preview as the approved data too
  // makes the ends equal, so a blank end is checked with the same fixed length it gets if nothing
  // is edited.
  if (auto checked = outlook_event_body(*plan, zone, outlook_default_length(rendered, preview, preview, minutes));
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  const std::string would_do = fmt::format("{} \u00b7 {}", plan->title, format_date_time_text(plan->start));
  const std::string question = plan->guests.empty() ? "Add this event?" : "Add this event and invite the guests?";
  ConfirmOutcome outcome = confirm_or_practice(context, settings, true, question, would_do, preview);
  // A stop returns here, before any request is sent.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&outcome.value)) return std::move(stop->output);
  const Json approved = std::move(std::get<ConfirmOutcome::GoAhead>(outcome.value).data);

  auto final_plan = plan_event(approved, minutes);
  if (!final_plan) return std::unexpected(std::move(final_plan.error()));
  // Now the approved end is compared with the preview's, so the fixed length holds only if the end
  // was left alone.
  auto body = outlook_event_body(*final_plan, zone, outlook_default_length(rendered, preview, approved, minutes));
  if (!body) return std::unexpected(std::move(body.error()));

  HttpRequest request;
  request.method = "POST";
  request.url = std::string(kGraphBase) + "/me/events";
  request.body = JsonBody{std::move(*body)};
  auto answer = request_json(*context.host, *context.account,
                             with_header(std::move(request), "Prefer", kOutlookUtcPrefer));
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  Json record = outlook_event_record(*answer, "new");
  record["created"] = true;
  return StepOutput{StepOutput::Output{std::move(record)}};
}

// The settings and the attempt's time give the window to search, whose events become busy periods,
// and the slots are found between those.
std::expected<StepOutput, StepError> outlook_find_free_time_run(RunContext& context, const Json& settings,
                                                                const Json& input) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kMicrosoftActionNoAccount));
  const auto search = free_time_search(settings, static_cast<std::int64_t>(context.attempt_ms));
  // Checked before Graph is asked, so a workday that can't be searched costs no request.
  if (!search) return std::unexpected(step_problem(kWorkdayLooksLikeStop));
  auto events = outlook_events_in_window(*context.host, *context.account, search->from_ms, search->until_ms,
                                         kOutlookFreeTimeEvents);
  if (!events) return std::unexpected(http_error_to_step_error(std::move(events.error())));
  const date::time_zone* zone = context.host->time_zone();
  const auto slots = find_free_slots(outlook_busy_periods(*events), *search, zone);
  return StepOutput{StepOutput::Output{free_time_output(input, slots, zone)}};
}

}  // namespace vantrel::nodes
