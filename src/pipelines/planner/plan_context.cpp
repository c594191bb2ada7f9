/*
 * Decides which services, clouds, tools and kinds of step the planner may use for a request.
 * build_planner_context gathers what is set up, such as accounts, tool servers and email lists,
 * and hands it to planner_context_from, which compares it with the words of the request.
 * planner_offers_kind then tests one kind at a time against the finished context. It doesn't call
 * is_plannable_kind, which is a separate check on the kind alone.
 */
#include "pipelines/planner/plan_context.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/exchange/drafts.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/mcp/manager.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/planner/planner_text.hpp"
#include "pipelines/store/email_lists.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel::planner {
namespace {

using Words = std::vector<std::string_view>;

// Words that bring a service into the plan even when no account is connected. planner_context_from
// looks for them anywhere in the text, so "repo" also matches "repository", while
// drop_unsupported_channels wants whole words.
struct ServiceHint {
  std::string_view name;
  Words words;
};

// The array size has to grow with the rows: one row too many doesn't compile, and a missing one
// leaves an entry with an empty name. The table is static, so references to its words stay valid.
const std::array<ServiceHint, 17>& service_hints() {
  static const std::array<ServiceHint, 17> hints{{
      {"google", {"google", "gmail", "drive", "docs", "sheet", "spreadsheet"}},
      {"microsoft", {"microsoft", "outlook", "hotmail", "onedrive", "office 365", "microsoft 365", "to do list"}},
      {"asana", {"asana"}},
      {"slack", {"slack"}},
      {"telegram", {"telegram", "phone"}},
      {"discord", {"discord"}},
      {"github", {"github", "pull request", "repo", "commit", "git push", "push to", "pushes", "pushed"}},
      {"notion", {"notion"}},
      {"todoist", {"todoist"}},
      {"trello", {"trello"}},
      {"instagram", {"instagram", "insta"}},
      {"whatsapp", {"whatsapp"}},
      {"x", {"twitter", "tweet", "x.com"}},
      {"jira", {"jira", "atlassian"}},
      {"linear", {"linear"}},
      {"mail", {"icloud", "proton", "zoho", "gmx", "yandex", "mail.ru", "imap", "app password", "email account"}},
      {"fastmail", {"fastmail"}},
  }};
  return hints;
}

struct CloudWords {
  Words words;
  std::string_view provider;
};

// Matched as whole words, unlike the service hints, so that short names such as "ecr" or "oci"
// aren't found inside other words.
const std::array<CloudWords, 6>& cloud_words() {
  static const std::array<CloudWords, 6> rows{{
      {{"aws", "amazon", "ec2", "lambda", "ecs", "ecr", "cloudwatch", "rds", "fargate"}, "aws"},
      {{"google cloud", "gcp", "cloud run", "gke", "compute engine", "artifact registry", "cloud logging"}, "google"},
      {{"azure", "container apps", "container app", "log analytics", "app service", "acr"}, "microsoft"},
      {{"docker hub", "dockerhub", "docker"}, "dockerhub"},
      {{"ghcr", "github container", "github packages"}, "ghcr"},
      {{"quay", "harbor", "gitlab registry", "oci", "container registry"}, "oci"},
  }};
  return rows;
}

// Words about running systems that name no cloud. They are used only when no row of cloud_words
// matched.
const Words kOperationsWords{"server",   "servers",  "production", "prod",    "deploy",    "deployed",
                             "deploys",  "deployment", "crash",    "crashes", "crashed",   "unhealthy",
                             "outage",   "logs",     "alarm",      "container", "containers", "registry"};

// Kinds about the state of a task. planner_offers_kind holds them back unless the request hints at
// task status, a task service or an issue key.
constexpr std::array<std::string_view, 23> kFollowUpKinds{
    "asana.trigger.quiet",       "asana.trigger.past_due",    "asana.action.set_status",
    "todoist.trigger.quiet",     "todoist.trigger.past_due",  "todoist.trigger.done",
    "todoist.action.set_status", "trello.trigger.quiet",      "trello.trigger.past_due",
    "trello.trigger.done",       "trello.action.set_status",  "notion.trigger.quiet",
    "notion.trigger.past_due",   "notion.trigger.done",       "notion.action.set_status",
    "jira.trigger.quiet",        "jira.trigger.past_due",     "jira.trigger.done",
    "jira.action.set_status",    "linear.trigger.quiet",      "linear.trigger.past_due",
    "linear.trigger.done",       "linear.action.set_status"};

// Finds parts of words too: "mail" is found in "gmail" and "email". The text must already be in
// lower case.
bool contains_any(std::string_view lower, const Words& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

}  // namespace

// An unknown service gets a shared empty list, so the returned reference is valid in that case as
// well.
const Words& service_hint_words(std::string_view service) {
  for (const auto& hint : service_hints()) {
    if (hint.name == service) return hint.words;
  }
  static const Words none;
  return none;
}

namespace {

// Splits at ASCII white space and yields no empty words. The pieces are views into the text, which
// must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  const auto scalars = text;
  while (at < scalars.size()) {
    while (at < scalars.size() && std::string_view(" \t\n\r\f\v").find(scalars[at]) != std::string_view::npos) ++at;
    std::size_t end = at;
    while (end < scalars.size() && std::string_view(" \t\n\r\f\v").find(scalars[end]) == std::string_view::npos) {
      ++end;
    }
    if (end > at) out.push_back(scalars.substr(at, end - at));
    at = end;
  }
  return out;
}

// Asks only that no a to z occurs, so digits, hyphens and non-ASCII letters pass: "ABC-12" gives
// true, "Abc-12" false.
bool is_ascii_upper_form(std::string_view word) {
  return std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Needs the word ticket or issue directly before the key: "ticket ABC-12" goes on to
// parse_issue_key, while "ticket abc-12" and a lone "ABC-12" don't. This keeps other codes in
// capitals from counting as issue keys.
bool mentions_issue_key(std::string_view request) {
  const auto words = split_words(request);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string lower = unicode_lower(words[i]);
    if (lower != "ticket" && lower != "tickets" && lower != "issue" && lower != "issues") continue;
    const std::string_view next = words[i + 1];
    if (next.empty() || next[0] < 'A' || next[0] > 'Z' || !is_ascii_upper_form(next)) continue;
    if (nodes::parse_issue_key(next)) return true;
  }
  return false;
}

}  // namespace

