/*
 * Describes the three deploy triggers as node specs and holds the slots through which their
 * working code is reached. deploy_node_specs binds the operations, fills one descriptor for each
 * cloud and has deploy_trigger_spec turn it into a spec with a settings schema, defaults and
 * output fields. The functions stored in a spec are thin wrappers that look up their source's slot
 * when called, so binding must be done before a spec is used.
 */
#include "pipelines/nodes/deploy/records.hpp"

#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"

namespace vantrel::nodes {
namespace {

// These are named arrays because they serve as template arguments below, which a string literal
// can't do directly. The same values select the slot and name the source in the choice settings,
// so changing one affects both.
constexpr char kCloudRunSource[] = "cloudrun";
constexpr char kEcsSource[] = "ecs";
constexpr char kAcaSource[] = "aca";
// Used only to build the sample values shown for the output fields.
constexpr char kArtifactImage[] = "europe-docker.pkg.dev/acme/web/checkout";

// Shared by the whole process, one for each source; deploy_operations is the way in for both
// binding and lookup.
SetOnce<DeployOperations> cloudrun_slot;
SetOnce<DeployOperations> ecs_slot;
SetOnce<DeployOperations> aca_slot;

// Null covers both an unknown source and a slot that yields no operations, so the wrappers need a
// single test.
const DeployOperations* bound_operations(std::string_view source) {
  const auto* slot = deploy_operations(source);
  return slot ? slot->get() : nullptr;
}

// Stands in for a real watcher when none is bound. Callers still get an object instead of null,
// and the problem is reported at each check rather than when the trigger is created.
class UnavailableDeployTrigger final : public NodeTrigger {
 public:
  std::expected<std::vector<Json>, StepError> check(std::uint64_t) override {
    return std::unexpected(step_problem(kDeployNotAvailableYet));
  }
};

// Unbound operations give an empty list, which reads as "no problems". The unavailable message
// therefore comes from checking or running, not from validation.
template <const char* Source>
std::vector<std::string> deploy_validate(const Json& settings) {
  const auto* bound = bound_operations(Source);
  return bound && bound->validate ? bound->validate(settings) : std::vector<std::string>();
}

// The slot is read on each call instead of being captured when the spec is built. A bound set of
// operations without a make_trigger is treated like an unbound one.
template <const char* Source>
std::unique_ptr<NodeTrigger> deploy_make_trigger(const Json& settings, const TriggerContext& context) {
  const auto* bound = bound_operations(Source);
  if (bound && bound->make_trigger) return bound->make_trigger(settings, context);
  return std::make_unique<UnavailableDeployTrigger>();
}

// Takes three arguments and finds its source through the template. The deploy_run called in
// kinds.cpp is a different function that takes the source as a fourth argument.
template <const char* Source>
std::expected<StepOutput, StepError> deploy_run(RunContext& context, const Json& settings, const Json& input) {
  const auto* bound = bound_operations(Source);
  if (bound && bound->run) return bound->run(context, settings, input);
  return std::unexpected(step_problem(kDeployNotAvailableYet));
}

// Returns the setting's key together with its schema, the form in which a descriptor keeps its two
// choices. A description already present in the schema is replaced.
std::pair<std::string, Json> described_choice(std::string key, Json setting, std::string description) {
  setting["description"] = std::move(description);
  return {std::move(key), std::move(setting)};
}

std::string google_scope_named(std::string_view name) { return std::string(kGoogleScopePrefix) + std::string(name); }

}  // namespace

// Hands out a pointer to the slot itself, so the caller can bind through it as well as read. The
// match is exact and any other name gives null, which callers have to expect unless they pass a
// known constant.
SetOnce<DeployOperations>* deploy_operations(std::string_view source) {
  if (source == kCloudRunSource) return &cloudrun_slot;
  if (source == kEcsSource) return &ecs_slot;
  if (source == kAcaSource) return &aca_slot;
  return nullptr;
}

// Builds the schema of a setting picked from a list. The after list holds the keys of the settings
// this choice follows: empty for a project, {"project"} for the Cloud Run service below it.
Json deploy_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after,
                           std::string_view source) {
  // The limit depends on the source: 512 for ECS, 1000 for Container Apps, and 300 for Cloud Run
  // or any other name.
  const int max_length = source == kEcsSource ? 512 : source == kAcaSource ? 1000 : 300;
  return Json{{"type", "string"},
              {"title", title},
              {"needed", true},
              {"maxLength", max_length},
              {"x-choices", {{"source", source}, {"what", what}, {"after", Json(after)}}}};
}

