// New push (GitHub): the kind's record, its test run and replay, the two
// hidden settings it takes from the steps after it, and its description.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/github/github_client.hpp"
#include "pipelines/nodes/github/github_operations.hpp"
#include "pipelines/nodes/github_push/push_check.hpp"
#include "pipelines/nodes/github_push/push_kind.hpp"
#include "pipelines/nodes/github_push/push_record.hpp"
#include "pipelines/nodes/github_push/task_links.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kNoPushHistory[] = "Run history doesn't say which pushes this run had.";

// Ties one value of the taskLinks setting to the step types that matter for it. comment is the
// type of the step that writes on the task, and task_setting is the key in that step's config that
// names the task. An empty status means the service has no status step here, and it also switches
// off the account lookup in push_graph_facts.
struct PushTaskKinds {
  std::string_view service;
  std::string_view comment;
  std::string_view task_setting;
  std::string_view status;
};
constexpr std::array<PushTaskKinds, 6> kPushTaskKinds = {{
    {"asana", "asana.action.add_comment", "task", ""},
    {"todoist", "todoist.action.comment", "task", ""},
    {"trello", "trello.action.comment", "card", ""},
    {"notion", "notion.action.append_text", "page", ""},
    {"jira", "jira.action.comment", "issue", "jira.action.set_status"},
    {"linear", "linear.action.comment", "issue", "linear.action.set_status"},
}};

// Returns null for an empty or unknown service, which the callers read as routing being off. The
// pointer is into the constant table, so it stays valid.
const PushTaskKinds* task_kinds(std::string_view service) {
  for (const PushTaskKinds& kinds : kPushTaskKinds) {
    if (kinds.service == service) return &kinds;
  }
  return nullptr;
}

// The pointer is into the given vector and holds only while that vector is left unchanged. Null
// covers an edge that names a step missing from the node list, so callers check before reading.
const Node* push_graph_node(const std::vector<Node>& nodes, std::string_view id) {
  auto found = std::find_if(nodes.begin(), nodes.end(), [&](const Node& node) { return node.id == id; });
  return found == nodes.end() ? nullptr : &*found;
}

// The node and every step reachable from it, nearest first.
std::vector<std::string> push_downstream(const Workflow& workflow, std::string_view node_id) {
  // The list is both the result and the queue: steps appended below are visited by the same loop.
  // It is walked by index because push_back may move the elements. With edges A to B, A to C and B
  // to D, starting at A gives A, B, C, D.
  std::vector<std::string> list{std::string(node_id)};
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (const Edge& edge : workflow.edges) {
      // The search for to_node keeps a step reached by two paths from being listed twice, and it
      // is also what ends the walk when the edges form a loop.
      if (edge.from_node == list[i] && std::find(list.begin(), list.end(), edge.to_node) == list.end()) {
        list.push_back(edge.to_node);
      }
    }
  }
  return list;
}

// What the steps after the trigger say about routing. Both members keep their defaults when
// taskLinks is off; task_account also stays empty for a service without a status step, even if its
// comment step has an account.
struct PushGraphFacts {
  bool step_has_task = false;
  std::optional<std::string> task_account;
};

// Walks the downstream steps twice, since the two facts have different conditions: the first pass
// looks at comment steps for a task of their own, the second at comment and status steps for an
// account. Both stop at the first match, so the nearest step wins.
PushGraphFacts push_graph_facts(const Workflow& workflow, const Node& node) {
  PushGraphFacts facts;
  const PushTaskKinds* kinds = task_kinds(member_text(node.config, "taskLinks"));
  if (kinds == nullptr) return facts;
  const std::vector<std::string> list = push_downstream(workflow, node.id);
  for (const std::string& id : list) {
    const Node* step = push_graph_node(workflow.nodes, id);
    if (step == nullptr || step->type_id != kinds->comment) continue;
    const std::string task(trim_unicode_space(member_text(step->config, kinds->task_setting)));
    // A task setting that is blank, or exactly {{gid}} once trimmed, doesn't count as a task of
    // the step's own. Other text does, so commits that link no task then have somewhere to go.
    if (!task.empty() && task != "{{gid}}") {
      facts.step_has_task = true;
      break;
    }
  }
  if (kinds->status.empty()) return facts;
  for (const std::string& id : list) {
    const Node* step = push_graph_node(workflow.nodes, id);
    if (step == nullptr || (step->type_id != kinds->comment && step->type_id != kinds->status)) continue;
    // A matching step without an account doesn't end the search; the next one further down may
    // still have one.
    if (auto account = find_account_node(*node_catalogue(), workflow, id)) {
      facts.task_account = std::move(account);
      break;
    }
  }
  return facts;
}

