// The three deploy kinds' operations, each binding its own source into the
// shared watcher, run and settings check.
#include "pipelines/nodes/deploy/deploy.hpp"
#include "pipelines/nodes/deploy/records.hpp"

namespace vantrel::nodes {
namespace {

// The keys here must be the ones deploy_node_specs gives its two choices, or the check would look
// for a setting the form never fills.
std::vector<std::string> cloudrun_deploy_validate(const Json& settings) {
  return deploy_settings_check(settings, {{"project", "a project"}, {"resource", "a service"}});
}
std::vector<std::string> ecs_deploy_validate(const Json& settings) {
  return deploy_settings_check(settings, {{"region", "a region"}, {"resource", "a service"}});
}
std::vector<std::string> aca_deploy_validate(const Json& settings) {
  return deploy_settings_check(settings, {{"subscription", "a subscription"}, {"resource", "a container app"}});
}

// Source is a template argument, so each instantiation is an ordinary function taking just
// settings and context, with the cloud already fixed and nothing captured.
template <const DeploySource& (*Source)()>
std::unique_ptr<NodeTrigger> make_kind_trigger(const Json& settings, const TriggerContext& context) {
  return make_deploy_watcher(Source(), settings, context);
}

template <const DeploySource& (*Source)()>
std::expected<StepOutput, StepError> run_kind_trigger(RunContext& context, const Json& settings, const Json& input) {
  return deploy_run(context, settings, input, Source());
}

}  // namespace

// Fills the slots that the wrappers in records.cpp read. Until it has run, those wrappers answer
// that the trigger isn't available yet. The lookup result is dereferenced unchecked, so each name
// here must be one that deploy_operations knows.
void bind_deploy_watchers() {
  deploy_operations("cloudrun")->set(DeployOperations{cloudrun_deploy_validate,
                                                      make_kind_trigger<cloudrun_deploy_source>,
                                                      run_kind_trigger<cloudrun_deploy_source>});
  deploy_operations("ecs")->set(DeployOperations{ecs_deploy_validate, make_kind_trigger<ecs_deploy_source>,
                                                 run_kind_trigger<ecs_deploy_source>});
  deploy_operations("aca")->set(DeployOperations{aca_deploy_validate, make_kind_trigger<aca_deploy_source>,
                                                 run_kind_trigger<aca_deploy_source>});
}

}  // namespace vantrel::nodes