// Documents the event that deploy_event builds, key for key, with a sample for each. The last flag
// is true on the fields that can come out null or empty, such as tag or previousImage, and false
// on those like service and text. A key added to one function needs adding to the other.
std::vector<FieldDoc> deploy_output_fields() {
  FieldDoc when = plain_field("when", "When it was deployed, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true);
  // deploy_event never writes "when"; it is worked out from startedAt. That is why this field is
  // prepared apart and moved into its place in the list.
  when.derived_from = DerivedTime{DerivedTimeKind::easy, "startedAt", ""};
  const std::string image = std::string(kArtifactImage);
  return {
      plain_field("cloud", "The cloud", "Google Cloud", FieldKind::text, false),
      plain_field("platform", "Where it runs", "Cloud Run", FieldKind::text, false),
      plain_field("service", "The service that was deployed", "checkout", FieldKind::text, false),
      plain_field("where", "The project, region or group", "acme-prod / europe-west1", FieldKind::text, false),
      plain_field("outcome", "deployed, partly, failed or rolled back", "deployed", FieldKind::text, false),
      plain_field("image", "The new image", image + ":v2.0.1", FieldKind::text, true),
      plain_field("repository", "The image's repository", image, FieldKind::text, true),
      plain_field("tag", "The image's tag", "v2.0.1", FieldKind::text, true),
      plain_field("digest", "The image's digest", "sha256:9f86d081884c7d65\u2026", FieldKind::text, true),
      plain_field("shortDigest", "The digest, shortened", "9f86d0818", FieldKind::text, true),
      plain_field("images", "Every container in the new version", "checkout, sidecar", FieldKind::list, false),
      plain_field("revision", "The new version's name", "checkout-00042-xyz", FieldKind::text, false),
      plain_field("startedAt", "When the new version was made (ISO)", "2026-10-27T11:30:00Z", FieldKind::time, true),
      std::move(when),
      plain_field("traffic", "Its share of the traffic, in percent", "100", FieldKind::number, true),
      plain_field("previousImage", "The image before", image + ":v2.0.0", FieldKind::text, true),
      plain_field("previousDigest", "The digest before", "sha256:2c26b46b68ffc68f\u2026", FieldKind::text, true),
      plain_field("previousShort", "The digest before, shortened", "2c26b46b6", FieldKind::text, true),
      plain_field("previousRevision", "The version before", "checkout-00041-abc", FieldKind::text, true),
      plain_field("earlierVersion", "It went back to an earlier version", "false", FieldKind::yesNo, false),
      plain_field("reason", "Why it failed or rolled back", "Container failed to start", FieldKind::text, true),
      plain_field("link", "Opens it in the cloud's console",
                   truncate_with_ellipsis(
                       "https://console.cloud.google.com/run/detail/europe-west1/checkout/revisions?project=acme-prod",
                       60),
                   FieldKind::link, true),
      plain_field("text", "One line saying what happened", "checkout on Cloud Run: now checkout:v2.0.1",
                   FieldKind::text, false),
  };
}

// Builds what the three triggers share and takes the rest from the descriptor. Settings must be
// entered in three places, the properties, the order and the defaults, so a new one has to be
// added to each.
NodeSpec deploy_trigger_spec(const DeployDescriptor& d) {
  NodeSpec spec = build_node_spec(d.type_id, d.name, NodeKind::trigger);
  spec.description = d.description;
  spec.category = "containers";
  spec.icon = "rocket";
  spec.inputs = {{"account", d.account_label, PortType::account}};
  spec.outputs = {{"out", "The deployment", PortType::deployment}};
  spec.suggest_next = {"local.notify.desktop", "logic.if"};
  spec.keywords = {"deploy",     "deployed", "deployment", "release", "production", "prod",
                   "rollout",    "revision", "version",    "running", "container",  "image"};
  // Cloud-specific words are added to the shared ones, so a search for "rollout" can find all
  // three triggers and "fargate" just the ECS one.
  spec.keywords.insert(spec.keywords.end(), d.extra_keywords.begin(), d.extra_keywords.end());
  spec.provider = d.provider;
  spec.scopes = d.scopes;
  spec.summary = d.summary;

  // Comes from the shared helper, so the timer setting's schema isn't repeated here.
  Json every = check_every_setting();
  Json properties{
      {d.first_choice.first, d.first_choice.second},
      {d.second_choice.first, d.second_choice.second},
      {"repository",
       {{"type", "string"},
        {"title", "Only images from"},
        {"description",
         "Empty: any image. A repository such as acme/api or europe-docker.pkg.dev/acme/apps/api; * matches anything, "
         "separate several with commas."},
        {"maxLength", 300}}},
      {"tags",
       {{"type", "string"},
        {"title", "Only tags like"},
        {"description",
         "Empty: any tag. prod, v*, release-*\u2026 An image deployed by digest alone has no tag, so it only counts "
         "when this is empty."},
        {"maxLength", 200}}},
      {"failures", {{"type", "boolean"}, {"title", "Also when a deployment fails or is rolled back"}}},
      {"every", std::move(every)}};
  // The display order is listed separately because a JSON object needn't keep its keys in the
  // order they were inserted. The remaining keys are appended further down, once it is known
  // whether "partial" belongs among them.
  Json order = Json::array({d.first_choice.first, d.second_choice.first, "repository", "tags"});
  // The two choices start blank, so validation asks for them until they are picked. The blank
  // repository and tags mean no filtering, and the interval is a string, not a number.
  Json defaults{{d.first_choice.first, ""}, {d.second_choice.first, ""}, {"repository", ""},
                {"tags", ""},               {"failures", false},         {"every", "2"}};
  // Only for clouds whose descriptor reports traffic shares. It is added before "failures" and
  // "every" go into the order, which puts it right after the filters.
  if (d.traffic_share) {
    properties["partial"] = {
        {"type", "boolean"},
        {"title", "Also when a revision gets some traffic"},
        {"description",
         "Off: only when a new revision gets most of the traffic. On: also canary steps, with its share of the "
         "traffic."}};
    order.push_back("partial");
    defaults["partial"] = false;
  }
  order.push_back("failures");
  order.push_back("every");
  // The schema itself requires just "every"; a missing project or service is left to the validate
  // function, which can name it in plain words.
  spec.config_schema =
      Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"every"}}, {"order", order}};
  spec.default_config = std::move(defaults);
  spec.output_fields = deploy_output_fields();
  // The waiting time between checks comes from the "every" setting through this function, in line
  // with the flags below: the trigger asks the service and doesn't listen for calls.
  spec.poll_interval = poll_interval_from_every;
  spec.checks_service = true;
  spec.listens = false;
  // These three are the wrappers for one source, so all of them must be given the same source
  // constant in the descriptor.
  spec.validate = d.validate;
  spec.make_trigger = d.make_trigger;
  spec.run = d.run;
  return spec;
}

