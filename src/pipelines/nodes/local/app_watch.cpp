/*
 * Turns readings of the computer's apps into trigger items. One trigger compares each sample of
 * running apps with the last to tell opening from quitting; the other compares an app's
 * connections with a stored set of places to find new countries and network owners. Both read from
 * the host in check, and the poll intervals hold them back until an app is named. The run
 * functions pass a trigger's item through, or, on null input, build one from the present state
 * with the same item builders, so a step can be tried by hand.
 */
#include "pipelines/nodes/local/app_watch.hpp"

#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/local/machine_use.hpp"

namespace vantrel::nodes {
namespace {

// Shared by the validation and both poll intervals, so a step that reports a missing app is also
// one that isn't polled.
bool app_is_named(const Json& settings) {
  const Json* app = find_member(settings, "app");
  return app && app->is_string() && !trim_unicode_space(app->get_ref<const std::string&>()).empty();
}

// Kept apart from AppNotRunning so that the first check only sets a starting point. Without it, an
// app already running when the step is switched on would be reported as opened.
struct AppUnseen {};
struct AppNotRunning {};
struct AppRunning {
  std::string name;
  std::vector<std::uint32_t> pids;
};
using AppSeenState = std::variant<AppUnseen, AppNotRunning, AppRunning>;

// One surviving process is enough: {10, 11} and {11, 12} share 11, so the app kept running, while
// {10} and {20} share nothing. An empty list never shares, which is why the caller tests for an
// empty old list first.
bool shares_a_pid(const std::vector<std::uint32_t>& before, const std::vector<std::uint32_t>& now) {
  const std::set<std::uint32_t> old(before.begin(), before.end());
  for (const auto pid : now) {
    if (old.contains(pid)) return true;
  }
  return false;
}

class AppEventTrigger final : public NodeTrigger {
 public:
  AppEventTrigger(Json settings, std::shared_ptr<PipelineHost> host)
      : settings_(std::move(settings)), host_(std::move(host)) {}

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    const auto sample = host_ ? host_->machine_sample() : std::nullopt;
    // Without a sample `last_` stays as it was, so a gap in measuring isn't taken for the app
    // quitting. The next sample is compared with the state before the gap.
    if (!sample) return std::vector<Json>{};
    const MachineSampleApp* found = find_app_by_name_part(sample->apps, member_text(settings_, "app"));
    AppSeenState now = found ? AppSeenState{AppRunning{found->name, found->pids}} : AppSeenState{AppNotRunning{}};
    // The new state is stored before the early return below; otherwise the first check would leave
    // AppUnseen in place and no event could ever follow.
    const AppSeenState before = std::exchange(last_, std::move(now));
    if (std::holds_alternative<AppUnseen>(before)) return std::vector<Json>{};

    std::optional<std::string> quit;
    std::optional<std::string> opened;
    const auto* was = std::get_if<AppRunning>(&before);
    const auto* is = std::get_if<AppRunning>(&last_);
    if (!was && is) opened = is->name;
    if (was && !is) quit = was->name;
    // The same name with none of its old processes left: it quit and opened
    // again between two checks.
    if (was && is && was->name == is->name && !was->pids.empty() && !shares_a_pid(was->pids, is->pids)) {
      quit = was->name;
      opened = is->name;
    }
    const std::string when = member_text(settings_, "when");
    std::vector<Json> items;
    // Quit goes before opened, the order of a restart. With processes {410} replaced by {522},
    // both items come out unless "when" is "opened" or "quit", which keeps just that one; other
    // values let both through.
    if (quit && when != "opened") items.push_back(app_event_item(at_ms, "quit", *quit));
    if (opened && when != "quit") items.push_back(app_event_item(at_ms, "opened", *opened));
    return items;
  }

 private:
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  AppSeenState last_ = AppUnseen{};
};

// Unreadable memory gives an empty set, and a single entry that isn't text discards the whole
// list. The places are then learned afresh instead of the step failing.
std::set<std::string> remembered_places(const std::optional<std::string>& stored) {
  std::set<std::string> places;
  if (!stored) return places;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_array()) return places;
  for (const auto& key : *parsed) {
    if (!key.is_string()) return {};
    places.insert(key.get<std::string>());
  }
  return places;
}

