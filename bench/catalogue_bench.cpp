// The node catalogue: how long its one build takes, and how long the editor's
// pipelines_registry call takes from the dispatcher to the encoded answer the
// page receives, on the catalogue as built and on a stand-in of 291 kinds of
// realistic size (the size the catalogue has once every service is built).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "commands/command_list.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/commands/registry_command.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/final_pass.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "platform/ipc.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int kStandInKinds = 291;
constexpr int kCalls = 200;
constexpr int kBuilds = 50;

// The registry only runs synchronous commands; nothing is ever spawned.
class NoRuntime final : public Executor {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string words(std::size_t length, int seed) {
  static constexpr std::string_view kText =
      "Starts the pipeline when something new arrives at the service and matches your filters. Leave a filter "
      "empty to ignore it. The service is checked on a timer; reading never changes anything there. ";
  std::string out;
  while (out.size() < length) out += kText.substr(static_cast<std::size_t>(seed) % 40);
  out.resize(length);
  return out;
}

// A kind the size of a service trigger or action (about 4 KB written, as
// the app and connection watchers are 2 to 3 KB and the mail kinds larger):
// nine settings, ten output fields, suggestions, scopes, a restriction and
// a check cost, run through the final pass like every real kind.
nodes::NodeSpec stand_in_kind(int i) {
  const bool trigger = i % 3 == 0;
  const std::string service = fmt::format("service{}", i / 8);
  auto spec = nodes::build_node_spec(fmt::format("{}.{}.kind{}", service, trigger ? "trigger" : "action", i),
                                     words(28, i), trigger ? NodeKind::trigger : NodeKind::action);
  spec.description = words(260, i);
  spec.category = "slack";
  spec.icon = "chat";
  spec.provider = "slack";
  spec.inputs = {{"in", "Input", nodes::PortType::any}};
  spec.outputs = {{"out", "The message", nodes::PortType::message}};
  Json& properties = spec.config_schema["properties"];
  Json order = Json::array();
  for (int p = 0; p < 6; ++p) {
    const std::string key = fmt::format("setting{}", p);
    properties[key] = {{"type", "string"},
                       {"title", words(24, p)},
                       {"description", words(120, i + p)},
                       {"maxLength", 500},
                       {"x-fields", {"text", "email"}}};
    spec.default_config[key] = "";
    order.push_back(key);
  }
  properties["channel"] = {{"type", "string"},
                           {"title", "Channel"},
                           {"x-choices", {{"source", "slack"}, {"what", "channels"}, {"after", Json::array()}}}};
  spec.default_config["channel"] = "";
  properties["every"] = {{"type", "string"},
                         {"title", "Check every"},
                         {"enum", {"1", "2", "5", "10", "15", "30", "60"}},
                         {"enumLabels", nodes::check_every_labels()}};
  spec.default_config["every"] = "5";
  spec.config_schema["required"] = {"channel", "setting0"};
  spec.config_schema["order"] = order;
  nodes::with_retries(spec.config_schema, spec.default_config, 2);
  if (!trigger) nodes::with_confirm_and_practice(spec.config_schema, spec.default_config, "Ask me first", "Practice");
  spec.suggest_next = {"ai.summarize", "ai.classify", "local.notify.desktop", "logic.if", "slack.action.reply"};
  spec.summary = "In {channel}";
  spec.keywords = {"chat", "message", "channel", "post", "team", "notify", "thread", "reply"};
  spec.scopes = {"channels:history", "channels:read"};
  spec.maybe_scopes = {"groups:history"};
  spec.restricted = {{nodes::PrivateKind::othersMessages, std::nullopt, std::string("fromMe")}};
  if (trigger) spec.poll_cost = nodes::PollCost{"Slack", "requests", 1, 0, "message", false, 72000, false, true};
  for (int f = 0; f < 10; ++f) {
    spec.output_fields.push_back({.name = fmt::format("field{}", f),
                                  .about = words(30, f),
                                  .example = words(20, f + i),
                                  .kind = nodes::FieldKind::text,
                                  .may_be_empty = f % 4 == 0});
  }
  return spec;
}

std::shared_ptr<const nodes::NodeCatalogue> g_stand_in;
const std::shared_ptr<const nodes::NodeCatalogue>& stand_in_catalogue() { return g_stand_in; }

struct RegistryTiming {
  double first_ms = 0;
  double call_ms = 0;
  std::size_t bytes = 0;
};

// Calls pipelines_registry through the dispatcher the way the desktop does,
// up to the text that goes back to the page.
RegistryTiming time_registry_calls(CatalogueSource catalogue) {
  auto registry = std::make_shared<commands::CommandRegistry>();
  bind_registry_command(*registry, catalogue);
  NoRuntime runtime;
  commands::Dispatcher dispatcher(commands::command_list(), registry, std::make_shared<platform::ManagedStates>(),
                                  runtime);
  const auto args = std::make_shared<const Json>(Json::object());
  std::string encoded;
  auto call_once = [&] {
    platform::CommandCall call{"pipelines_registry", args, "main", nullptr,
                               [&](platform::CommandAnswer answer) { encoded = platform::answer_message(answer); }};
    dispatcher.dispatch(call);
  };

  RegistryTiming timing;
  auto start = Clock::now();
  call_once();
  timing.first_ms = ms_since(start);
  std::vector<double> calls;
  for (int i = 0; i < kCalls; ++i) {
    start = Clock::now();
    call_once();
    calls.push_back(ms_since(start));
  }
  timing.call_ms = median(calls);
  timing.bytes = encoded.size();
  if (!encoded.starts_with(R"({"ok":{"categories":)")) std::fprintf(stderr, "unexpected answer\n");
  return timing;
}

}  // namespace

int main() {
  // The catalogue's one build, as the first caller pays for it.
  auto start = Clock::now();
  const auto& built = nodes::node_catalogue();
  const double first_build_ms = ms_since(start);
  std::vector<double> builds;
  for (int i = 0; i < kBuilds; ++i) {
    start = Clock::now();
    const nodes::NodeCatalogue again = nodes::build_node_catalogue();
    builds.push_back(ms_since(start));
  }
  std::printf("catalogue build: %.3f ms first, %.3f ms median of %d (%zu kinds; target under 50 ms)\n", first_build_ms,
              median(builds), kBuilds, built->types.size());

  auto stand_in = std::make_shared<nodes::NodeCatalogue>(nodes::build_node_catalogue());
  stand_in->types.clear();
  for (int i = 0; i < kStandInKinds; ++i) stand_in->types.push_back(stand_in_kind(i));
  nodes::finish_catalogue(*stand_in);
  g_stand_in = std::move(stand_in);

  const RegistryTiming as_built = time_registry_calls(nodes::node_catalogue);
  const RegistryTiming full = time_registry_calls(stand_in_catalogue);
  std::printf("registry answer, catalogue as built (%zu kinds, %zu KB): %.4f ms; first call %.3f ms\n",
              built->types.size(), as_built.bytes / 1024, as_built.call_ms, as_built.first_ms);
  std::printf("registry answer, stand-in of %d kinds (%zu KB): first call, writing the text, %.3f ms\n", kStandInKinds,
              full.bytes / 1024, full.first_ms);
  std::printf("registry answer: %.3f ms\n", full.call_ms);
  return 0;
}
