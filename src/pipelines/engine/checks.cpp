/*
 * Finds the reasons why a workflow can't be switched on and words them as sentences for the user.
 * find_pipeline_problems runs the checks in a fixed order over one shared GraphIndex: trigger,
 * settings, private data, loops, MCP tools, task links, local AI and accounts. The account checks
 * also record which scopes an account still lacks. switch_on_problems supplies the account data
 * and catalogue, and pipeline_problems_by_id loads a stored workflow and starts it only when the
 * list is empty. Several of the smaller checks can also be called on their own, for a single step
 * or a list of nodes.
 */
#include "pipelines/engine/checks.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/engine/step_graph.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/settings_validation.hpp"
#include "pipelines/mcp/config.hpp"
#include "pipelines/pipelines.hpp"

namespace vantrel {
namespace {

// A step that comments on or moves an item in a task service. item_setting is the config key that
// names the item; comment is false for the steps that set a status.
struct TaskAction {
  std::string_view type_id;
  std::string_view service;
  std::string_view item_setting;
  bool comment;
};

// Comment steps use the service's own word as the key (card, page, issue), while the status steps
// all use "task". A new service also needs an entry in task_service_words, which answers with
// Notion's words for a name it doesn't know.
constexpr std::array<TaskAction, 12> kTaskActions{{
    {"asana.action.add_comment", "asana", "task", true},
    {"todoist.action.comment", "todoist", "task", true},
    {"trello.action.comment", "trello", "card", true},
    {"notion.action.append_text", "notion", "page", true},
    {"jira.action.comment", "jira", "issue", true},
    {"linear.action.comment", "linear", "issue", true},
    {"asana.action.set_status", "asana", "task", false},
    {"todoist.action.set_status", "todoist", "task", false},
    {"trello.action.set_status", "trello", "task", false},
    {"notion.action.set_status", "notion", "task", false},
    {"jira.action.set_status", "jira", "task", false},
    {"linear.action.set_status", "linear", "task", false},
}};

// The pointer goes into a constant table, so it stays valid for the whole program; null means the
// type isn't a task action.
const TaskAction* task_action(std::string_view type_id) {
  for (const auto& action : kTaskActions) {
    if (action.type_id == type_id) return &action;
  }
  return nullptr;
}

// A missing key, a value that isn't text and a config that isn't an object all read as empty, so
// callers can't tell them from a blank setting.
std::string text_setting(const Json& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ends_a_sentence(std::string_view text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// "Pick a folder" becomes "Pick a folder.", while "Which folder?" stays as it is.
std::string with_full_stop(std::string_view text) {
  return ends_a_sentence(text) ? std::string(text) : std::string(text) + ".";
}

// The kinds that task_link_problems looks past on its way from a trigger to later steps.
bool is_walked_through(NodeKind kind) {
  return kind == NodeKind::ai || kind == NodeKind::logic || kind == NodeKind::approval;
}

bool is_account_or_service(NodeKind kind) { return kind == NodeKind::account || kind == NodeKind::service; }

// The first node left on a loop once every node that a loop doesn't hold up
// is taken away.
const Node* first_node_on_loop(const Workflow& workflow, const GraphIndex& graph) {
  // Counts the edges into each node, then takes away nodes whose count is zero and lowers the
  // counts behind them. With A to B, B to C and C to B the counts start at 0, 2 and 1; taking A
  // lowers B to 1, nothing else becomes free, and B is the answer if it comes before C in the
  // workflow. The keys are views of the workflow's own ids.
  std::unordered_map<std::string_view, std::size_t> entering;
  entering.reserve(workflow.nodes.size());
  for (const auto& node : workflow.nodes) entering.try_emplace(node.id, 0);
  for (const auto& edge : workflow.edges) {
    // An edge from a node that doesn't exist isn't counted. Nothing would ever take it away again,
    // and its target would look like part of a loop.
    if (auto it = entering.find(edge.to_node); it != entering.end() && entering.contains(edge.from_node)) ++it->second;
  }
  std::vector<std::string_view> ready;
  for (const auto& [id, count] : entering) {
    if (count == 0) ready.push_back(id);
  }
  // Which nodes stay held up doesn't depend on the order they are taken in.
  std::unordered_set<std::string_view> taken;
  while (!ready.empty()) {
    const std::string_view id = ready.back();
    ready.pop_back();
    if (!taken.insert(id).second) continue;
    for (const Edge* edge : graph.edges_from(id)) {
      auto it = entering.find(edge->to_node);
      // The count is unsigned, so lowering it below zero would wrap to a huge number and report a
      // loop that isn't there.
      if (it == entering.end() || it->second == 0) continue;
      if (--it->second == 0) ready.push_back(it->first);
    }
  }
  // Goes by the workflow's order, not the hash map's, so the same workflow names the same node
  // each time.
  for (const auto& node : workflow.nodes) {
    auto it = entering.find(node.id);
    if (it != entering.end() && it->second > 0) return &node;
  }
  return nullptr;
}

// Walks forward from each GitHub push trigger and reports the task actions it reaches that have no
// item, unless the trigger's taskLinks setting names their service.
std::vector<std::string> task_link_problems(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                            const GraphIndex& graph) {
  std::vector<std::string> out;
  for (const auto& trigger : workflow.nodes) {
    if (trigger.type_id != "github.trigger.new_push") continue;
    const std::string links = text_setting(trigger.config, "taskLinks");
    // Serves as both the result and the queue: the loop below goes by index because the list grows
    // while it is being read. seen keeps a loop in the graph from running forever.
    std::vector<std::string> collected{trigger.id};
    std::set<std::string, std::less<>> seen{trigger.id};
    for (std::size_t i = 0; i < collected.size(); ++i) {
      const Node* from = graph.node(collected[i]);
      // The trigger itself is always walked from; later nodes only if they are AI, logic or
      // approval. In push, AI, Jira comment, Linear comment, the Jira step is collected and
      // checked but not passed, so the Linear step isn't reached.
      if (i > 0 && (!from || !is_walked_through(from->kind))) continue;
      for (const Edge* edge : graph.edges_from(collected[i])) {
        if (seen.insert(edge->to_node).second) collected.push_back(edge->to_node);
      }
    }
    for (std::size_t i = 1; i < collected.size(); ++i) {
      const Node* node = graph.node(collected[i]);
      const TaskAction* action = node ? task_action(node->type_id) : nullptr;
      if (!action || links == action->service) continue;
      const std::string item = text_setting(node->config, action->item_setting);
      const std::string_view trimmed = trim_unicode_space(item);
      // An item the user filled in needs no link from the push. Blank text and a bare {{gid}} both
      // count as not filled in.
      if (!trimmed.empty() && trimmed != "{{gid}}") continue;
      const auto words = task_service_words(action->service);
      const nodes::NodeSpec* kind = catalogue.find(node->type_id);
      const std::string text =
          fmt::format("{}: {}.", kind ? kind->name : node->type_id,
                      fmt::format(kTaskLink, words.item, action->comment ? "update" : "move", words.item_capital,
                                  words.label));
      // Two triggers leading to one step, or two steps of the same type, would give the same
      // sentence twice.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
  }
  return out;
}

// The provider a kind's account comes from, for the account checks.
std::string provider_key(const nodes::NodeSpec& kind) { return kind.provider.value_or(kind.category); }

// Checks one step's account at a time. One object should serve a whole pass, because it remembers
// which account boxes were already reported. It holds references only, so everything given to the
// constructor must outlive it.
class AccountChecks {
 public:
  AccountChecks(const nodes::NodeCatalogue& catalogue, const Workflow& workflow, const GraphIndex& graph,
                const std::vector<AccountBrief>& briefs, std::vector<MissingAccess>& missing)
      : catalogue_(catalogue), workflow_(workflow), graph_(graph), briefs_(briefs), missing_(missing) {}

  // Adds at most one line per step. It first looks for a connected account, then for an account
  // box where none is chosen yet, and only then treats the step as not connected at all.
  void check(const Node& node, const nodes::NodeSpec& kind, std::vector<std::string>& out) {
    const std::string key = provider_key(kind);
    const std::string& label = label_of(key);
    if (auto named = find_account_node(catalogue_, workflow_, graph_, node.id)) {
      const std::string chosen = pick_account_for_step(kind, node.config, *named, briefs_);
      auto brief = std::find_if(briefs_.begin(), briefs_.end(), [&](const AccountBrief& b) { return b.id == chosen; });
      // The chosen id has no entry among the known accounts, which is reported as signed out.
      if (brief == briefs_.end()) {
        out.push_back(fmt::format(kAccountSignedOut, kind.name));
      } else if (!brief->own_client && kind.needs_own_client) {
        // Tested before the scopes, so a step that fails on both gets only this line.
        out.push_back(fmt::format(kNeedsOwnGoogleClient, kind.name, brief->email));
      } else {
        note_missing_scopes(node, kind, key, label, chosen, *brief, out);
      }
      return;
    }
    if (const Node* box = account_node_without_account(node, key)) {
      // Several steps fed by the same empty box give one line, which names the first of them.
      if (reported_boxes_.insert(box->id).second) {
        // Can't be null: account_node_without_account skips boxes whose type the catalogue doesn't
        // know.
        const nodes::NodeSpec* box_kind = catalogue_.find(box->type_id);
        out.push_back(fmt::format(kChooseOnAccountNode, kind.name, box_kind->name));
      }
      return;
    }
    if (kind.kind == NodeKind::trigger) {
      // The message names the port when the trigger's first input is labelled differently from the
      // provider, so the user can see where to connect.
      if (!kind.inputs.empty() && kind.inputs.front().label != label) {
        out.push_back(fmt::format(kConnectToAccountPort, kind.name, indefinite_article(label), label, kind.inputs.front().label));
      } else {
        out.push_back(fmt::format(kConnectToAccount, kind.name, indefinite_article(label), label));
      }
      return;
    }
    // Steps with a Gmail scope ask for a sender instead of an account.
    const bool sends_mail = std::any_of(kind.scopes.begin(), kind.scopes.end(),
                                        [](const std::string& s) { return s.find("/gmail.") != std::string::npos; });
    out.push_back(sends_mail ? fmt::format(kChooseSender, kind.name) : fmt::format(kChooseAccount, kind.name));
  }

 private:
  // Adds a sentence for the step and merges the scopes into one record per account. If one step
  // lacks scopes a and b and a later one lacks b and c on the same account, there are two
  // sentences but one record holding a, b and c.
  void note_missing_scopes(const Node& node, const nodes::NodeSpec& kind, const std::string& key,
                           const std::string& label, const std::string& chosen, const AccountBrief& brief,
                           std::vector<std::string>& out) {
    std::vector<std::string> lacking;
    for (auto& scope : needed_scopes(kind, node.config)) {
      if (!scope_covered(brief.scopes, scope)) lacking.push_back(std::move(scope));
    }
    if (lacking.empty()) return;
    out.push_back(fmt::format(kAccessMissing, kind.name, brief.email, label));
    auto record = std::find_if(missing_.begin(), missing_.end(),
                               [&](const MissingAccess& m) { return m.account_id == chosen; });
    if (record == missing_.end()) {
      missing_.push_back({chosen, key, brief.email, {}});
      // push_back may move the vector's contents, so the old iterator can't be used any more and a
      // fresh one is taken.
      record = std::prev(missing_.end());
    }
    for (auto& scope : lacking) {
      if (std::find(record->scopes.begin(), record->scopes.end(), scope) == record->scopes.end()) {
        record->scopes.push_back(std::move(scope));
      }
    }
  }

  // Walks back from the step to an account box of its provider that names no
  // account yet; none when the walk ends elsewhere.
  const Node* account_node_without_account(const Node& step, const std::string& key) {
    // Breadth first, so a nearer box wins over one further back; visited stops the walk from
    // circling in a loop.
    std::deque<const Node*> queue{&step};
    std::set<std::string, std::less<>> visited{step.id};
    while (!queue.empty()) {
      const Node* node = queue.front();
      queue.pop_front();
      if (node->kind == NodeKind::account) {
        // A box with an account chosen isn't what is sought, and the walk doesn't go on behind it.
        if (node->account_ref) continue;
        const nodes::NodeSpec* kind = catalogue_.find(node->type_id);
        if (!kind) continue;
        // The category stands in for a missing provider only if the box's kind asks for scopes;
        // otherwise the key is empty.
        const std::string box_key = kind->provider.value_or(kind->scopes.empty() ? std::string() : kind->category);
        if (box_key == key) return node;
        continue;
      }
      std::vector<const Node*> before;
      for (const Edge* edge : graph_.edges_into(node->id)) {
        if (const Node* from = graph_.node(edge->from_node)) before.push_back(from);
      }
      // If an account or service box is wired directly to this node, only such boxes are followed.
      // With an account box and a logic step both leading in, the logic step is ignored.
      if (std::any_of(before.begin(), before.end(), [](const Node* n) { return is_account_or_service(n->kind); })) {
        std::erase_if(before, [](const Node* n) { return !is_account_or_service(n->kind); });
      }
      // Sorting by id keeps the result independent of the order in which the edges are stored.
      std::stable_sort(before.begin(), before.end(), [](const Node* a, const Node* b) { return a->id < b->id; });
      for (const Node* n : before) {
        if (visited.insert(n->id).second) queue.push_back(n);
      }
    }
    return nullptr;
  }

  // Looks each provider up once. Inserting into a std::map doesn't move its other entries, so the
  // returned reference stays valid while more labels are added.
  const std::string& label_of(const std::string& key) {
    auto it = labels_.find(key);
    if (it == labels_.end()) it = labels_.emplace(key, provider_label(key)).first;
    return it->second;
  }

  const nodes::NodeCatalogue& catalogue_;
  const Workflow& workflow_;
  const GraphIndex& graph_;
  const std::vector<AccountBrief>& briefs_;
  std::vector<MissingAccess>& missing_;
  std::set<std::string, std::less<>> reported_boxes_;
  std::map<std::string, std::string, std::less<>> labels_;
};

struct PrivateWords {
  std::string_view what;
  std::string_view why;
};

// Gives the two phrases for kPrivateDataLine: what the data is and why it shouldn't leave. The
// last return covers a mark that no case names.
PrivateWords private_words(nodes::PrivateKind mark) {
  using nodes::PrivateKind;
  switch (mark) {
    case PrivateKind::othersMessages:
      return {"other people's Discord, Instagram or X messages",
              "these services let apps pass a message on only when the person who wrote it asks"};
    case PrivateKind::connections: return {"connection data", "connection data stays on this computer"};
    case PrivateKind::clipboard: return {"what you copy", "copied text can hold passwords and private text"};
    case PrivateKind::tabTitles: return {"browser tab titles", "tab titles stay on this computer"};
    case PrivateKind::serverLogs: return {"server logs", "server logs may hold customer data or secrets"};
  }
  return {"private data", "it stays on this computer"};
}

}  // namespace

// A restriction is lifted only if the named setting is text and equals the given value. A missing
// setting or a value of another type leaves it in force.
bool unless_setting_holds(const nodes::Restriction& entry, const Json& config) {
  if (!entry.unless_setting || !config.is_object()) return false;
  auto it = config.find(entry.unless_setting->first);
  return it != config.end() && it->is_string() && entry.unless_setting->second.is_string() &&
         *it == entry.unless_setting->second;
}

// One flag for the whole process, created at the first call and false until something stores to
// it. Being atomic, it can be written on one thread while a check reads it on another.
std::atomic<bool>& ollama_offline_copy() {
  static std::atomic<bool> offline{false};
  return offline;
}

OrderedJson serialize_missing_access(const MissingAccess& missing) {
  OrderedJson out = OrderedJson::object();
  out["accountId"] = missing.account_id;
  out["provider"] = missing.provider;
  out["email"] = missing.email;
  out["scopes"] = missing.scopes;
  return out;
}

// Any name not listed gets Notion's words, so callers should pass only services from kTaskActions.
TaskServiceWords task_service_words(std::string_view service) {
  if (service == "jira") return {"Jira", "issue", "Issue"};
  if (service == "linear") return {"Linear", "issue", "Issue"};
  if (service == "trello") return {"Trello", "card", "Card"};
  if (service == "asana") return {"Asana", "task", "Task"};
  if (service == "todoist") return {"Todoist", "task", "Task"};
  return {"Notion", "page", "Page"};
}

bool is_comment_action(std::string_view type_id) {
  const TaskAction* action = task_action(type_id);
  return action && action->comment;
}

// Answers for each type in kTaskActions, the status changes included, not only for the comment
// steps.
std::optional<TaskLinkSetting> comment_action_for_service(std::string_view type_id) {
  const TaskAction* action = task_action(type_id);
  if (!action) return std::nullopt;
  return TaskLinkSetting{action->service, action->item_setting};
}

// The test from task_link_problems for a single step, with routing in place of the trigger's
// taskLinks. The text comes without the step's name and closing full stop. A Trello comment with a
// blank card and routing "jira" gets a sentence, while routing "trello" gets none.
std::optional<std::string> task_link_actions(std::string_view type_id, const Json& settings,
                                             std::string_view routing) {
  const TaskAction* action = task_action(type_id);
  if (!action || routing == action->service) return std::nullopt;
  const std::string item = text_setting(settings, action->item_setting);
  const std::string_view trimmed = trim_unicode_space(item);
  if (!trimmed.empty() && trimmed != "{{gid}}") return std::nullopt;
  const auto words = task_service_words(action->service);
  return fmt::format(kTaskLink, words.item, action->comment ? "update" : "move", words.item_capital, words.label);
}

// X is said "ex", so it takes "an" although it is a consonant. Otherwise only a capital vowel at
// the start counts: "an Asana", "a Jira".
std::string indefinite_article(std::string_view label) {
  if (label == "X") return "an";
  if (!label.empty() && std::string_view("AEIOU").find(label.front()) != std::string_view::npos) return "an";
  return "a";
}

std::string provider_label(std::string_view provider) {
  if (auto spec = find_provider(provider)) return spec->name;
  return "the service";
}

// An AI step counts as local when its kind doesn't send data out.
bool uses_local_ai(const nodes::NodeCatalogue& catalogue, const std::vector<Node>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const Node& node) {
    const nodes::NodeSpec* kind = catalogue.find(node.type_id);
    return kind && kind->kind == NodeKind::ai && !kind->sends_out;
  });
}

std::optional<std::string> ollama_offline_problem(const nodes::NodeCatalogue& catalogue,
                                                  const std::vector<Node>& nodes, bool offline) {
  if (!offline || !uses_local_ai(catalogue, nodes)) return std::nullopt;
  return std::string(kOllamaOffline);
}

// stored_hash is the tool's present hash, or nothing if the tool wasn't found. A difference from
// the hash saved in the step means the tool has changed since then. A step with no tool chosen
// gets no message here.
std::optional<std::string> check_mcp_tool_step(const Json& settings, const std::optional<std::string>& stored_hash) {
  const std::string tool = text_setting(settings, "tool");
  if (tool.empty()) return std::nullopt;
  const std::string server = text_setting(settings, "serverName");
  if (!stored_hash) return fmt::format(kMcpToolGone, server, tool);
  if (*stored_hash != text_setting(settings, "toolHash")) return fmt::format(kMcpToolChanged, server, tool);
  return std::nullopt;
}

// A failed load, an unknown server and an unknown tool all answer nothing, which
// check_mcp_tool_step words as a tool that is gone.
std::optional<std::string> find_mcp_tool(PipelinesStore& store, std::string_view server, std::string_view tool) {
  auto servers = mcp_client::load_mcp_servers(store);
  if (!servers) return std::nullopt;
  for (const auto& loaded : *servers) {
    if (loaded.config.id != server) continue;
    for (const auto& info : loaded.tools) {
      if (info.name == tool) return info.hash;
    }
  }
  return std::nullopt;
}

namespace {

// Pairs each step that sends data out with the restricted sources upstream of it, one flow per
// restriction. A sender behind two sources with one restriction each gives two flows.
std::vector<PrivateFlow> private_flows(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                       const GraphIndex& graph) {
  std::vector<PrivateFlow> flows;
  for (const auto& sender : nodes) {
    const nodes::NodeSpec* kind = catalogue.find(sender.type_id);
    if (!kind || !kind->sends_out) continue;
    for (const std::string_view source_id : graph.sorted_upstream(sender.id)) {
      const Node* source = graph.node(source_id);
      const nodes::NodeSpec* source_kind = source ? catalogue.find(source->type_id) : nullptr;
      if (!source_kind) continue;
      for (const auto& entry : source_kind->restricted) {
        // Server logs never become a flow here, and a restriction that the source's own setting
        // lifts is left out too.
        if (entry.mark == nodes::PrivateKind::serverLogs || unless_setting_holds(entry, source->config)) continue;
        flows.push_back({sender.id, std::string(source_id), entry.mark});
      }
    }
  }
  return flows;
}

std::vector<std::string> private_data_lines(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                            const GraphIndex& graph) {
  auto title = [&](std::string_view id) -> std::string {
    const Node* node = graph.node(id);
    const nodes::NodeSpec* kind = node ? catalogue.find(node->type_id) : nullptr;
    return kind ? kind->name : "A step";
  };
  std::vector<std::string> out;
  for (const auto& flow : private_flows(catalogue, nodes, graph)) {
    const auto words = private_words(flow.mark);
    out.push_back(fmt::format(kPrivateDataLine, title(flow.sender), words.what, title(flow.source), words.why));
  }
  return out;
}

}  // namespace

// For callers without an index. find_pipeline_problems uses the overload that takes a GraphIndex,
// so the graph isn't indexed a second time.
std::vector<PrivateFlow> private_flows(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                       std::span<const Edge> edges) {
  return private_flows(catalogue, nodes, GraphIndex(nodes, edges));
}

std::vector<std::string> private_data_lines(const nodes::NodeCatalogue& catalogue, std::span<const Node> nodes,
                                            std::span<const Edge> edges) {
  return private_data_lines(catalogue, nodes, GraphIndex(nodes, edges));
}

PipelineProblems find_pipeline_problems(const nodes::NodeCatalogue& catalogue, const Workflow& workflow,
                                        const std::vector<AccountBrief>& briefs) {
  PipelineProblems result;
  auto& problems = result.problems;
  const GraphIndex graph(workflow);

  if (std::none_of(workflow.nodes.begin(), workflow.nodes.end(),
                   [](const Node& n) { return n.kind == NodeKind::trigger; })) {
    problems.emplace_back(kAddTrigger);
  }
  for (const auto& node : workflow.nodes) {
    // Nodes that don't run as steps have no settings checked here; the account checks further down
    // look at them by their scopes instead.
    if (!runs_as_step(node.kind)) continue;
    const nodes::NodeSpec* kind = catalogue.find(node.type_id);
    if (!kind) {
      problems.push_back(fmt::format(kUnknownNodeTypeProblem, node.type_id));
      // Without a kind there is no schema to check against, so this node gets no further settings
      // checks.
      continue;
    }
    auto found = validate_settings(kind->config_schema, node.config);
    // The kind's own check runs only once the schema finds nothing wrong, so it can count on
    // settings of the right shape.
    if (found.empty() && kind->validate) found = kind->validate(node.config);
    for (const auto& problem : found) problems.push_back(fmt::format("{}: {}", kind->name, with_full_stop(problem)));
    // A trigger must lead directly to at least one node that runs as a step, unless its kind may
    // stand alone.
    if (node.kind == NodeKind::trigger && !kind->stands_alone) {
      const auto next = next_nodes(workflow, node.id);
      if (std::none_of(next.begin(), next.end(), [](const Node* n) { return runs_as_step(n->kind); })) {
        problems.push_back(fmt::format(kConnectTrigger, kind->name));
      }
    }
  }
  for (auto& line : private_data_lines(catalogue, workflow.nodes, graph)) problems.push_back(std::move(line));
  if (const Node* looping = first_node_on_loop(workflow, graph)) {
    const nodes::NodeSpec* kind = catalogue.find(looping->type_id);
    problems.push_back(fmt::format(kPipelineLoops, kind ? kind->name : "A node"));
  }
  {
    // Keeps the first of equal sentences and their order, for instance when two steps of one kind
    // lack the same setting. Lines added after this block don't go through it.
    std::set<std::string, std::less<>> seen;
    std::erase_if(problems, [&](const std::string& text) { return !seen.insert(text).second; });
  }

  // If there is no store to reach, the MCP steps go unchecked and aren't reported as missing their
  // tools.
  if (const auto* cell = pipelines_store_cell().get()) {
    if (auto store = cell->lock()) {
      for (const auto& node : workflow.nodes) {
        if (node.type_id != "mcp.tool") continue;
        auto hash = find_mcp_tool(*store, text_setting(node.config, "server"), text_setting(node.config, "tool"));
        if (auto problem = check_mcp_tool_step(node.config, hash)) problems.push_back(std::move(*problem));
      }
    }
  }
  for (auto& text : task_link_problems(catalogue, workflow, graph)) problems.push_back(std::move(text));
  if (auto problem = ollama_offline_problem(catalogue, workflow.nodes, ollama_offline_copy().load())) {
    problems.push_back(std::move(*problem));
  }

  // One object for all nodes, so an empty account box shared by several steps is reported once.
  AccountChecks accounts(catalogue, workflow, graph, briefs, result.missing_access);
  for (const auto& node : workflow.nodes) {
    const nodes::NodeSpec* kind = catalogue.find(node.type_id);
    if (kind && !kind->scopes.empty()) accounts.check(node, *kind, problems);
  }
  return result;
}

// Without a store the list of accounts stays empty, so a step with an account connected is
// reported as signed out. The engine's catalogue is preferred and the built-in one is the
// fallback. Only the sentences are passed on, not the missing scopes.
std::vector<std::string> switch_on_problems(Pipelines& pipelines, const Workflow& workflow) {
  std::vector<AccountBrief> briefs;
  if (pipelines.store) briefs = account_briefs(*pipelines.store, builtin_oauth_client);
  const auto& catalogue = pipelines.engine.catalogue ? *pipelines.engine.catalogue : *nodes::node_catalogue();
  return find_pipeline_problems(catalogue, workflow, briefs).problems;
}

// Puts one space between sentences and nothing else, so "A." and "B." become "A. B."; each
// sentence has to bring its own full stop.
std::string join_problems(const std::vector<std::string>& problems) {
  std::string joined;
  for (const auto& p : problems) joined += (joined.empty() ? "" : " ") + p;
  return joined;
}

// Does more than report: when nothing is wrong it also tells the scheduler to run the workflow
// now. Success means that the message was handed over and says nothing about how the run goes.
std::expected<void, std::string> pipeline_problems_by_id(Pipelines& pipelines, std::string_view id) {
  std::optional<Workflow> workflow;
  {
    if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
    // The access is given up at the end of this block, before switch_on_problems goes to the same
    // store again. The workflow is moved out so that it outlives the block.
    auto access = pipelines.store->access();
    if (!access) return std::unexpected(access.error());
    auto read = get_workflow(access->db(), id);
    if (!read) return std::unexpected(read.error());
    // The read itself worked but found no workflow with this id, which gets a different message
    // from a database error.
    if (!*read) return std::unexpected(std::string(kPipelineGone));
    workflow = std::move(**read);
  }
  const auto problems = switch_on_problems(pipelines, *workflow);
  if (!problems.empty()) return std::unexpected(join_problems(problems));
  send_to_scheduler(pipelines, SchedulerMessage{SchedulerMessage::RunNow{std::move(*workflow)}});
  return {};
}

}  // namespace vantrel