// The set is sorted, so equal sets give equal text, such as ["c:DE","o:64500"]. An empty set gives
// [].
std::string written_places(const std::set<std::string>& places) {
  std::string out = "[";
  for (const auto& key : places) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
  }
  out += ']';
  return out;
}

// The host watches the app for as long as this object lives: the constructor starts it and the
// destructor ends it under the same key. Copying is ruled out because a copy's destructor would
// end the watch while the original still needs it.
class NewPlaceTrigger final : public NodeTrigger {
 public:
  NewPlaceTrigger(const Json& settings, const TriggerContext& context)
      : memory_key_(std::string(kConnectionMemoryPrefix) + context.key),
        app_(trim_unicode_space(member_text(settings, "app"))),
        what_(member_text(settings, "what")),
        host_(context.host) {
    if (host_) host_->watch_app(memory_key_, app_);
  }
  ~NewPlaceTrigger() override {
    if (host_) host_->unwatch_app(memory_key_);
  }
  NewPlaceTrigger(const NewPlaceTrigger&) = delete;
  NewPlaceTrigger& operator=(const NewPlaceTrigger&) = delete;

  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override {
    if (!host_) return std::vector<Json>{};
    // Memory is loaded once, on the first check, and the learning time counts from that check and
    // not from construction. Later checks rely on `remembered_` and only write to the host.
    if (!started_) {
      started_ = true;
      start_ms_ = at_ms;
      remembered_ = remembered_places(host_->trigger_state_get(memory_key_));
    }
    // With a start at 1,000,000 ms, a check at 1,119,999 only learns and one at 1,120,000 reports.
    // A clock set back counts as no time passed; a plain subtraction would wrap to a huge number
    // and end the learning early. Each new trigger object learns again, even with stored places.
    const bool reporting = (at_ms > start_ms_ ? at_ms - start_ms_ : 0) >= kPlaceLearningMs;
    auto connections = host_->connections(app_);
    if (!connections) return std::unexpected(step_problem(connections.error()));

    std::vector<Json> items;
    bool changed = false;
    for (const auto& connection : *connections) {
      std::vector<std::string> new_kinds;
      const auto learn = [&](const std::optional<std::string>& key, const char* kind) {
        // Once the memory is full nothing more is learned, so no place counts as new and no more
        // items are made.
        if (!key || remembered_.contains(*key) || remembered_.size() >= kMaxRememberedPlaces) return;
        remembered_.insert(*key);
        new_kinds.emplace_back(kind);
        changed = true;
      };
      // Any value but "owner" or "country" looks at both. Each key is remembered at once, so a
      // second connection to the same new country in this check has nothing new to report.
      if (what_ != "owner") learn(country_place_key(connection), "country");
      if (what_ != "country") learn(owner_place_key(connection), "owner");
      // Places are remembered even while learning or past the item limit. If seven connections
      // each bring a new place, five give items and the other two are never reported later.
      if (reporting && !new_kinds.empty() && items.size() < kMaxPlaceItemsPerCheck) {
        items.push_back(connection_item(connection, new_kinds, at_ms));
      }
    }
    // Written once after the loop, and only if something was added, so a quiet check causes no
    // write.
    if (changed) host_->trigger_state_put(memory_key_, written_places(remembered_));
    return items;
  }

 private:
  std::string memory_key_;
  std::string app_;
  std::string what_;
  std::shared_ptr<PipelineHost> host_;
  bool started_ = false;
  std::uint64_t start_ms_ = 0;
  std::set<std::string> remembered_;  // byte order, as it is written
};

Json or_null_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::vector<std::string> check_app_named(const Json& settings) {
  if (app_is_named(settings)) return {};
  return {kNameTheApp};
}

std::optional<std::uint64_t> app_watch_poll_interval(const Json& settings) {
  if (!app_is_named(settings)) return std::nullopt;
  return 5'000;
}

std::optional<std::uint64_t> connections_poll_interval(const Json& settings) {
  if (!app_is_named(settings)) return std::nullopt;
  return 10'000;
}