// The GitHub calls fail with an HttpError while a step must fail with a StepError; this turns one
// into the other so that the callers below can return it directly.
std::unexpected<StepError> push_failed(HttpError error) { return std::unexpected(http_error_to_step_error(std::move(error))); }

StepOutput push_output(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

// Makes a sample payload from real data: it refreshes the task keys, settles the branch, reads one
// page of activity, takes the first entry the settings keep and lets group_pushes build the
// payload, as for a real check. Finding no such entry, or no linked task, is reported as a problem
// of its own and not as a request failure.
std::expected<StepOutput, StepError> push_test_run(RunContext& context, const PushSettings& read) {
  // A copy, because the refreshed keys are written into it and the caller's settings are const.
  PushSettings settings = read;
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  // The pipeline, step and account are all part of the key, so that two triggers, or one trigger
  // moved to another account, don't share an entry.
  const std::string memory_key = fmt::format("github/{}/{}/{}", context.pipeline_id, context.node_id, account);
  settings.keys = refresh_task_keys(host, settings.task_links, settings.task_account, memory_key, context.attempt_ms);
  std::string resolved = settings.branch;
  if (resolved.empty()) {
    auto main_branch = repo_default_branch(host, account, settings.repo);
    if (!main_branch) return push_failed(explain_access_error(host, account, std::move(main_branch.error()), settings.repo));
    resolved = std::move(*main_branch);
  }
  // One page of 30 entries is read and no next page is followed. When the settings reject all 30,
  // the test ends with kNoKeptPush even if an older push would fit.
  auto listed = request_json(host, account, activity_request(settings, resolved, "30"));
  if (!listed) return push_failed(explain_access_error(host, account, std::move(listed.error()), settings.repo));
  // Points into the answer held by listed, so listed has to outlive it; the call to group_pushes
  // below copies the entry. An answer that isn't an array leaves this null and is treated like an
  // empty list.
  const Json* kept = nullptr;
  if (listed->is_array()) {
    for (const Json& entry : *listed) {
      if (keeps_activity(settings, entry, resolved)) {
        kept = &entry;
        break;
      }
    }
  }
  if (kept == nullptr) return std::unexpected(step_problem(kNoKeptPush));
  // The single entry goes in with no notice about further pushes and not as a first check. It can
  // still give several payloads, one for each task its commits link; the test shows the first.
  auto payloads = group_pushes(host, account, settings, {*kept}, nullptr, false);
  if (!payloads) return push_failed(std::move(payloads.error()));
  // Success with no payloads means the push was found but routing left nothing to run, which needs
  // a different message from a failed request.
  if (payloads->empty()) return std::unexpected(step_problem(kNoLinkedTask));
  return push_output(std::move(payloads->front()));
}

// Rebuilds a past run's payload. The pushes, branch and repository come from the stored input,
// while commits, files and texts are fetched and written again with the present settings. A change
// to includeCode or skipBots therefore shows in the replay.
std::expected<StepOutput, StepError> push_replay(RunContext& context, const PushSettings& settings, const Json& input) {
  const Json* pushes = find_member(input, "pushes");
  const Json* branch = find_member(input, "branch");
  auto repo = github_repo_name(member_text(input, "repo"));
  // All of these are needed to ask GitHub again. An empty push list is refused too, because the
  // range to compare runs from the first push's before to the last push's after.
  if (pushes == nullptr || !pushes->is_array() || pushes->empty() || !repo || branch == nullptr || !branch->is_string()) {
    return std::unexpected(step_problem(kNoPushHistory));
  }
  // Taken by value, since its text is rewritten below while input is const. A run without a notice
  // gets null, which the record stores as such and push_text skips.
  Json notice = find_member(input, "more") != nullptr ? input["more"] : Json(nullptr);
  if (notice.is_object()) {
    const Json* since = find_member(notice, "since");
    std::string day;
    if (since != nullptr && since->is_string()) {
      if (auto ms = parse_timestamp_ms(since->get_ref<const std::string&>())) day = day_text(*ms);
    }
    const Json* count = find_member(notice, "pushes");
    // A count that is missing, negative or not an integer becomes 0. With 3 pushes left since
    // 2026-10-01 the notice reads "…and 3 more pushes since 2026-10-01".
    const std::int64_t more =
        count != nullptr && count->is_number_integer() && count->get<std::int64_t>() >= 0 ? count->get<std::int64_t>() : 0;
    // The unread form gives no number, because pushes that weren't read can't be counted.
    notice["text"] = bool_member(notice, "unread") == true
                         ? fmt::format("\u2026and older pushes since {} weren't read.", day)
                         : fmt::format("\u2026and {} more pushes since {}", more, day);
  }
  const bool first_check = bool_member(input, "firstCheck").value_or(false);
  PipelineHost& host = *context.host;
  const std::string& account = *context.account;
  // This asks GitHub again, so a replay can fail where the first run succeeded, for example when
  // the token has lost its access.
  auto record = build_push_record(host, account, settings.raw, member_text(input, "repo"), branch->get<std::string>(),
                                  pushes->get<std::vector<Json>>(), notice, first_check);
  if (!record) return push_failed(std::move(record.error()));
  // build_push_record doesn't know this flag, so it has to be carried over by hand or the replay
  // would lose it.
  if (bool_member(input, "fromBranchHead") == true) (*record)["fromBranchHead"] = true;
  const Json* task = find_member(input, "task");
  // A run routed by task links covered just part of the pushes' commits. The fresh record holds
  // the whole range, so it is narrowed to the commits the stored run had. A run without a task
  // object or unlinked set to true keeps the full record.
  if ((task != nullptr && task->is_object()) || bool_member(input, "unlinked") == true) {
    const Json* stored = find_member(input, "commits");
    // The stored commits serve as a list of ids; their positions are looked up in the freshly
    // built list. Without a stored list the ids are empty and no commit is selected.
    const std::vector<std::string> shas = commit_shas(stored != nullptr ? *stored : Json::array());
    CommitFilesCache cache;
    auto payload = task_payload(host, account, bool_member(settings.raw, "includeCode").value_or(false), *record,
                                commit_positions((*record)["commits"], shas), cache);
    if (!payload) return push_failed(std::move(payload.error()));
    *record = std::move(*payload);
    // Copied after the record has been replaced by the task's payload, or they would be
    // overwritten. The values are those of the stored run, so the replay goes to the same task.
    for (const char* key : {"task", "unlinked", "leftOut"}) {
      if (const Json* value = find_member(input, key)) (*record)[key] = *value;
    }
  }
  (*record)["runAgain"] = true;
  // With runAgain in the output, feeding this payload in once more takes the replay path again
  // instead of being passed through.
  return push_output(std::move(*record));
}

// Lists and objects get a sample as JSON besides the short example text, because text such as "2
// pushes" can't show which members an entry has.
FieldDoc push_field(std::string name, std::string about, std::string example, FieldKind kind, bool may_be_empty = false,
               std::optional<Json> sample = std::nullopt) {
  FieldDoc doc = plain_field(std::move(name), std::move(about), std::move(example), kind, may_be_empty);
  if (sample) doc.example_json = write_json(*sample);
  return doc;
}

// The names have to match the keys written by build_push_record and by the task routing, as later
// steps refer to them by name. The fields marked as possibly empty depend on the run: compareError
// needs a failed or impossible comparison, and task, unlinked and leftOut belong to routed runs.
std::vector<FieldDoc> push_fields() {
  const std::string compare = fmt::format("{}/acme/web/compare/a1b2\u2026c3d4", kGitHubWeb);
  return {
      push_field("repo", "The repository", "acme/web", FieldKind::text),
      push_field("branch", "The branch pushed to", "main", FieldKind::text),
      push_field("pushes", "Each push: who, when, before, after", "2 pushes", FieldKind::list, false,
            Json::array({{{"pusher", "octocat"}, {"at", "2026-10-27T11:30:00Z"}, {"before", "a1b2c3d4"},
                          {"after", "c3d4e5f6"}, {"forced", false}, {"kind", "push"}}})),
      push_field("pushCount", "How many pushes", "2", FieldKind::number),
      push_field("pushers", "Who pushed", "octocat, hubot", FieldKind::list),
      push_field("forced", "A push rewrote history", "false", FieldKind::yesNo),
      push_field("commits", "The commits: message, author, files", "Fix the login form", FieldKind::list, false,
            Json::array({{{"sha", "c3d4e5f6"}, {"short", "c3d4e5f"}, {"message", "Fix the login form"},
                          {"author", "octocat"}, {"at", "2026-10-27T11:30:00Z"},
                          {"url", fmt::format("{}/acme/web/commit/c3d4e5f6", kGitHubWeb)}}})),
      push_field("commitCount", "How many commits", "5", FieldKind::number),
      push_field("files", "Files changed: changed, added, removed, names", "changed: 7", FieldKind::object, false,
            Json{{"changed", 7}, {"added", 1}, {"removed", 0}, {"names", {"src/login.ts"}}}),
      push_field("compareUrl", "GitHub's page comparing before and after", compare, FieldKind::link),
      push_field("compareError", "Why GitHub couldn't compare them", "This push started the branch\u2026", FieldKind::text,
            true),
      push_field("link", "Opens the pushes on GitHub", compare, FieldKind::link),
      push_field("more", "Pushes left for the next check, if any", "text: 3 more pushes", FieldKind::object, true),
      push_field("firstCheck", "The trigger's first check", "false", FieldKind::yesNo),
      push_field("commitWords", "The commit count in words", "5 commits", FieldKind::text),
      push_field("title", "One line about the pushes", "5 commits to acme/web main by octocat", FieldKind::text),
      push_field("text", "The pushes as text (commit messages, files)", "Fix the login form (octocat)\u2026",
            FieldKind::longText),
      push_field("task", "The task its commits link to: tool, id, link", "tool: asana, id: 1208\u2026", FieldKind::object,
            true),
      push_field("unlinked", "Its commits link no task", "false", FieldKind::yesNo, true),
      push_field("leftOut", "Commits left out that link no task", "2", FieldKind::number, true),
      push_field("service", "Where it came from", "github", FieldKind::text),
  };
}

// Without a description the key is left out altogether, not stored as null or as empty text.
Json push_boolean_setting(std::string_view title, std::optional<std::string_view> description = std::nullopt) {
  Json setting = {{"type", "boolean"}, {"title", title}};
  if (description) setting["description"] = *description;
  return setting;
}

// Values and labels are matched by position, so the two lists need the same length and order;
// adding a choice means adding to both.
Json push_choices(std::string_view title, std::string_view description, Json values, Json labels) {
  return Json{{"type", "string"}, {"title", title}, {"description", description}, {"enum", std::move(values)},
              {"enumLabels", std::move(labels)}};
}

}  // namespace

