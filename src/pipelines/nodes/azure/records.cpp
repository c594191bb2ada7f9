// The Azure kinds as records, and the settings pieces they share.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"

namespace vantrel::nodes {
namespace {

// The log kinds ask for both scopes through `log_scopes`. The alert and health kinds ask for this
// one alone, so they need no consent to read log data.
constexpr char kManagementScope[] = "https://management.azure.com/user_impersonation";
constexpr char kLogAnalyticsScope[] = "https://api.loganalytics.io/Data.Read";
constexpr char kConsoleExample[] = "https://console.cloud.google.com/logs/query";

// Kept apart because two places need the same field: the log line list below and the extra outputs
// of the read step in `azure_node_specs`. A changed key or wording here reaches both.
FieldDoc subscription_field() {
  return plain_field("subscription", "The Azure subscription's ID", "8f2c\u2026-\u2026-4b1d", FieldKind::text, false);
}

// The readable times name their source by key: `when` is tied to `time`, and `firstSeenWhen` to
// `firstSeen`. Rename a source key and the matching `easy_time_field` argument has to change with
// it. Both log triggers call this for their own copy, so one can append fields without changing
// the other's.
std::vector<FieldDoc> azure_log_line_fields() {
  return {
      plain_field("cloud", "The cloud: google, azure or aws", "google", FieldKind::text, false),
      subscription_field(),
      plain_field("workspace", "The Log Analytics workspace", "prod-logs", FieldKind::text, false),
      plain_field("resource", "What it's about", "checkout (Cloud Run)", FieldKind::text, false),
      plain_field("resourceId", "The resource's full Azure ID", "/subscriptions/8f2c\u2026/resourceGroups/prod-rg/\u2026",
                  FieldKind::text, true),
      plain_field("resourceType", "The kind of resource", "cloud_run_revision", FieldKind::text, true),
      plain_field("time", "When the line was logged (ISO)", "2026-10-27T11:30:00Z", FieldKind::time, false),
      easy_time_field("when", "When it was logged, easy to read", "time"),
      plain_field("severity", "How bad: error, warning\u2026", "ERROR", FieldKind::text, false),
      plain_field("text", "The log line", "TypeError: cannot read 'id' of undefined", FieldKind::longText, false),
      plain_field("table", "The table it came from", "ContainerAppConsoleLogs_CL", FieldKind::text, false),
      plain_field("errorGroup", "Its error group, if the cloud has one", "CLyx9pD5\u2026", FieldKind::text, true),
      plain_field("itemId", "The line's ID", "a1b2c3d4-\u2026", FieldKind::text, true),
      plain_field("link", "Opens it in the cloud's console", kConsoleExample, FieldKind::link, true),
      plain_field("count", "How many like it in this check", "3", FieldKind::number, false),
      plain_field("firstSeen", "When the first of them was logged", "2026-10-27T11:29:12Z", FieldKind::time, false),
      easy_time_field("firstSeenWhen", "When the first was logged, easy to read", "firstSeen"),
      plain_field("moreKinds", "Kinds of error left for the next check", "2", FieldKind::number, true),
  };
}

// Describes the output of the alert trigger alone. `when` is derived from `startedAt`, not from
// `closedAt`, so a resolved alert's readable time is still described as the moment it started.
std::vector<FieldDoc> azure_alert_fields() {
  return {
      plain_field("cloud", "The cloud: google, azure or aws", "google", FieldKind::text, false),
      plain_field("where", "The project, subscription or region", "acme-prod", FieldKind::text, false),
      plain_field("resource", "What it's about", "checkout (Cloud Run)", FieldKind::text, false),
      plain_field("resourceGroup", "Its resource group", "prod-rg", FieldKind::text, true),
      plain_field("name", "The alert's or problem's name", "High error rate", FieldKind::text, false),
      plain_field("state", "firing or resolved", "firing", FieldKind::text, false),
      plain_field("severity", "How bad: critical, error, warning\u2026", "error", FieldKind::text, true),
      plain_field("startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::time, true),
      easy_time_field("when", "When it started, easy to read", "startedAt"),
      plain_field("closedAt", "When it was resolved", "2026-10-27T12:05:00Z", FieldKind::time, true),
      plain_field("summary", "What happened, in a line or two", "High error rate: 12% on checkout",
                  FieldKind::longText, false),
      plain_field("monitorService", "What raised it: Platform, Log Analytics\u2026", "Platform", FieldKind::text, true),
      plain_field("link", "Opens it in the cloud's console", kConsoleExample, FieldKind::link, true),
  };
}

// Shares most of its keys with the alert fields, such as `where`, `state`, `summary` and `link`,
// so a later step can refer to them the same way after either trigger. What differs is `kind`,
// which separates a state change from a crash, along with `status`, `location` and `count`.
std::vector<FieldDoc> azure_health_fields() {
  return {
      plain_field("cloud", "The cloud: google, azure or aws", "google", FieldKind::text, false),
      plain_field("where", "The project, subscription or region", "acme-prod", FieldKind::text, false),
      plain_field("resource", "What it's about", "checkout (Cloud Run)", FieldKind::text, false),
      plain_field("resourceGroup", "Its resource group", "prod-rg", FieldKind::text, true),
      plain_field("location", "The region or zone", "europe-west1", FieldKind::text, true),
      plain_field("name", "The alert's or problem's name", "High error rate", FieldKind::text, false),
      plain_field("state", "firing or resolved", "firing", FieldKind::text, false),
      plain_field("severity", "How bad: critical, error, warning\u2026", "error", FieldKind::text, true),
      plain_field("kind", "status (a state change) or crash", "crash", FieldKind::text, false),
      plain_field("status", "The state it's in now", "Unavailable", FieldKind::text, true),
      plain_field("startedAt", "When it started (ISO)", "2026-10-27T11:30:00Z", FieldKind::time, true),
      easy_time_field("when", "When it started, easy to read", "startedAt"),
      plain_field("summary", "What happened, in a line or two", "High error rate: 12% on checkout",
                  FieldKind::longText, false),
      plain_field("link", "Opens it in the cloud's console", kConsoleExample, FieldKind::link, true),
      plain_field("count", "How many crashes in this check", "2", FieldKind::number, true),
  };
}

// Takes the setting by value, so the caller's object stays as it was, and replaces a description
// that is already there. The text is copied into the Json, so the view needn't outlive the call.
Json with_description(Json setting, std::string_view description) {
  setting["description"] = description;
  return setting;
}

// The first link in the chain of choices: its `after` list is empty, so it can be offered before
// anything else is picked. The other Azure choices name `subscription` in theirs.
Json subscription_setting() {
  return with_description(azure_choice_setting("Subscription", "subscriptions", {}),
                          "An Azure subscription the connected account can see, in any directory.");
}

// Waits for the subscription but not for the resource group. It is in turn one of the three
// answers that the resource choice waits for.
Json service_choice_setting() {
  return with_description(azure_choice_setting("Service", "services", {"subscription"}),
                          "The kind of resource to watch, such as App Service and Functions.");
}

// Tied to the subscription only, not to the resource group or resource, since the workspace that
// keeps an app's logs may sit in another group than the app.
Json workspace_setting() {
  return with_description(azure_choice_setting("Log Analytics workspace", "workspaces", {"subscription"}),
                          "Where the logs are kept (the workspace your apps send logs to).");
}

// Wraps the settings of one kind as an object schema. `order` carries the sequence apart from the
// properties, so a new setting belongs in both: each schema built below names exactly the same
// keys in the two.
Json azure_schema(Json properties, std::vector<std::string> order, bool needs_every) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"order", std::move(order)}};
  // Only `every` is ever listed as required, and only for kinds that poll. The choices carry their
  // own `needed` mark instead. `Json::array` makes the one-item list explicit rather than leaving
  // it to how nlohmann reads bare braces.
  if (needs_every) schema["required"] = Json::array({"every"});
  return schema;
}