const MachineSampleApp* find_app_by_name_part(const std::vector<MachineSampleApp>& apps, std::string_view part) {
  const std::string lowered = unicode_lower(trim_unicode_space(part));
  // An empty text is found in every name, so without this a blank setting would match the first
  // app.
  if (lowered.empty()) return nullptr;
  for (const auto& app : apps) {
    if (unicode_lower(app.name).find(lowered) != std::string::npos) return &app;
  }
  return nullptr;
}

Json app_event_item(std::uint64_t now, std::string_view event, std::string_view app) {
  return {{"app", std::string(app)}, {"event", std::string(event)}, {"at", now}};
}

std::unique_ptr<NodeTrigger> app_event_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<AppEventTrigger>(settings, context.host);
}

// A trigger's item passes through unchanged. On null input the item tells what is true now,
// "opened" for a running app and "quit" otherwise, whatever "when" says, and "test" marks it as no
// real event.
std::expected<StepOutput, StepError> app_event_run(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return StepOutput{StepOutput::Output{input}};
  const auto sample = context.host ? context.host->machine_sample() : std::nullopt;
  if (!sample) return std::unexpected(step_problem(kNotMeasuredTryAgain));
  const std::string typed = member_text(settings, "app");
  if (const auto* found = find_app_by_name_part(sample->apps, typed)) {
    Json item = app_event_item(context.attempt_ms, "opened", found->name);
    item["test"] = "it's running now";
    return StepOutput{StepOutput::Output{std::move(item)}};
  }
  Json item = app_event_item(context.attempt_ms, "quit", trim_unicode_space(typed));
  item["test"] = "it isn't running now";
  return StepOutput{StepOutput::Output{std::move(item)}};
}

// The "c:" and "o:" prefixes keep countries and owners apart in one set. They are part of the
// stored text, so changing them would make every remembered place look new.
std::optional<std::string> country_place_key(const AppRemote& connection) {
  if (!connection.country || connection.country->empty()) return std::nullopt;
  return "c:" + *connection.country;
}

// The network number wins over the name, so a differently spelled owner stays the same place:
// 64500 gives "o:64500". Without a number, "Example Net" gives "o:example net".
std::optional<std::string> owner_place_key(const AppRemote& connection) {
  if (connection.asn) return fmt::format("o:{}", *connection.asn);
  if (!connection.owner || connection.owner->empty()) return std::nullopt;
  return "o:" + unicode_lower(*connection.owner);
}

Json connection_item(const AppRemote& connection, const std::vector<std::string>& new_kinds, std::uint64_t at) {
  std::string joined;
  for (const auto& kind : new_kinds) joined += (joined.empty() ? "" : " and ") + kind;
  return {
      {"app", connection.app},
      {"country", or_null_text(connection.country)},
      {"countryName", or_null_text(connection.country_name)},
      {"owner", or_null_text(connection.owner)},
      {"asn", connection.asn ? Json(*connection.asn) : Json(nullptr)},
      {"address", connection.address},
      {"host", or_null_text(connection.host)},
      {"new", joined},
      {"at", at},
  };
}

std::unique_ptr<NodeTrigger> new_place_trigger(const Json& settings, const TriggerContext& context) {
  return std::make_unique<NewPlaceTrigger>(settings, context);
}

std::expected<StepOutput, StepError> new_place_run(RunContext& context, const Json& settings, const Json& input) {
  Json output = input;
  if (input.is_null()) {
    if (!context.host) return std::unexpected(step_problem(kConnectionsNotReady));
    const std::string typed = member_text(settings, "app");
    auto connections = context.host->connections(typed);
    if (!connections) return std::unexpected(step_problem(connections.error()));
    if (connections->empty()) {
      return std::unexpected(step_problem(std::string(trim_unicode_space(typed)) + kNotTalkingToAnything));
    }
    // Takes the app's first connection as the example. Nothing was compared with the memory, so
    // "new" comes out empty.
    output = connection_item(connections->front(), {}, context.attempt_ms);
  }
  // Covers both an item handed in by the trigger and one built above, so address and host are
  // marked private either way.
  if (context.hidden && output.is_object()) {
    for (const char* member : {"address", "host"}) {
      if (const Json* text = find_member(output, member); text && text->is_string()) {
        mark_private(*context.hidden, text->get_ref<const std::string&>());
      }
    }
  }
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