// Chooses between three cases by the input: null means a test run, an object with runAgain a
// replay, and anything else is a finished payload that is handed on unchanged.
std::expected<StepOutput, StepError> push_trigger_run(RunContext& context, const Json& settings, const Json& input) {
  // The presence of the key decides, not its value, so runAgain set to false also starts a replay.
  const bool replaying = input.is_object() && input.contains("runAgain");
  // This comes before the account check so that a payload already made needs neither an account
  // nor a request.
  if (!input.is_null() && !replaying) return push_output(input);
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kGitHubTestNoAccount));
  // The settings are read for a replay as well, because build_push_record filters commits by the
  // raw settings they carry.
  auto read = read_push_settings(settings);
  if (!read) return std::unexpected(step_problem(std::move(read.error())));
  return replaying ? push_replay(context, *read, input) : push_test_run(context, *read);
}

// A step with a config that isn't an object gets it back unchanged. Otherwise the facts are worked
// out from the graph at the time of the call, so an edit to a later step shows up at the next
// call.
Json push_settings_from_graph(const Workflow& workflow, std::string_view node_id) {
  const Node* node = push_graph_node(workflow.nodes, node_id);
  if (node == nullptr) return nullptr;
  Json settings = node->config;
  // Without this test the assignments below would turn a null config into an object and would
  // throw on text, a number or an array.
  if (!settings.is_object()) return settings;
  const PushGraphFacts facts = push_graph_facts(workflow, *node);
  settings["_stepHasTask"] = facts.step_has_task;
  if (facts.task_account) settings["_taskAccount"] = *facts.task_account;
  return settings;
}

