#include "actions/commands.hpp"

#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
#include "actions/kill/kill_check.hpp"
#include "actions/kill/kill_fix.hpp"
#include "actions/kill/kill_run.hpp"
#include "ai/ai_state.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"

namespace vantrel::actions {

void bind_actions_commands(commands::CommandRegistry& registry) {
  const std::vector<commands::StateParam> states = {commands::state_param<history::History>("history"),
                                                    commands::state_param<Actions>("actions")};
  registry.bind("actions_log", {states, [](commands::CommandInput& input) -> commands::Answer {
                  auto views = action_log_views(input.state<Actions>(1), input.state<history::History>(0));
                  if (!views) return std::unexpected(std::move(views.error()));
                  return std::move(*views);
                }});
  bind_kill_commands(registry);
}

void bind_kill_commands(commands::CommandRegistry& registry) {
  registry.read_record<kill::KillSubject>("KillSubject", kill::read_kill_subject);
  registry.bind("kill_prepare", {{commands::state_param<Actions>("actions"),
                                  commands::state_param<collectors::LatestSnapshot>("latest")},
                                 [](commands::CommandInput& input) -> commands::Answer {
                                   return kill::kill_prepare(input.state<Actions>(0),
                                                             input.state<collectors::LatestSnapshot>(1),
                                                             *input.record<kill::KillSubject>(0), system_clock());
                                 }});
  registry.bind("kill_dismiss", {{commands::state_param<Actions>("actions")},
                                 [](commands::CommandInput& input) -> commands::Answer {
                                   kill::kill_dismiss(input.state<Actions>(0), input.text(0), system_clock());
                                   return Json(nullptr);
                                 }});
  registry.bind("kill_run", {{commands::state_param<history::History>("history"), commands::state_param<Actions>("actions")},
                             [](commands::CommandInput& input) -> commands::Answer {
                               platform::AppHandle* app = input.app();
                               auto emit = [app](const kill::KillProgress& progress) {
                                 if (app) app->emit_raw("kill_progress", raw_json(kill::kill_progress_json(progress)));
                               };
                               kill::RunContext context{kill::system_process_source(), &system_clock()};
                               return kill::kill_run(input.state<Actions>(1), input.state<history::History>(0),
                                                     input.text(0), emit, context);
                             }});
  registry.bind("kill_check", {{commands::state_param<ai::Ai>("ai"), commands::state_param<Actions>("actions")},
                               [](commands::CommandInput& input) -> commands::Answer {
                                 return kill::kill_check(input.state<Actions>(1), input.state<ai::Ai>(0),
                                                         input.text(0), system_clock());
                               }});
  registry.bind("kill_fix", {{commands::state_param<history::History>("history"), commands::state_param<Actions>("actions")},
                             [](commands::CommandInput& input) -> commands::Answer {
                               kill::FixContext context{{kill::system_process_source(), &system_clock()}};
                               return kill::kill_fix(input.state<Actions>(1), input.state<history::History>(0),
                                                     input.text(0), input.text(1), context);
                             }});
}

}  // namespace vantrel::actions
