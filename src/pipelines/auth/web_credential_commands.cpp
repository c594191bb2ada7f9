/*
 * Connects three page commands to the web credential functions: each handler pulls its arguments
 * out of the input, calls one function and turns the result into an answer. A failure travels back
 * as the error text that function gave. Handlers capture nothing and fetch the service from the
 * program state on each call.
 */
#include "pipelines/auth/web_credential_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "pipelines/auth/web_credentials.hpp"
#include "pipelines/pipelines.hpp"

namespace vantrel {
namespace {

using commands::Answer;
using commands::CommandInput;

// Index 0 matches the single Pipelines entry in the state list that every bind below passes.
const WebCredentialService& service_of(CommandInput& input) {
  return *input.state<Pipelines>(0).web_credentials;
}

}  // namespace

void bind_web_credential_commands(commands::CommandRegistry& registry) {
  registry.read_record<NewCredential>("NewCredential", read_new_credential);
  const std::vector<commands::StateParam> state = {commands::state_param<Pipelines>("state")};

  registry.bind("pipelines_web_credentials", {state, [](CommandInput& input) -> Answer {
                  auto all = list_web_credentials(*service_of(input).store);
                  if (!all) return std::unexpected(all.error());
                  OrderedJson list = OrderedJson::array();
                  for (const auto& credential : *all) list.push_back(serialize_web_credential(credential));
                  return raw_json(list);
                }});
  // Without an id a new credential is made; with one, that credential is changed, and an empty
  // secret keeps its stored key.
  registry.bind("pipelines_save_web_credential", {state, [](CommandInput& input) -> Answer {
                  auto saved = check_and_save_web_credential(service_of(input), input.optional_text(0),
                                                             *input.record<NewCredential>(1));
                  if (!saved) return std::unexpected(saved.error());
                  return raw_json(serialize_web_credential(*saved));
                }});
  // Success has nothing to report, so the answer is a null value.
  registry.bind("pipelines_remove_web_credential", {state, [](CommandInput& input) -> Answer {
                  auto removed = remove_web_credential(service_of(input), input.text(0));
                  if (!removed) return std::unexpected(removed.error());
                  return Json();
                }});
}

}  // namespace vantrel