// Collects clauses and joins them with "; ", so a clause must read well in the middle of a
// sentence and carry no full stop at its end. The sentences restate rules kept elsewhere in the
// trigger and have to change along with them.
std::optional<std::string> describe_push_trigger(const Workflow& workflow, std::string_view node_id) {
  const Node* node = push_graph_node(workflow.nodes, node_id);
  if (node == nullptr) return std::nullopt;
  const Json& config = node->config;
  std::vector<std::string> clauses;
  if (trim_unicode_space(member_text(config, "branch")).empty()) clauses.emplace_back("watches the repository's main branch");
  clauses.push_back(fmt::format("pushes made while the pipeline or Vantrel was off are reported at the next check after "
                                "it's back on (up to {} days back), all in one run",
                                kCatchUpDays));
  if (config.is_object()) {
    const std::string days = member_text(config, "firstDays");
    // Empty and "0" both mean starting from now and add nothing. "1" gives "the last 1 day" and
    // "3" gives "the last 3 days".
    if (!days.empty() && days != "0") {
      clauses.push_back(fmt::format("its very first check also reports the pushes from the last {} day{}", days,
                                    days == "1" ? "" : "s"));
    }
    const std::string service = member_text(config, "taskLinks");
    // An empty or unknown service has no routing to describe, and task_service_words is called
    // just for the services in the table.
    if (task_kinds(service) != nullptr) {
      const TaskServiceWords words = task_service_words(service);
      const PushGraphFacts facts = push_graph_facts(workflow, *node);
      // Without a task of its own on a comment step, commits that link nothing have no
      // destination. The text says outright that such a push starts no run, since it would
      // otherwise look like a missed one.
      const std::string unlinked =
          facts.step_has_task
              ? fmt::format("go to the {} set on the comment step", words.item)
              : fmt::format("are left out, because no step after it names a {} of its own, so a push whose commits "
                            "link no {} starts no run",
                            words.item, words.item);
      // The tests run from the narrowest case to the widest: services without bare keys, then keys
      // switched off by linksOnly, then keys backed by an account. What remains is a service with
      // keys but no account yet, where full links alone count for now.
      std::string rule;
      if (service != "jira" && service != "linear") {
        rule = "a full link; a bare number or #123 isn't one";
      } else if (bool_member(config, "linksOnly") == true) {
        rule = "a full link only, as \u201cFull links only\u201d is on; a bare key such as ABC-123 isn't one";
      } else if (facts.task_account) {
        const char* container = service == "jira" ? "project" : "team";
        rule = fmt::format("a full link, or a key such as ABC-123 when the {} account can see a {} with that key "
                           "(Vantrel reads the {}s once a day); a lower-case key or one like UTF-8 or CVE-2024-1234 "
                           "isn't one",
                           words.label, container, container);
      } else {
        rule = fmt::format("a full link only for now: bare keys such as ABC-123 also count once the {} step after it "
                           "has an account",
                           words.label);
      }
      clauses.push_back(fmt::format("makes one run per {} {} linked in the commit messages ({}); commits that link none {}",
                                    words.label, words.item, rule, unlinked));
      if (service == "jira" || service == "linear") {
        clauses.push_back(fmt::format(
            "Vantrel only posts its summary: it doesn't act on commands in commit messages (Jira Smart Commits such as "
            "#comment or #done, Linear's \u201cFixes ENG-123\u201d), but {}'s own GitHub app, if the workspace has it, "
            "may also comment on or close the issue",
            words.label));
      }
    }
  }
  return fmt::format("{}", fmt::join(clauses, "; "));
}

