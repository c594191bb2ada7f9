/*
 * Works out the permission lines of a pipeline from its steps and their settings.
 * pipeline_permissions walks the steps, and the add functions put lines into a shared map keyed by
 * class and text, where add_permission merges equal ones. The text is what the user reads, while
 * the keys are what acceptance is compared on, so a key holds what must not change unnoticed and
 * leaves out display names. Account actions are gathered in groups during the walk and become
 * lines after it, because one line covers all the actions of an account.
 */
#include "pipelines/exchange/permissions.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/containers/containers.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "pipelines/nodes/gcloud/gcloud.hpp"

namespace vantrel {
namespace {

using nodes::NodeSpec;

// `key` is matched against settings and goes into the permission key, so changing it would make
// lines accepted earlier count as new. The other two are for display.
struct CloudProviderWords {
  std::string_view key;
  std::string_view company;
  std::string_view product;
};
constexpr char kAddressFromEarlierSteps[] = "an address from earlier steps";

// The first entry is also the fallback in add_cloud_line, so the order matters.
constexpr std::array<CloudProviderWords, 4> kPermissionCloudProviders{{
    {"anthropic", "Anthropic", "Claude"},
    {"openai", "OpenAI", "OpenAI"},
    {"gemini", "Google", "Gemini"},
    {"openrouter", "OpenRouter", "OpenRouter"},
}};

const CloudProviderWords* cloud_provider_named(std::string_view key) {
  for (const auto& provider : kPermissionCloudProviders) {
    if (provider.key == key) return &provider;
  }
  return nullptr;
}

// Equal names are written once; different ones as company first and product in brackets.
std::string cloud_provider_label(const CloudProviderWords& provider) {
  if (provider.company == provider.product) return std::string(provider.company);
  return std::string(provider.company) + " (" + std::string(provider.product) + ")";
}

// A setting read as text: anything else is the empty text.
std::string permission_text(const Json& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(std::string(key));
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trimmed_permission_setting(const Json& config, std::string_view key) {
  return std::string(trim_unicode_space(permission_text(config, key)));
}

// The provider comes from the part of the model before the first colon, then from the context,
// then from the head of the table. “gemini:some-model” gives the key “cloud:gemini”; a model
// without a colon, or with an unknown prefix, goes on to the context. The model itself is in
// neither text nor key, so another model of the same provider needs no new consent.
void add_cloud_line(PermissionLineMap& lines, const Json& config, const PermissionContext& context) {
  const std::string model = trimmed_permission_setting(config, "model");
  const CloudProviderWords* provider = nullptr;
  if (auto colon = model.find(':'); colon != std::string::npos) provider = cloud_provider_named(model.substr(0, colon));
  if (!provider) provider = cloud_provider_named(context.cloud_provider);
  if (!provider) provider = &kPermissionCloudProviders[0];
  add_permission(lines, PermissionClass::sends_out,
                 "Sends text to " + cloud_provider_label(*provider) +
                     ". Vantrel shows you the exact text before every send.",
                 "cloud:" + std::string(provider->key));
}

// One step can give several lines here, one for each restricted entry of its kind that applies. An
// entry is skipped when unless_setting_holds says its exception is met by the settings. Marks
// other than these two add nothing.
void add_private_data_lines(PermissionLineMap& lines, const NodeSpec& kind, const Json& config) {
  for (const auto& entry : kind.restricted) {
    if (unless_setting_holds(entry, config)) continue;
    if (entry.mark == nodes::PrivateKind::connections) {
      const std::string app = trimmed_permission_setting(config, "app");
      add_permission(lines, PermissionClass::sensitive,
                     "Watches which countries and network owners " + app + " talks to (stays on this computer)",
                     "connections:" + unicode_lower(app));
    } else if (entry.mark == nodes::PrivateKind::clipboard) {
      add_permission(lines, PermissionClass::sensitive,
                     "Reads everything you copy (concealed copies, such as passwords, are skipped)", "clipboard:read");
    }
  }
}

// Applies to the two send steps when they are set to send to a list. The key holds the list's id,
// so renaming the list or changing its members alters the text without making the line new. If the
// context has no lookup, or the lookup finds nothing, the text stays general but the key is the
// same.
void add_email_list_line(PermissionLineMap& lines, const Node& node, const PermissionContext& context) {
  if (node.type_id != "gmail.action.send" && node.type_id != "outlook.action.send") return;
  if (permission_text(node.config, "sendTo") != "list") return;
  const std::string id = trimmed_permission_setting(node.config, "list");
  std::optional<EmailListSummary> list;
  if (context.email_list_summary) list = context.email_list_summary(id);
  std::string text = "Sends email to an email list";
  if (list) {
    const std::string people = list->addresses == 1 ? "1 person" : std::to_string(list->addresses) + " people";
    text = "Sends email to the list \u201c" + list->name + "\u201d (" + people + ")";
  }
  add_permission(lines, PermissionClass::online, text, "emaillist:" + id);
}

// The sizes match and both ends match, so the type is exactly the cloud's name followed by the
// suffix, tested without joining strings. With “aws” it accepts “aws.trigger.log_errors”.
bool is_log_reader(std::string_view type_id, std::string_view cloud) {
  for (std::string_view suffix : {".action.read_logs", ".trigger.log_errors", ".trigger.new_error_kind"}) {
    if (type_id.size() == cloud.size() + suffix.size() && type_id.starts_with(cloud) && type_id.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

// The text prefers the project's name, while the keys use the project setting, so a rename leaves
// them alone. Alerts are keyed by project; health and logs also by service and resource, so
// pointing the step at another resource makes the line new. An empty setting leaves its place
// blank, as in “p1//”, which keeps the parts in position.
void add_gcloud_line(PermissionLineMap& lines, const Node& node) {
  const Json& c = node.config;
  const std::string project = permission_text(c, "project");
  std::string label = permission_text(c, "projectName");
  if (label.empty()) label = project;
  const std::string key_part = project + "/" + permission_text(c, "service") + "/" + permission_text(c, "resource");
  if (node.type_id == "gcloud.trigger.alert") {
    add_permission(lines, PermissionClass::online, "Reads cloud alerts in project " + label, "gcloud.alerts:" + project);
  } else if (node.type_id == "gcloud.trigger.health") {
    add_permission(lines, PermissionClass::online,
                   "Reads cloud resource health: " + nodes::gcloud_watch_subject(c) + " in project " + label,
                   "gcloud.health:" + key_part);
  } else if (is_log_reader(node.type_id, "gcloud")) {
    add_permission(lines, PermissionClass::online,
                   "Reads cloud logs: " + nodes::gcloud_watch_subject(c) + " in project " + label,
                   "gcloud.logs:" + key_part);
  }
}

// “a/b/c” gives “b/c”; a text without a slash comes back whole.
std::string after_first_slash(const std::string& text) {
  const auto slash = text.find('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// Slashes at the end are removed first, or “a/b/” would give an empty part in place of “b”.
std::string last_path_part(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

void add_azure_line(PermissionLineMap& lines, const Node& node) {
  const Json& c = node.config;
  const std::string label = nodes::azure_subscription_label(c);
  // The key uses the setting without the part before its first slash, while the label is worked
  // out separately from the settings.
  const std::string subscription = after_first_slash(permission_text(c, "subscription"));
  const std::string group = permission_text(c, "resourceGroup");
  const std::string key_part =
      subscription + "/" + group + "/" + permission_text(c, "service") + "/" + permission_text(c, "resource");
  // Alerts are keyed down to the resource group, health down to the resource, and logs also by the
  // last part of the workspace, so another workspace counts as something new to accept.
  if (node.type_id == "azure.trigger.alert") {
    add_permission(lines, PermissionClass::online, "Reads cloud alerts in subscription " + label,
                   "azure.alerts:" + subscription + "/" + group);
  } else if (node.type_id == "azure.trigger.health") {
    add_permission(lines, PermissionClass::online,
                   "Reads cloud resource health: " + nodes::azure_watch_subject(c) + " in subscription " + label,
                   "azure.health:" + key_part);
  } else if (is_log_reader(node.type_id, "azure")) {
    add_permission(lines, PermissionClass::online,
                   "Reads cloud logs: " + nodes::azure_watch_subject(c) + " in subscription " + label,
                   "azure.logs:" + key_part + "/" + last_path_part(permission_text(c, "workspace")));
  }
}

// Written in the singular, since aws_subject adds the “s” itself. A service not listed is called a
// resource.
std::string aws_noun(std::string_view service) {
  if (service == "ec2") return "instance";
  if (service == "ecs") return "ECS service";
  if (service == "lambda") return "function";
  if (service == "rds") return "database";
  return "resource";
}

// Describes what is watched, from the broadest setting down. Without a service it is the log
// group, or “everything”. With “ec2” and a resource of “*” or none it is “all instances”; with a
// resource it is “instance” and the resource's name, or the resource setting itself when it has no
// name.
std::string aws_subject(const Json& c) {
  const std::string service = permission_text(c, "service");
  if (service.empty()) {
    const std::string group = permission_text(c, "logGroup");
    return group.empty() ? "everything" : "log group " + group;
  }
  const std::string noun = aws_noun(service);
  const std::string resource = permission_text(c, "resource");
  if (resource.empty() || resource == "*") return "all " + noun + "s";
  const std::string name = permission_text(c, "resourceName");
  return noun + " " + (name.empty() ? resource : name);
}

void add_aws_line(PermissionLineMap& lines, const Node& node) {
  const Json& c = node.config;
  const std::string region = permission_text(c, "region");
  // Alarms are watched for a whole region, so the region is all that the key holds.
  if (node.type_id == "aws.trigger.alarm") {
    add_permission(lines, PermissionClass::online, "Reads cloud alerts (CloudWatch alarms) in " + region,
                   "aws.alarms:" + region);
  } else if (node.type_id == "aws.trigger.health") {
    add_permission(lines, PermissionClass::online, "Reads cloud resource health: " + aws_subject(c) + " in " + region,
                   "aws.health:" + region + "/" + permission_text(c, "service") + "/" + permission_text(c, "resource"));
  } else if (is_log_reader(node.type_id, "aws")) {
    add_permission(lines, PermissionClass::online, "Reads cloud logs: " + aws_subject(c) + " in " + region,
                   "aws.logs:" + region + "/" + permission_text(c, "logGroup"));
  }
}

// Called for steps of any type; one without a registry source is left alone. The key joins the
// source's id and the image name, so the same image name on two registries needs consent for each.
void add_registry_line(PermissionLineMap& lines, const Node& node) {
  const nodes::RegistrySource* source = nodes::registry_source_of_kind(node.type_id);
  if (!source) return;
  const std::string repository = source->image_name(node.config);
  add_permission(lines, PermissionClass::online,
                 "Reads container registry: " + repository + " on " + std::string(source->label),
                 "registry:" + std::string(source->id) + ":" + repository);
}

// Null means that the step doesn't watch deployments. A new deployment trigger needs an entry here
// to get its line.
const nodes::DeploySource* deploy_source_of(std::string_view type_id) {
  if (type_id == "ecs.trigger.deployed") return &nodes::ecs_deploy_source();
  if (type_id == "aca.trigger.deployed") return &nodes::aca_deploy_source();
  if (type_id == "cloudrun.trigger.deployed") return &nodes::cloudrun_deploy_source();
  return nullptr;
}

void add_deploy_line(PermissionLineMap& lines, const Node& node) {
  const nodes::DeploySource* source = deploy_source_of(node.type_id);
  if (!source) return;
  const Json& c = node.config;
  std::string text = "Reads deployments: " + std::string(source->label) + " service " + source->service_name(c);
  // The place is put in brackets only when there is one, so the text doesn't end in “()”. It is
  // for reading; the key takes the source's own scope.
  if (const std::string place = source->where(c); !place.empty()) text += " (" + place + ")";
  add_permission(lines, PermissionClass::online, text, "deploys:" + std::string(source->id) + ":" + source->scope(c));
}

void add_watcher_lines(PermissionLineMap& lines, const Node& node) {
  // Not behind a prefix test like the clouds below: the deployment triggers begin with ecs, aca or
  // cloudrun, so those prefixes wouldn't catch them.
  add_deploy_line(lines, node);
  if (node.type_id.starts_with("gcloud.")) add_gcloud_line(lines, node);
  if (node.type_id.starts_with("azure.")) add_azure_line(lines, node);
  if (node.type_id.starts_with("aws.")) add_aws_line(lines, node);
  add_registry_line(lines, node);
}

// The address a web step contacts: the host of the text before the first
// placeholder, else that text itself.
// Whether the address's host part ends within `head`: a placeholder before
// that end could still change the host ("https://good.com{{x}}" with x =
// ".evil.com" or "@evil.com/").
bool host_part_ends(std::string_view head) {
  const auto scheme_end = head.find("://");
  return scheme_end != std::string_view::npos && head.find_first_of("/?#\\", scheme_end + 3) != std::string_view::npos;
}

std::string web_place(const Json& config) {
  const std::string url = trimmed_permission_setting(config, "url");
  const auto placeholder = url.find("{{");
  const std::string head = url.substr(0, placeholder);
  if (auto parsed = nodes::parse_url(head); parsed && !parsed->host.empty()) {
    // Without a placeholder the parsed host is final; with one it counts just when the text ahead
    // of it has closed the host.
    if (placeholder == std::string::npos || host_part_ends(head)) return parsed->host;
    return kAddressFromEarlierSteps;
  }
  return head.empty() ? kAddressFromEarlierSteps : head;
}

// The wording depends on readFiles, which must be the JSON value true: the text “true” or the
// number 1 doesn't count. custom_script_hash makes the same test, so text and key agree on it.
std::string custom_step_text(const Json& config) {
  std::string name = trimmed_permission_setting(config, "name");
  if (name.empty()) name = "Custom step";
  const bool reads_files = config.is_object() && config.value("readFiles", Json()) == Json(true);
  if (reads_files) {
    return "Runs your code \u201c" + name +
           "\u201d in Vantrel's sandbox. It can read the file the step before passes on; no network, no other files";
  }
  return "Runs your code \u201c" + name + "\u201d in Vantrel's sandbox: it only computes, with no network and no files";
}

using CodeMap = std::map<std::pair<PermissionClass, std::string>, std::vector<std::string>>;

// The step's own line; false when its type has none here.
bool add_own_type_line(PermissionLineMap& lines, CodeMap& code, const Node& node) {
  const std::string& type = node.type_id;
  const Json& c = node.config;
  // Returns true so that a branch can add its line and report the step as handled in one
  // statement.
  auto add = [&lines](PermissionClass cls, const std::string& text, const std::string& key) {
    add_permission(lines, cls, text, key);
    return true;
  };
  if (type == "mcp.tool") {
    const std::string tool = trimmed_permission_setting(c, "tool");
    return add(PermissionClass::online,
               "Uses the tool " + tool + " of the MCP server " + trimmed_permission_setting(c, "serverName"),
               "mcp:" + trimmed_permission_setting(c, "server") + ":" + tool);
  }
  // The key is the hash of the code, while the line is found by its text. Two unnamed steps with
  // different sources therefore share one line, which then has two keys and two sources to show.
  if (type == "custom.script") {
    const std::string text = custom_step_text(c);
    add_permission(lines, PermissionClass::code, text, "custom:" + custom_script_hash(c));
    // Uses the same pair of class and text as the line map, so pipeline_permissions can find the
    // sources when it finishes the line. A source used twice is listed once.
    auto& sources = code[{PermissionClass::code, text}];
    const std::string source = permission_text(c, "source");
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
    return true;
  }
  // The keys below take the folder as set, and the texts its label. A step pointed at another
  // folder gets a new key and has to be accepted again.
  const std::string folder = folder_setting(c);
  if (type == "local.file.read") return add(PermissionClass::local_read, "Reads text files", "file.read");
  if (type == "local.file.move") {
    return add(PermissionClass::local_write, "Moves or renames files into " + folder_label(folder), "file.move:" + folder);
  }
  if (type == "local.file.write") {
    return add(PermissionClass::local_write, "Writes new text files in " + folder_label(folder), "file.write:" + folder);
  }
  if (type == "local.folder.watch") {
    return add(PermissionClass::local_read, "Watches " + folder_label(folder) + " for files", "folder.watch:" + folder);
  }
  if (type == "local.notify.feed") {
    // Both wordings share one key, so giving the step a feed, or taking it away, doesn't ask for
    // new consent.
    return add(PermissionClass::local_write,
               trimmed_permission_setting(c, "feed").empty() ? "Shows what it finds in a window of its own"
                                                  : "Shows what it finds in a feed window other steps can share",
               "feed.window");
  }
  if (type == "local.notify.speak") return add(PermissionClass::local_write, "Reads messages aloud", "speak");
  if (type == "local.notify.sound") return add(PermissionClass::local_write, "Plays sounds", "sound");
  if (type == "local.clipboard.set") return add(PermissionClass::local_write, "Changes the clipboard", "clipboard:set");
  if (type == "local.notify.desktop") return add(PermissionClass::local_write, "Shows notifications", "notify");
  // Keyed by place: another path on the same host is covered by the earlier consent, another host
  // isn't.
  if (type == "web.http.request" || type == "web.page.changed" || type == "web.feed.new_item") {
    const std::string place = web_place(c);
    return add(PermissionClass::online, "Contacts " + place, "web:" + place);
  }
  if (type == "local.cpu.high" || type == "local.app.opened" || type == "local.machine.use") {
    // Without an app to watch, the line and the key speak of the computer as a whole.
    const std::string app = monitor_trigger_app(type, c).value_or("this computer");
    return add(PermissionClass::local_read, "Watches how " + app + " is doing (from the This computer tab)",
               "machine:" + unicode_lower(app));
  }
  // This type counts as handled though no line is added here, which keeps add_other_step_line from
  // giving it a general one. Every other type left at this point goes on to that function.
  return type == "local.connections.new";
}

// Looks for the best name first: the kind's provider, then the label of its category, then a
// provider named like the category, and at last the bare category. The result is part of the group
// key, so kinds that get the same label and account share a line.
std::string service_label(const nodes::NodeCatalogue& catalogue, const NodeSpec& kind) {
  if (kind.provider) {
    if (auto provider = find_provider(*kind.provider)) return provider->name;
  }
  for (const auto& category : catalogue.categories) {
    if (category.id == kind.category) return category.label;
  }
  // A category the picker doesn't list (Jira's) still names its service.
  if (auto provider = find_provider(kind.category)) return provider->name;
  return kind.category;
}

bool is_docker_hub_trigger(std::string_view type_id) {
  return type_id == "dockerhub.trigger.new_image" || type_id == "dockerhub.trigger.tag_moved";
}

// `service_key` still lacks the account; add_account_lines appends it when the keys are made.
struct AccountAction {
  std::string text;
  std::string service_key;
};
using AccountGroups = std::map<std::pair<std::string, std::string>, std::vector<AccountAction>>;

// Handles the steps without a line of their own. Steps in the ai category share one local line;
// those sent to a cloud model don't get this far. Steps that need neither provider nor scopes are
// named by their kind, except triggers, which get no line. The others are put into the group of
// their account and wait for add_account_lines.
void add_other_step_line(PermissionLineMap& lines, AccountGroups& groups, const nodes::NodeCatalogue& catalogue,
                         const Workflow& workflow, const GraphIndex& index, const Node& node, const NodeSpec& kind) {
  if (kind.category == "ai") {
    add_permission(lines, PermissionClass::local_read, "Sends text to the local model (stays on this computer)",
                   "ai:local");
    return;
  }
  if (!kind.provider && kind.scopes.empty()) {
    if (node.kind != NodeKind::trigger) add_permission(lines, PermissionClass::local_write, kind.name, "type:" + node.type_id);
    return;
  }
  // An empty account is kept as a group of its own, so a step not yet joined to an account still
  // shows what it would do.
  std::string account = find_account_node(catalogue, workflow, index, node.id).value_or("");
  // These triggers get no account line when no account is connected to them.
  if (account.empty() && is_docker_hub_trigger(node.type_id)) return;
  std::string text = kind.name;
  // Asking or not is part of the action's text, so the same kind set both ways shows up as two
  // actions. A kind without the choice gets no remark.
  if (auto asks = asks_first(kind, node.config)) text += *asks ? " (asks you first)" : " (without asking)";
  groups[{service_label(catalogue, kind), std::move(account)}].push_back({std::move(text), "svc:" + node.type_id});
}

// Writes one line for each service and account, such as “Uses your X account (name): A, B”. The
// text has to be complete before a key is added, because the text is what add_permission finds the
// line by.
void add_account_lines(PermissionLineMap& lines, const AccountGroups& groups, const PermissionContext& context) {
  for (const auto& [group, actions] : groups) {
    const auto& [label, account] = group;
    std::string text = "Uses your " + label + " account";
    if (context.account_label) {
      if (auto name = context.account_label(account)) text += " (" + *name + ")";
    }
    text += ": ";
    const std::string* before = nullptr;
    for (const auto& action : actions) {
      // Joins equal neighbours: A, A, B reads “A, B”. Their keys are still added one by one below.
      if (before && *before == action.text) continue;
      if (before) text += ", ";
      text += action.text;
      before = &action.text;
    }
    // Each action brings its own key with the account at its end. Adding an action to an accepted
    // account, or moving the step to another account, thus makes the whole line new.
    for (const auto& action : actions) add_permission(lines, PermissionClass::online, text, action.service_key + ":" + account);
  }
}

// Steps of other kinds, such as accounts and notes, give no lines themselves. An account shows up
// through the steps that use it.
bool gives_permission_lines(NodeKind kind) {
  return kind == NodeKind::trigger || kind == NodeKind::action || kind == NodeKind::ai;
}

}  // namespace

// Steps that lead to the same class and text share one line, and a key is added to it once, in the
// order met. Two texts that differ at all make two lines, even when their keys are equal.
void add_permission(PermissionLineMap& lines, PermissionClass permission_class, const std::string& text,
                    const std::string& key) {
  auto [it, made] = lines.try_emplace({permission_class, text});
  PermissionLine& line = it->second;
  if (made) {
    line.permission_class = permission_class;
    line.text = text;
  }
  if (std::find(line.keys.begin(), line.keys.end(), key) == line.keys.end()) line.keys.push_back(key);
}

std::vector<PermissionLine> pipeline_permissions(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                                 const PermissionContext& context,
                                                 const std::vector<std::string>& accepted) {
  PermissionLineMap lines;
  CodeMap code;
  AccountGroups groups;
  const GraphIndex index(workflow);
  for (const auto& node : workflow.nodes) {
    if (!gives_permission_lines(node.kind)) continue;
    const NodeSpec* kind = catalogue.find(node.type_id);
    if (!kind) continue;
    // A step that sends to a cloud model gets that line and none of the others.
    if (kind->sends_out) {
      add_cloud_line(lines, node.config, context);
      continue;
    }
    // These three may add lines beside the step's main one, which is chosen after them. A step can
    // so have both a line for what it reads and one for the account it uses.
    add_private_data_lines(lines, *kind, node.config);
    add_email_list_line(lines, node, context);
    add_watcher_lines(lines, node);
    if (!add_own_type_line(lines, code, node)) add_other_step_line(lines, groups, catalogue, workflow, index, node, *kind);
  }
  // Has to wait for the end of the walk, when the groups are complete.
  add_account_lines(lines, groups, context);

  // The views point into `accepted`, which the caller keeps alive for the whole call.
  const std::set<std::string_view> accepted_keys(accepted.begin(), accepted.end());
  std::vector<PermissionLine> out;
  out.reserve(lines.size());
  for (auto& [where, line] : lines) {
    if (auto found = code.find(where); found != code.end()) line.code = std::move(found->second);
    // One key that wasn't accepted is enough. With keys a and b on the line and just a accepted,
    // the line is new.
    line.is_new = std::any_of(line.keys.begin(), line.keys.end(),
                              [&](const std::string& key) { return !accepted_keys.contains(key); });
    out.push_back(std::move(line));
  }
  return out;
}

// Puts the rules into the slot that the three-argument pipeline_permissions reads. The catalogue
// is fetched on each call, not held from the time of installing.
void install_pipeline_permissions() {
  pipeline_permissions_slot().set(
      [](const Workflow& workflow, const PermissionContext& context, const std::vector<std::string>& accepted) {
        return pipeline_permissions(*nodes::node_catalogue(), workflow, context, accepted);
      });
}

// Nullopt means that the kind offers no such choice, because its defaults have no true or false
// for confirm. Otherwise the step's own setting wins if it is a boolean, and a value of another
// type is passed over. A default of true with a step set to false gives false.
std::optional<bool> asks_first(const NodeSpec& kind, const Json& config) {
  if (!kind.default_config.is_object()) return std::nullopt;
  auto fallback = kind.default_config.find("confirm");
  if (fallback == kind.default_config.end() || !fallback->is_boolean()) return std::nullopt;
  bool asks = fallback->get<bool>();
  // These two never asked, whatever their defaults said.
  if (asks && (kind.type_id == "todoist.action.comment" || kind.type_id == "notion.action.append_text")) asks = false;
  if (config.is_object()) {
    if (auto own = config.find("confirm"); own != config.end() && own->is_boolean()) return own->get<bool>();
  }
  return asks;
}

// Names the app a monitoring trigger is about. Nullopt covers other types, an empty app and a
// machine trigger on free memory, which belongs to no single app and so ignores an app left in its
// settings.
std::optional<std::string> monitor_trigger_app(std::string_view type_id, const Json& config) {
  const bool watches_app = type_id == "local.cpu.high" || type_id == "local.app.opened" ||
                           type_id == "local.connections.new" ||
                           (type_id == "local.machine.use" && permission_text(config, "metric") != "memory_free");
  if (!watches_app) return std::nullopt;
  std::string app = trimmed_permission_setting(config, "app");
  if (app.empty()) return std::nullopt;
  return app;
}

std::string folder_setting(const Json& config) { return trimmed_permission_setting(config, "folder"); }

// Shortens a path for display, so it doesn't belong in a key. With HOME set to “/home/al/”, the
// path “/home/al” reads “~” and “/home/al/Docs” reads “~/Docs”. A HOME of “/” is empty once its
// slash is gone, and then nothing is shortened.
std::string folder_label(std::string_view path) {
  const std::string_view trimmed = trim_unicode_space(path);
  if (trimmed.empty()) return "a folder";
  const char* home_env = std::getenv("HOME");
  std::string_view home = home_env ? std::string_view(home_env) : std::string_view();
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  // Only a whole folder name counts: /home/al is not the home of /home/alice.
  if (!home.empty() && is_valid_utf8(home) && trimmed.starts_with(home) &&
      (trimmed.size() == home.size() || trimmed[home.size()] == '/')) {
    return "~" + std::string(trimmed.substr(home.size()));
  }
  return std::string(trimmed);
}

// Identifies a script by what it does, not by its name: the source, a zero byte and one byte for
// readFiles are hashed, and the first 8 bytes are kept as hex. Renaming the step keeps its
// consent; changing the code or letting it read files asks again. The layout of these bytes has to
// stay as it is, or scripts accepted earlier would count as new.
std::string custom_script_hash(const Json& config) {
  // Read in place and sized once: a script can be long.
  std::string_view source;
  if (auto it = config.is_object() ? config.find("source") : config.end(); it != config.end() && it->is_string()) {
    source = it->get_ref<const std::string&>();
  }
  std::string bytes;
  // Room for the source plus the zero byte and the flag, so the text isn't copied again as it
  // grows.
  bytes.reserve(source.size() + 2);
  bytes.append(source).push_back('\0');
  const bool reads_files = config.is_object() && config.value("readFiles", Json()) == Json(true);
  bytes.push_back(reads_files ? '\1' : '\0');
  return hex_encode(sha256(bytes).substr(0, 8));
}

}  // namespace vantrel