NodeSpecs deploy_node_specs() {
  // Without this call the specs would still be built, but their triggers and runs would report
  // that they aren't available yet.
  bind_deploy_watchers();
  DeployDescriptor cloudrun;
  cloudrun.type_id = "cloudrun.trigger.deployed";
  cloudrun.name = "New version deployed (Cloud Run)";
  cloudrun.description =
      "Starts the pipeline when a new revision of a Cloud Run service becomes the one getting the most traffic: the "
      "image and digest it runs, the one before, and whether it went back to an earlier version. Cloud Run is "
      "checked on a timer (its API is free). The first check only notes what's running.";
  cloudrun.account_label = "Google Cloud";
  cloudrun.provider = "google";
  cloudrun.scopes = {google_scope_named("cloud-platform.read-only"), google_scope_named("run.readonly")};
  cloudrun.extra_keywords = {"cloud run", "gcp", "google cloud", "knative", "serverless"};
  // The key "project" is used in three places: here, in the after list of the service choice, and
  // in cloudrun_deploy_validate. Renaming it means changing all of them.
  cloudrun.first_choice = described_choice("project", deploy_choice_setting("Project", "projects", {}, kCloudRunSource),
                                           "A Google Cloud project the connected account can see.");
  cloudrun.second_choice =
      described_choice("resource", deploy_choice_setting("Service", "resources", {"project"}, kCloudRunSource),
                       "A Cloud Run service in that project, in any region.");
  cloudrun.summary = "{resourceName}";
  // Adds the "partial" setting, as a Cloud Run service can split its traffic between revisions
  // during a canary rollout.
  cloudrun.traffic_share = true;
  cloudrun.validate = deploy_validate<kCloudRunSource>;
  cloudrun.make_trigger = deploy_make_trigger<kCloudRunSource>;
  cloudrun.run = deploy_run<kCloudRunSource>;

  // ECS leaves traffic_share at the descriptor's default, whereas the other two set it. Its
  // trigger is about a deployment finishing, not about a revision gaining most of the traffic.
  DeployDescriptor ecs;
  ecs.type_id = "ecs.trigger.deployed";
  ecs.name = "New version deployed (Amazon ECS)";
  ecs.description =
      "Starts the pipeline when a deployment of an ECS service finishes successfully: the images and digests it "
      "runs now and the ones before. ECS is checked on a timer (its describe calls are free); the account's policy "
      "needs ecs:ListServiceDeployments and ecs:DescribeServiceRevisions. The first check only notes what's running.";
  ecs.account_label = "AWS";
  ecs.provider = "aws";
  ecs.scopes = {"aws:read"};
  ecs.extra_keywords = {"ecs", "aws", "amazon", "fargate", "elastic container service"};
  ecs.first_choice = described_choice("region", deploy_choice_setting("Region", "regions", {}, kEcsSource),
                                      "The AWS region the service runs in, such as eu-central-1.");
  // The service list follows the region, so the after list names "region" here where Cloud Run
  // names "project".
  ecs.second_choice = described_choice("resource", deploy_choice_setting("Service", "resources", {"region"}, kEcsSource),
                                       "An ECS service in that region (cluster / service).");
  ecs.summary = "{resource}";
  ecs.validate = deploy_validate<kEcsSource>;
  ecs.make_trigger = deploy_make_trigger<kEcsSource>;
  ecs.run = deploy_run<kEcsSource>;

  DeployDescriptor aca;
  aca.type_id = "aca.trigger.deployed";
  aca.name = "New version deployed (Container Apps)";
  aca.description =
      "Starts the pipeline when a new revision of an Azure container app becomes the one getting the most traffic: "
      "the image it runs (as written: Container Apps doesn't report digests) and the one before. Checked on a timer "
      "through Azure Resource Manager (free); the account needs Reader on the app. The first check only notes "
      "what's running.";
  aca.account_label = "Azure";
  aca.provider = "microsoft";
  aca.scopes = {"https://management.azure.com/user_impersonation"};
  aca.extra_keywords = {"container apps", "azure", "aca", "microsoft"};
  aca.first_choice =
      described_choice("subscription", deploy_choice_setting("Subscription", "subscriptions", {}, kAcaSource),
                       "An Azure subscription the connected account can see, in any directory.");
  // The key is "resource" for all three clouds, whatever the title says, so each validator can ask
  // for it by the same name.
  aca.second_choice =
      described_choice("resource", deploy_choice_setting("Container app", "resources", {"subscription"}, kAcaSource),
                       "A container app in that subscription.");
  aca.summary = "{resourceName}";
  aca.traffic_share = true;
  aca.validate = deploy_validate<kAcaSource>;
  aca.make_trigger = deploy_make_trigger<kAcaSource>;
  aca.run = deploy_run<kAcaSource>;

  NodeSpecs specs;
  // The specs come back in this order: Cloud Run, ECS, Container Apps. A further cloud needs a
  // descriptor in this list, a slot with its name in deploy_operations, and a binding in
  // bind_deploy_watchers.
  for (const auto* descriptor : {&cloudrun, &ecs, &aca}) specs.push_back(deploy_trigger_spec(*descriptor));
  return specs;
}

}  // namespace vantrel::nodes
