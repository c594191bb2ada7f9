#include "actions/commands.hpp"

#include <nlohmann/json.hpp>

#include "actions/actions.hpp"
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
}

}  // namespace vantrel::actions