// Gathers what the editor shows, what a check costs and which functions do the work. A setting has
// to be added in four places: the properties, the order, the default config and the code that
// reads it.
NodeSpec github_push_spec() {
  NodeSpec spec = build_node_spec("github.trigger.new_push", "New push (GitHub)", NodeKind::trigger);
  spec.description =
      "Starts the pipeline when commits reach a branch: pushes, force pushes and merged pull requests. Pushes made "
      "while the pipeline or Vantrel was off are caught up on the next check (up to 30 days), all in one run. \"Route "
      "by task links\" makes one run per task linked in the commit messages, so one repository can update many tasks; "
      "for Linear an ID such as ENG-123 counts too, when the account can see that team. GitHub is checked on a timer; "
      "a check with nothing new is free.";
  spec.category = "github";
  spec.icon = "branch";
  spec.summary = "{repo} {branch}";
  spec.keywords = {"github", "push", "commit", "commits", "branch", "merge", "code", "deploy", "trigger"};
  spec.inputs = {{"account", "GitHub", PortType::account}};
  spec.outputs = {{"out", "The pushes", PortType::json}};
  spec.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
  spec.scopes = {"github:api"};
  spec.poll_cost = PollCost{.service = kGitHubName,
                            .unit = "requests",
                            .per_check = 1,
                            .per_item = 1,
                            .item = "batch of pushes",
                            .per_file = false,
                            .free_per_day = 120000,
                            .estimate = false,
                            .per_minute = false};
  spec.private_by_default = true;
  spec.runs_again = true;
  // The keys are also the names under which pipelines store their settings and under which the
  // code above and the check read them, so renaming one would make saved values go unread.
  Json properties = {
      {"repo",
       {{"type", "string"},
        {"title", "Repository"},
        {"description",
         fmt::format("owner/name, such as acme/api, or its {} address. The token must be able to read it.", kGitHubWebHost)},
        {"maxLength", 300}}},
      {"branch",
       {{"type", "string"},
        {"title", "Branch"},
        {"description", "Such as main. Empty: the repository's main branch. * matches any text, as in release/*."},
        {"maxLength", 250}}},
      {"forcePushes", push_boolean_setting("Include force pushes")},
      {"prMerges", push_boolean_setting("Include merged pull requests",
                                   "Pushes made by merging a pull request, or by GitHub's merge queue.")},
      {"skipBots", push_boolean_setting("Leave out bots' pushes and commits",
                                   "Such as Dependabot's, and any account whose name ends in [bot].")},
      {"skipMergeCommits", push_boolean_setting("Leave out merge commits")},
      {"firstDays", push_choices("When switched on the first time",
                            "Start from now, or also pass on the pushes of the last few days on the first check. Later "
                            "checks start where the last one ended.",
                            {"0", "1", "3", "7"},
                            {"Start from now", "Also include pushes from the last day",
                             "Also include pushes from the last 3 days", "Also include pushes from the last 7 days"})},
      {"perPush", push_boolean_setting("One run per push (instead of one per check)")},
      {"taskLinks",
       push_choices("Route by task links in commit messages",
               "Off: one run with all the commits. Otherwise one run per task a commit message links to; commits that "
               "link to none go to the comment step's own task, if it has one.",
               {"", "asana", "todoist", "trello", "notion", "jira", "linear"},
               {"Off: one run for all the commits", "One run per Asana task linked", "One run per Todoist task linked",
                "One run per Trello card linked", "One run per Notion page linked",
                "One run per Jira issue linked or named (ABC-123)",
                "One run per Linear issue linked or named (ENG-123)"})},
      {"linksOnly", push_boolean_setting("Full links only",
                                    "For Linear: only full issue links count, not IDs such as ENG-123 in a commit "
                                    "message.")},
      {"includeCode", push_boolean_setting("Include code changes",
                                      "For the local AI, which then sees what changed, not only the messages. Lock and "
                                      "generated files are left out.")},
      {"every", check_every_setting()},
  };
  // The order list decides the sequence because a JSON object doesn't keep one. Just the interval
  // is required by the schema; the repository setting is left to the validate function set further
  // down.
  spec.config_schema = {{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", {"every"}},
                        {"order",
                         {"repo", "branch", "forcePushes", "prMerges", "skipBots", "skipMergeCommits", "firstDays",
                          "perPush", "taskLinks", "linksOnly", "includeCode", "every"}}};
  // firstDays is text, not a number, to match its choices and the comparisons with "0" and "1" in
  // describe_push_trigger. These values agree with the fallbacks used in commit_filter, where a
  // missing skipBots or skipMergeCommits counts as true.
  spec.default_config = {{"repo", ""},          {"branch", ""},       {"forcePushes", true}, {"prMerges", true},
                         {"skipBots", true},    {"skipMergeCommits", true}, {"firstDays", "0"}, {"perPush", false},
                         {"taskLinks", ""},     {"linksOnly", false}, {"includeCode", false}, {"every", "5"}};
  spec.output_fields = push_fields();
  spec.checks_service = true;
  spec.listens = false;
  spec.poll_interval = poll_interval_from_every;
  spec.make_trigger = push_trigger_new;
  // The trigger and the run both get their settings from push_settings_from_graph, so a check and
  // a test run see the same hidden values.
  spec.trigger_settings = push_settings_from_graph;
  spec.describe_in_graph = describe_push_trigger;
  // The wrapper is there for the return type. A missing step gives an optional that holds a JSON
  // null, not an empty optional.
  spec.settings_from_graph = [](const Workflow& workflow, std::string_view node_id) -> std::optional<Json> {
    return push_settings_from_graph(workflow, node_id);
  };
  spec.run = push_trigger_run;
  spec.validate = validate_repo_setting;
  return spec;
}

}  // namespace vantrel::nodes