// Builds the part that the four triggers and the read action have in common; the caller then adds
// ports, settings, scopes and functions. The Azure service node isn't made here, so a change to
// these shared values has to be repeated there if it should apply to it too.
NodeSpec azure_step(std::string type_id, std::string name, NodeKind kind, std::string icon, std::string summary,
                    std::string description) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), kind);
  spec.description = std::move(description);
  spec.category = "monitoring";
  spec.provider = "microsoft";
  spec.icon = std::move(icon);
  spec.summary = std::move(summary);
  spec.testable = Testable::live();
  // Set for every step made here, not just the log kinds: alert and health output is also private
  // by default and restricted as server logs. A caller that wants something looser must overwrite
  // both fields afterwards.
  spec.private_by_default = true;
  spec.restricted = {{PrivateKind::serverLogs, std::nullopt, std::nullopt}};
  // Triggers take the Azure account as their input and work by polling, with the interval worked
  // out by `poll_interval_from_every`, so their schema has to offer `every`. An action skips this
  // block and must set its own inputs.
  if (kind == NodeKind::trigger) {
    spec.inputs = {{"account", "Azure", PortType::account}};
    spec.poll_interval = poll_interval_from_every;
    spec.checks_service = true;
    spec.listens = false;
  }
  return spec;
}