// mcp.tool is refused by name because tools reach a plan through their offer ids. Kinds outside
// the listed cases, such as notes, fall to the default.
bool is_plannable_kind(const nodes::NodeSpec& kind) {
  if (kind.hidden || kind.type_id == "custom.script" || kind.type_id == "mcp.tool") return false;
  switch (kind.kind) {
    case NodeKind::trigger:
    case NodeKind::action:
    case NodeKind::ai:
    case NodeKind::logic:
    case NodeKind::approval: return true;
    default: return false;
  }
}

// Offer ids count on across servers: two tools on the first and one on the second give mcp:1 to
// mcp:3, and a server without the trusted flag uses up no number. An id therefore has meaning only
// with the list it came from, and the build must get the same list the AI was shown.
std::vector<PlannerTool> planner_mcp_tools(const std::vector<mcp_client::McpServerSummary>& servers) {
  std::vector<PlannerTool> out;
  for (const auto& server : servers) {
    if (!server.trusted) continue;
    for (const auto& tool : server.server.tools) {
      if (out.size() >= kMaxOfferedTools) return out;
      PlannerTool offered;
      offered.offer_id = "mcp:" + std::to_string(out.size() + 1);
      offered.server_id = server.server.config.id;
      offered.server_name = server.server.config.name;
      offered.name = tool.name;
      offered.description = tool.description;
      offered.hash = tool.hash;
      offered.title = tool.title;
      offered.input_schema = tool.input_schema;
      offered.output_schema = tool.output_schema;
      offered.read_only = tool.read_only;
      offered.destructive = tool.destructive;
      out.push_back(std::move(offered));
    }
  }
  return out;
}

