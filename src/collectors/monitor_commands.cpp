/*
 * Answers the page's monitor requests by reading shared state, never by measuring. Each handler
 * gets its states by position from the binding, takes one lock at a time, and builds most of its
 * JSON after letting the lock go. Asking for the latest snapshot also wakes the sampler, so the
 * answer is the sample already stored while a newer one is on its way.
 */
#include "collectors/monitor_commands.hpp"

#include <nlohmann/json.hpp>

#include "collectors/hardware.hpp"
#include "collectors/sampler.hpp"

namespace vantrel::collectors {

using commands::Answer;
using commands::CommandInput;

RawJson latest_snapshot(LatestSnapshot& latest) {
  std::optional<MonitorSnapshot> copy;
  {
    auto held = latest.snapshot.lock();
    if (held.poisoned() || !held->has_value()) return RawJson{"null"};
    // Copied under the lock and written to JSON after it, so the sampler isn't held up by the
    // serialising.
    copy = **held;
  }
  return RawJson{write_monitor_snapshot(*copy)};
}

RawJson set_detail_apps(DetailApps& detail, LatestSnapshot& latest, const std::vector<std::string>& ids) {
  {
    auto set = detail.ids.lock();
    // The set is replaced before the snapshot is looked at, so the choice holds for later samples
    // even when the answer below is empty.
    if (!set.poisoned()) *set = std::set<std::string>(ids.begin(), ids.end());
  }
  ProcessDetails answer;
  {
    auto held = latest.snapshot.lock();
    if (held.poisoned() || !held->has_value()) return RawJson{"{}"};
    const MonitorSnapshot& snapshot = **held;
    for (const auto& id : ids) {
      auto app = std::find_if(snapshot.apps.begin(), snapshot.apps.end(), [&](const AppEntry& a) { return a.id == id; });
      // An id with no app in this snapshot is left out of the answer, but it stays in the detail
      // set.
      if (app == snapshot.apps.end()) continue;
      answer[id] = clone_app_entries(*app);
    }
  }
  for (auto& [id, rows] : answer) sort_process_rows(rows);
  return raw_json(process_details_json(answer));
}

RawJson net_helper_status() { return RawJson{R"({"applicable":false,"available":false,"state":"notApplicable"})"}; }

void bind_monitor_commands(commands::CommandRegistry& registry) {
  const auto latest = commands::state_param<LatestSnapshot>("latest");
  const auto detail = commands::state_param<DetailApps>("detail");
  registry.bind("latest_snapshot", {{latest}, [](CommandInput& input) -> Answer {
                  // A read is a request: a paused monitor samples for a while after it.
                  if (auto background = input.app() ? input.app()->states().get<Background>() : nullptr) {
                    wake_sampler(*background->wake, wall_ms());
                  }
                  return latest_snapshot(input.state<LatestSnapshot>(0));
                }});
  // The indexes in the handler follow this list: state 0 is detail, state 1 is latest. Reordering
  // one means reordering the other.
  registry.bind("set_detail_apps", {{detail, latest}, [](CommandInput& input) -> Answer {
                  return set_detail_apps(input.state<DetailApps>(0), input.state<LatestSnapshot>(1), input.texts(0));
                }});
  registry.bind("hardware_info", {{}, [](CommandInput&) -> Answer { return raw_json(write_hardware_info(hardware_profile())); }});
  registry.bind("net_helper_status", {{}, [](CommandInput&) -> Answer { return net_helper_status(); }});
  for (const char* name : {"install_net_helper", "uninstall_net_helper"}) {
    registry.bind(name, {{}, [](CommandInput&) -> Answer { return std::unexpected(std::string(kNetHelperWindowsOnly)); }});
  }
}

}  // namespace vantrel::collectors