// One cost shared by the two log triggers; the alert and health triggers set none. The values are
// positional, so their order must follow the fields of `PollCost`.
PollCost log_analytics_poll_cost() {
  return PollCost{"Log Analytics", "requests", 1, 0, "", false, 576000, false, true};
}

}  // namespace

// The base of every Azure picker. `what` names the list to fetch, and `after` names the settings,
// by key, that have to be answered first. Those keys must match the ones used in the schema: with
// `{"subscription", "resourceGroup", "service"}`, for example, the resource list hangs on three
// earlier answers.
Json azure_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after) {
  return Json{{"type", "string"},
              {"title", title},
              {"maxLength", 600},
              {"needed", true},
              {"x-choices", {{"source", "azure"}, {"what", what}, {"after", Json(after)}}}};
}

// Builds on the plain choice and adds an `all` label inside the `x-choices` object that
// `azure_choice_setting` has already made, so the rest of that object is kept.
Json azure_resource_group_setting() {
  Json setting = azure_choice_setting("Resource group", "resourceGroups", {"subscription"});
  setting["x-choices"]["all"] = "All resource groups";
  setting["description"] = "One resource group, or all of them in the subscription.";
  return setting;
}

// The last link in the chain: which resources can be listed depends on subscription, group and
// service together. Its `all` entry stands for whatever matches those three, including resources
// created later, so code that reads it can't treat the choice as a fixed list.
Json azure_resource_setting() {
  Json setting = azure_choice_setting("Resource", "resources", {"subscription", "resourceGroup", "service"});
  setting["x-choices"]["all"] = "All of them";
  setting["description"] = "One resource of that kind, or All of them (ones added later count too).";
  return setting;
}

// The two lists are matched by position, so they must have the same length and order. In the log
// triggers, for instance, the second value `ERROR` is shown as "Errors and worse". Each caller
// passes its own levels, from the loosest to the strictest.
Json azure_min_level_setting(const std::vector<std::string>& values, const std::vector<std::string>& labels) {
  return Json{{"type", "string"},
              {"title", "At least"},
              {"description", "The lowest level that counts. Vantrel reads each table's own levels into these."},
              {"enum", values},
              {"enumLabels", labels}};
}

// Hands on the shared setting unchanged, so a change to the common one reaches all the Azure
// triggers.
Json azure_check_every_setting() { return check_every_setting(); }