// Depends on its arguments alone and reads no store or account itself. The order of the steps
// matters, because later rules look at the services that earlier ones added.
PlannerContext planner_context_from(std::string_view request, PlannerSources sources) {
  PlannerContext context;
  const std::string lower = unicode_lower(request);
  const auto names = [&](const Words& words) { return contains_whole_word(lower, words); };
  const auto has_provider = [&](std::string_view name) {
    return std::find(sources.account_providers.begin(), sources.account_providers.end(), name) !=
           sources.account_providers.end();
  };
  context.tools = std::move(sources.tools);
  context.own_google_client = sources.own_google_client;
  auto& services = context.services;
  for (const auto& hint : service_hints()) {
    if (has_provider(hint.name) || contains_any(lower, hint.words)) services.emplace(hint.name);
  }
  const bool key_mentioned = mentions_issue_key(request);
  const auto task_status_words = [&] {
    if (contains_any(lower, {"no update", "overdue", "past due", "done tasks", "in progress", "status"})) return true;
    for (std::string_view row : {"jira", "asana", "trello", "notion", "linear", "todoist"}) {
      if (contains_any(lower, service_hint_words(row))) return true;
    }
    return false;
  };
  // A key doesn't tell which tracker it belongs to. If Jira or Linear is already in, by account or
  // by name, nothing is added; otherwise both are offered.
  if (services.contains("jira") || services.contains("linear")) {
    context.follow_up_wanted = key_mentioned || task_status_words();
  } else if (key_mentioned) {
    services.emplace("jira");
    services.emplace("linear");
    context.follow_up_wanted = true;
  } else {
    context.follow_up_wanted = task_status_words();
  }
  // Fallback for a request that points to no service. It must come before the mail rules, which
  // ask whether google is already there.
  if (services.empty()) {
    services.emplace("google");
    services.emplace("telegram");
  }
  bool gmail_rule = true;
  // The first branch is empty on purpose: one of these services can already handle mail. Otherwise
  // mail words bring one in. "Summarise my inbox" with no accounts starts from google and telegram
  // and, without an own Google client, gets "mail" as well.
  if (services.contains("microsoft") || services.contains("mail") || services.contains("fastmail") ||
      (services.contains("google") && context.own_google_client)) {
  } else if (contains_any(lower, {"email", "e-mail", "mail", "inbox", "calendar", "meeting"})) {
    if (context.own_google_client) {
      services.emplace("google");
      gmail_rule = false;
    } else {
      if (contains_any(lower, {"email", "e-mail", "mail", "inbox"})) services.emplace("mail");
      if (contains_any(lower, {"calendar", "meeting"})) services.emplace("google");
    }
  }
  // Still matters when the empty branch above was taken: "from Gmail to Outlook" has microsoft,
  // yet without an own Google client the Gmail side needs the mail service.
  if (gmail_rule && !context.own_google_client && names({"gmail"})) services.emplace("mail");
  for (std::string_view always : {"local", "logic", "ai", "websites"}) services.emplace(always);

  auto& clouds = context.cloud_providers;
  for (const auto& row : cloud_words()) {
    if (names(row.words)) clouds.emplace(row.provider);
  }
  // "The docker image from ghcr" matches two rows, but "docker" is only the image format there, so
  // dockerhub goes unless it is named outright.
  if (clouds.contains("ghcr") && !names({"docker hub", "dockerhub"})) clouds.erase("dockerhub");
  // A request such as "tell me when the server crashes" names no cloud, so the connected accounts
  // decide: with aws and slack connected, aws is taken.
  if (clouds.empty() && names(kOperationsWords)) {
    for (const auto& provider : sources.account_providers) {
      if (provider == "aws" || provider == "oci" || provider == "ghcr" || provider == "google" ||
          provider == "microsoft" || provider == "dockerhub") {
        clouds.insert(provider);
      }
    }
  }
  // Both categories must be among the services, or planner_offers_kind would turn their kinds down
  // before it looks at the cloud provider.
  if (!clouds.empty()) {
    services.emplace("monitoring");
    services.emplace("containers");
  }
  // Needs both a usable cloud model and a word that asks for one; without it, kinds marked
  // sends_out aren't offered.
  context.cloud_wanted = sources.cloud_ai_usable &&
                         contains_any(lower, {"cloud", "smarter model", "claude", "chatgpt", "gpt", "openai",
                                              "gemini", "openrouter", "anthropic"});
  if (!context.tools.empty()) services.emplace("mcp");
  context.email_lists = std::move(sources.email_lists);
  return context;
}

// Each source is optional: a null pointer or a failed read leaves its part of the sources at the
// default, and the context is built from the rest.
PlannerContext build_planner_context(std::string_view request, ai::Ai* ai, Pipelines* pipelines) {
  PlannerSources sources;
  if (pipelines && pipelines->accounts) {
    if (auto accounts = list_accounts(*pipelines->accounts)) {
      for (const auto& account : *accounts) sources.account_providers.push_back(account.provider);
    }
  }
  if (pipelines && pipelines->mcp) {
    if (auto servers = mcp_client::list_mcp_servers(*pipelines->mcp)) sources.tools = planner_mcp_tools(*servers);
  }
  if (ai) {
    const ai::AiSettings settings = ai::ai_settings(*ai);
    const ai::CloudModel& model =
        ai::chosen_cloud_model(settings, settings.cloud_provider.value_or(ai::CloudProvider::anthropic));
    auto label = ai::cloud_auth_label(model.provider);
    // Two questions in one: whether the lookup worked, and whether it found a credential.
    sources.cloud_ai_usable = label && label->has_value();
  }
  if (pipelines) sources.own_google_client = has_own_google_client(pipelines->store.get());
  if (pipelines && pipelines->store) {
    if (auto access = pipelines->store->access()) {
      if (auto lists = list_email_lists(access->db())) {
        for (const auto& list : *lists) sources.email_lists.push_back({list.id, list.name});
      }
    }
  }
  return planner_context_from(request, std::move(sources));
}

// A kind has to pass each test below. The key is the category, except for mail kinds, which go by
// provider: a mail kind of microsoft needs "microsoft" among the services, and one without a
// provider needs "mail".
bool planner_offers_kind(const PlannerContext& context, const nodes::NodeSpec& kind) {
  const std::string key = kind.category == "mail" ? kind.provider.value_or("mail") : kind.category;
  if (!context.services.contains(key)) return false;
  if (kind.sends_out && !context.cloud_wanted) return false;
  if (kind.category == "monitoring" || kind.category == "containers") {
    // A kind without a provider counts as "oci", so it is offered when the request led to a
    // general container registry.
    if (!context.cloud_providers.contains(kind.provider.value_or("oci"))) return false;
  }
  if (!context.follow_up_wanted &&
      std::find(kFollowUpKinds.begin(), kFollowUpKinds.end(), kind.type_id) != kFollowUpKinds.end()) {
    return false;
  }
  if (kind.needs_own_client && !context.own_google_client) return false;
  return true;
}

}  // namespace vantrel::planner
