// The kinds of this computer that the catalogue builds itself: the app
// watcher and the connections watcher. Their trigger objects and runs come
// with the machine-monitor triggers.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/local/app_watch.hpp"

namespace vantrel::nodes {
namespace {

// When it happened, in both of the forms the two watchers hand on.
void add_time_fields(std::vector<FieldDoc>& fields) {
  fields.push_back(
      {.name = "at", .about = "When (ms since 1970)", .example = "1793100600000", .kind = FieldKind::time});
  fields.push_back({.name = "when",
                    .about = "When, easy to read",
                    .example = "Tue 27 Oct, 14:30",
                    .kind = FieldKind::text,
                    .may_be_empty = true,
                    .derived_from = DerivedTime{DerivedTimeKind::easy, "at", ""}});
}

NodeSpec app_watch_kind(std::string type_id, std::string name, std::string icon) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::trigger);
  spec.icon = std::move(icon);
  spec.suggest_next = {"local.notify.desktop", "local.notify.sound", "logic.if"};
  spec.validate = check_app_named;
  spec.listens = false;
  return spec;
}

Json app_property(std::string_view description) {
  return {{"type", "string"},
          {"title", "App (part of its name)"},
          {"description", std::string(description)},
          {"maxLength", 100}};
}

NodeSpec app_opened_spec() {
  NodeSpec spec = app_watch_kind("local.app.opened", "App opened or quit", "window");
  spec.description =
      "Starts the pipeline when an app opens or quits, as the This computer tab sees it (checked every few seconds). "
      "Apps already open when the pipeline starts don't count. Adds {{app}} and {{event}} (\"opened\" or \"quit\").";
  spec.outputs = {{"out", "Opened or quit", PortType::event}};
  spec.summary = "{app} {when}";
  spec.keywords = {"app",   "open",   "opened",  "launch",  "start",  "quit",
                   "close", "closed", "running", "process", "trigger"};
  spec.poll_interval = app_watch_poll_interval;
  spec.config_schema["properties"] = {
      {"app", app_property("Part of an app's name, in any case, such as zoom. Needed: one app per step.")},
      {"when",
       {{"type", "string"},
        {"title", "When it"},
        {"description", "Opens, quits, or either. Apps already open when the pipeline starts don't count."},
        {"enum", {"opened", "quit", "both"}},
        {"enumLabels", {"opens", "quits", "opens or quits"}}}},
  };
  spec.config_schema["required"] = {"when"};
  spec.config_schema["order"] = {"app", "when"};
  spec.default_config = {{"app", ""}, {"when", "opened"}};
  spec.output_fields = {
      {.name = "app", .about = "The app", .example = "Zoom", .kind = FieldKind::text},
      {.name = "event", .about = "opened or quit", .example = "opened", .kind = FieldKind::text},
  };
  add_time_fields(spec.output_fields);
  return spec;
}

NodeSpec connections_new_spec() {
  NodeSpec spec = app_watch_kind("local.connections.new", "App talks to a new country or network owner", "globe");
  spec.description =
      "Starts the pipeline when an app connects to a country or a network owner it hasn't used before (offline "
      "country and owner data, as in the app's Internet panel). The first two minutes only learn what it already "
      "uses. Connection data stays on this computer: it can't go to a cloud model. Adds {{app}}, {{countryName}}, "
      "{{owner}} and {{new}}.";
  spec.outputs = {{"out", "The new connection", PortType::event}};
  spec.summary = "{app}: new {what}";
  spec.keywords = {"connection", "network", "internet", "country", "owner",  "asn",
                   "ip",         "address", "talks to", "privacy", "trigger"};
  spec.restricted = {{PrivateKind::connections, std::nullopt, std::nullopt}};
  spec.poll_interval = connections_poll_interval;
  spec.config_schema["properties"] = {
      {"app", app_property("Part of the app's name, in any case, such as chrome. Needed: one app per step.")},
      {"what",
       {{"type", "string"},
        {"title", "New"},
        {"description",
         "A country, a network owner (such as Amazon or Cloudflare), or either, that this app hasn't used before."},
        {"enum", {"either", "country", "owner"}},
        {"enumLabels", {"country or network owner", "country", "network owner"}}}},
  };
  spec.config_schema["required"] = {"what"};
  spec.config_schema["order"] = {"app", "what"};
  spec.default_config = {{"app", ""}, {"what", "either"}};
  spec.output_fields = {
      {.name = "app", .about = "The app", .example = "Zoom", .kind = FieldKind::text},
      {.name = "country", .about = "The country's code", .example = "DE", .kind = FieldKind::text},
      {.name = "countryName", .about = "The country", .example = "Germany", .kind = FieldKind::text},
      {.name = "owner", .about = "Who owns the network", .example = "Amazon.com, Inc.", .kind = FieldKind::text},
      {.name = "asn",
       .about = "The network's number (ASN)",
       .example = "16509",
       .kind = FieldKind::number,
       .may_be_empty = true},
      {.name = "address", .about = "The address it talked to", .example = "52.29.10.4", .kind = FieldKind::text},
      {.name = "host",
       .about = "Its name, if looked up",
       .example = "ec2-52-29-10-4.eu-central-1.compute.amazonaws.com",
       .kind = FieldKind::text,
       .may_be_empty = true},
      {.name = "new",
       .about = "What was new: country, owner or both",
       .example = "country and owner",
       .kind = FieldKind::text},
  };
  add_time_fields(spec.output_fields);
  return spec;
}

}  // namespace

// local.machine.use comes first once the machine-monitor kinds are built.
NodeSpecs machine_watch_node_specs() {
  NodeSpecs specs;
  specs.push_back(app_opened_spec());
  return specs;
}

NodeSpecs connections_node_specs() {
  NodeSpecs specs;
  specs.push_back(connections_new_spec());
  return specs;
}

}  // namespace vantrel::nodes