// Builds six specs on each call: the service node, four triggers and one action. Nothing is
// cached, so the caller owns the list. Each spec is moved into it when complete and mustn't be
// touched after its `push_back`.
NodeSpecs azure_node_specs() {
  // Copied into both log triggers, which therefore always offer the same settings; a setting meant
  // for one of them needs a schema of its own. The read action doesn't use it, because it has
  // `minutes` and `max` in place of `every`.
  const Json log_schema = azure_schema(
      Json{{"subscription", subscription_setting()},
           {"resourceGroup", azure_resource_group_setting()},
           {"service", service_choice_setting()},
           {"resource", azure_resource_setting()},
           {"workspace", workspace_setting()},
           {"severity", azure_min_level_setting({"WARNING", "ERROR", "CRITICAL"},
                                                {"Warnings and worse", "Errors and worse", "Critical only"})},
           {"contains", text_contains_setting()},
           {"every", azure_check_every_setting()}},
      {"subscription", "resourceGroup", "service", "resource", "workspace", "severity", "contains", "every"}, true);
  // The keys mirror `log_schema`, and each value must be one that its setting accepts: `ERROR` is
  // in the severity list above, and `every` is the text "5", not a number.
  const Json log_defaults{{"subscription", ""}, {"resourceGroup", ""},    {"service", ""},  {"resource", ""},
                          {"workspace", ""},    {"severity", "ERROR"}, {"contains", ""}, {"every", "5"}};
  // Log kinds need both: the management scope for the subscription and its resources, and the Log
  // Analytics scope for the log data itself.
  const std::vector<std::string> log_scopes = {kManagementScope, kLogAnalyticsScope};
  const std::vector<std::string> log_keywords = {"error",  "logs",         "log analytics",   "kql",   "exception",
                                                 "azure",  "app service", "container apps", "server"};

  NodeSpecs specs;

  // Built directly rather than with `azure_step`, because it stands for the account and not for a
  // step that reads data. It therefore gets neither the private-by-default marks nor any polling,
  // and the category, provider and live test are set by hand.
  NodeSpec service = build_node_spec("microsoft.azure", "Azure", NodeKind::service);
  service.description =
      "Azure for the Microsoft account it's connected to: alerts, the health of apps, VMs and clusters, and logs in "
      "Log Analytics, read-only. Vantrel asks Microsoft to read Azure only when you add a step that needs it.";
  service.category = "monitoring";
  service.provider = "microsoft";
  service.icon = "cloud";
  service.testable = Testable::live();
  service.inputs = {{"account", "Account", PortType::account}};
  // The output has the same port type as the `account` input that `azure_step` gives each trigger,
  // which is what lets the service node feed them.
  service.outputs = {{"azure", "Azure", PortType::account}};
  // These are type ids and must match the ones registered. The first list names the four triggers
  // built below; the second names container registry and container app triggers, which this
  // function doesn't build.
  service.suggest_next = join_kind_lists({"azure.trigger.log_errors", "azure.trigger.alert", "azure.trigger.health",
                                          "azure.trigger.new_error_kind"},
                                         {"acr.trigger.new_image", "acr.trigger.tag_moved", "aca.trigger.deployed"});
  service.keywords = {"azure", "microsoft azure", "app service", "functions", "container apps",
                      "aks",   "vm",              "logs",        "monitoring", "alert"};
  specs.push_back(std::move(service));

  // Shares its settings, defaults, scopes, cost and run function with the next trigger. What sets
  // it apart is the factory, which decides what counts as news: here, each line at or above the
  // chosen level.
  NodeSpec errors = azure_step(
      "azure.trigger.log_errors", "New errors in logs (Azure)", NodeKind::trigger, "bell", "{resourceName}",
      "Starts the pipeline when a line at or above the chosen level appears in the Log Analytics logs of what you "
      "choose. Lines that say the same thing (apart from numbers and ids) come as one, with how many. Console output "
      "on stderr counts as an error. The first check only notes where the logs are.");
  errors.outputs = {{"out", "The log line", PortType::logEntry}};
  errors.config_schema = log_schema;
  errors.default_config = log_defaults;
  errors.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  errors.keywords = log_keywords;
  errors.scopes = log_scopes;
  errors.poll_cost = log_analytics_poll_cost();
  errors.output_fields = azure_log_line_fields();
  errors.make_trigger = azure_log_errors_factory;
  // Both log triggers use the same run function, so the difference between them has to be settled
  // before it, in `make_trigger`. A change to it affects both.
  errors.run = azure_log_trigger_run;
  errors.validate = azure_log_validate;
  specs.push_back(std::move(errors));

  // Takes the same settings as the previous trigger but fires on the kind of error instead of the
  // line. So a message seen in the last 30 days stays quiet here even when it would start the
  // other trigger again.
  NodeSpec kinds = azure_step(
      "azure.trigger.new_error_kind", "New kind of error (Azure)", NodeKind::trigger, "bell", "{resourceName}",
      "Starts the pipeline when an error unlike any in the last 30 days shows up: Application Insights' problem id "
      "when it has one, otherwise the line with numbers and ids taken out. The first check learns the last day's "
      "errors, so they don't count as new.");
  kinds.outputs = {{"out", "The first line of it", PortType::logEntry}};
  kinds.config_schema = log_schema;
  kinds.default_config = log_defaults;
  kinds.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  // Makes a new list out of the common words and these four, leaving `log_keywords` as it was.
  kinds.keywords = join_kind_lists(log_keywords, {"new", "kind", "group", "problem"});
  kinds.scopes = log_scopes;
  kinds.poll_cost = log_analytics_poll_cost();
  kinds.output_fields = azure_log_line_fields();
  // Appended to this spec's own copy of the fields, so the plain log trigger doesn't promise a
  // `kind` that its output wouldn't have.
  kinds.output_fields.push_back(plain_field("kind", "The kind of error, without numbers and ids",
                                            "TypeError: cannot read <\u2026> of undefined", FieldKind::text, false));
  kinds.make_trigger = azure_error_kinds_factory;
  kinds.run = azure_log_trigger_run;
  kinds.validate = azure_log_validate;
  specs.push_back(std::move(kinds));

  NodeSpec alert = azure_step(
      "azure.trigger.alert", "Alert fired or resolved (Azure)", NodeKind::trigger, "bell", "{subscriptionName}",
      "Starts the pipeline when an Azure Monitor alert in the subscription fires, and (if chosen) when it's "
      "resolved. Alert rules are set up in the Azure portal. The first check only notes the alerts already firing.");
  alert.outputs = {{"out", "The alert", PortType::alert}};
  // The `when` setting picks which events count, while the output field `when` is a readable time;
  // they share only the name. Severity runs backwards, as Sev0 is the worst: choosing `Sev2` keeps
  // Sev2, Sev1 and Sev0 and drops Sev3 and Sev4.
  alert.config_schema = azure_schema(
      Json{{"subscription", subscription_setting()},
           {"resourceGroup", azure_resource_group_setting()},
           {"when",
            {{"type", "string"},
             {"title", "When"},
             {"description", "Only when an alert fires, or also when it's resolved."},
             {"enum", {"both", "firing"}},
             {"enumLabels", {"It fires, and when it's resolved", "It fires"}}}},
           {"minSeverity",
            {{"type", "string"},
             {"title", "Severity"},
             {"description", "The alert rule's severity, from Sev0 (critical) to Sev4. Any includes all."},
             {"enum", {"", "Sev3", "Sev2", "Sev1", "Sev0"}},
             {"enumLabels", {"Any", "Informational (3) and worse", "Warning (2) and worse", "Error (1) and worse",
                             "Critical (0) only"}}}},
           {"ruleContains",
            {{"type", "string"},
             {"title", "Alert rule name contains"},
             {"description", "Only alerts whose rule name has this text, in any case. Empty for every rule."},
             {"maxLength", 200}}},
           {"every", azure_check_every_setting()}},
      {"subscription", "resourceGroup", "when", "minSeverity", "ruleContains", "every"}, true);
  // Polls more often than the log triggers do by default, with "2" against their "5". `both` means
  // that a resolved alert also starts the pipeline until the user narrows it to `firing`.
  alert.default_config = {{"subscription", ""}, {"resourceGroup", "*"}, {"when", "both"},
                          {"minSeverity", ""},  {"ruleContains", ""},   {"every", "2"}};
  alert.suggest_next = {"local.notify.desktop", "logic.if", "azure.action.read_logs"};
  alert.keywords = {"alert", "alerting", "incident", "azure monitor", "rule", "fired", "resolved", "azure", "pager"};
  // Alerts are read through the management scope alone. Adding the log scope here would make users
  // consent to something this trigger doesn't need.
  alert.scopes = {kManagementScope};
  alert.output_fields = azure_alert_fields();
  alert.make_trigger = azure_alert_factory;
  alert.run = azure_alert_run;
  alert.validate = azure_alert_validate;
  specs.push_back(std::move(alert));

  NodeSpec health = azure_step(
      "azure.trigger.health", "Crashed or unhealthy (Azure)", NodeKind::trigger, "bell", "{resourceName}",
      "Starts the pipeline when what you choose stops being healthy, as Azure Resource Health sees it (unavailable "
      "or degraded), or an operation on it fails (a deployment, a restart, a scale). Optionally also when it's "
      "healthy again. The first check only notes how things are.");
  // Uses the alert port type, as the alert trigger does, so the two can feed the same kinds of
  // step.
  health.outputs = {{"out", "What happened", PortType::alert}};
  // Three switches widen or narrow what counts on top of plain health changes: `operations` adds
  // failed operations, `skipOwn` drops stops the user made, and `recovered` adds the return to
  // health. There is no workspace, since no Log Analytics data is read.
  health.config_schema = azure_schema(
      Json{{"subscription", subscription_setting()},
           {"resourceGroup", azure_resource_group_setting()},
           {"service", service_choice_setting()},
           {"resource", azure_resource_setting()},
           {"operations", {{"type", "boolean"}, {"title", "Also failed operations (Activity Log)"}}},
           {"skipOwn", {{"type", "boolean"}, {"title", "Not when you stopped it yourself"}}},
           {"recovered", {{"type", "boolean"}, {"title", "Also when it's healthy again"}}},
           {"every", azure_check_every_setting()}},
      {"subscription", "resourceGroup", "service", "resource", "operations", "skipOwn", "recovered", "every"}, true);
  // With these defaults, failed operations and recoveries start the pipeline, and so does a stop
  // the user made, because `skipOwn` is off.
  health.default_config = {{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},     {"resource", ""},
                           {"operations", true}, {"skipOwn", false},    {"recovered", true}, {"every", "2"}};
  health.suggest_next = {"azure.action.read_logs", "local.notify.desktop", "logic.if"};
  health.keywords = {"crash",    "down",   "unhealthy", "health", "resource health", "unavailable",
                     "degraded", "stopped", "failed",   "vm",     "app service",     "azure"};
  health.scopes = {kManagementScope};
  health.output_fields = azure_health_fields();
  health.make_trigger = azure_health_factory;
  health.run = azure_health_run;
  health.validate = azure_health_validate;
  specs.push_back(std::move(health));

  // The only action here, so `azure_step` leaves out the account input and the polling fields. It
  // takes any input, which lets it follow any trigger, and sets no `make_trigger`.
  NodeSpec read = azure_step(
      "azure.action.read_logs", "Read recent logs (Azure)", NodeKind::action, "doc", "{resourceName}",
      "Reads the last lines from the Log Analytics logs of what you choose, oldest first, and passes them on as one "
      "text (and as a list), with the query Vantrel ran. Use it after any trigger, for example to give the local AI "
      "the minutes before an alert.");
  read.inputs = {{"in", "After", PortType::any}};
  read.outputs = {{"out", "Log lines", PortType::logEntry}};
  // Passes `false` because this step runs when the pipeline reaches it and has no `every` to
  // require. `minutes` is text chosen from a list, where "360" is 6 hours and "1440" a day, while
  // `max` is a real integer from 1 to 200.
  read.config_schema = azure_schema(
      Json{{"subscription", subscription_setting()},
           {"resourceGroup", azure_resource_group_setting()},
           {"service", service_choice_setting()},
           {"resource", azure_resource_setting()},
           {"workspace", workspace_setting()},
           {"minutes",
            {{"type", "string"},
             {"title", "From the last"},
             {"description", "How far back to read, from when the step runs."},
             {"enum", {"15", "30", "60", "360", "1440"}},
             {"enumLabels", {"15 minutes", "30 minutes", "Hour", "6 hours", "Day"}}}},
           {"severity", azure_min_level_setting({"DEBUG", "INFO", "WARNING", "ERROR"},
                                                {"Every line", "Info and worse", "Warnings and worse",
                                                 "Errors and worse"})},
           {"contains", text_contains_setting()},
           {"max",
            {{"type", "integer"},
             {"title", "At most (lines)"},
             {"description", "The newest lines are kept when there are more (1 to 200)."},
             {"minimum", 1},
             {"maximum", 200}}}},
      {"subscription", "resourceGroup", "service", "resource", "workspace", "minutes", "severity", "contains", "max"},
      false);
  // The types follow the schema: `minutes` is the text "60", while `max` is the number 50.
  // Severity starts at `DEBUG`, shown as "Every line", so the lines around a problem come along;
  // the triggers start at `ERROR`.
  read.default_config = {{"subscription", ""}, {"resourceGroup", ""}, {"service", ""},       {"resource", ""},
                         {"workspace", ""},    {"minutes", "60"},     {"severity", "DEBUG"}, {"contains", ""},
                         {"max", 50}};
  read.suggest_next = {"ai.summarize", "logic.if"};
  read.keywords = {"logs", "read", "recent", "tail", "azure", "log analytics", "kql"};
  read.scopes = log_scopes;
  FieldDoc query = plain_field("query", "The KQL query Vantrel ran", "union ContainerAppConsoleLogs_CL | \u2026",
                               FieldKind::longText, false);
  // The shared helper supplies the fields common to steps that read logs, and only the Azure ones
  // are passed in. `query` is moved from here and can't be used again below.
  read.output_fields = read_logs_output_fields(
      {subscription_field(), std::move(query),
       plain_field("leftOut", "Tables left out (billed per GB read)", "AppTraces_Basic", FieldKind::list, true)});
  read.run = azure_read_logs_run;
  // The same check serves both log triggers and this step, so it has to cope with settings that
  // have `every` and with ones that have `minutes` and `max` instead.
  read.validate = azure_log_validate;
  specs.push_back(std::move(read));

  return specs;
}

}  // namespace vantrel::nodes
