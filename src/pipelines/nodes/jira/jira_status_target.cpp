// The Jira side of the status move: an issue changes status only by one of
// the transitions its workflow offers from where it is, and the project's
// statuses are ordered by their category.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/jira/jira_client.hpp"
#include "pipelines/nodes/jira/jira_operations.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kJiraChooseProjectStep[] = "Choose a project in this step's settings.";
// Handed back by same_container_check as a reason for leaving the issue alone, not as an error.
constexpr char kJiraOtherProject[] = "This issue is in another project, so Vantrel left it.";

// Turns a missing project key into a 400, so container_check and fetch_item give the same advice
// when the settings name no project.
std::expected<std::string, HttpError> jira_chosen_project(const Json& settings) {
  auto key = jira_project_key(settings);
  if (!key) return std::unexpected(http_problem(400, kJiraChooseProjectStep));
  return std::move(*key);
}

// Reads the item text again each time it is needed. It takes both forms item_from_input can
// return, a browse link or a bare key such as KAN-1.
std::expected<JiraIssueRef, HttpError> jira_target_ref(std::string_view item) {
  auto ref = jira_issue_ref(item);
  if (!ref) return std::unexpected(http_problem(400, kJiraNotAReference));
  return std::move(*ref);
}

// Holds no fields, so one shared instance can serve every account. What ties the methods together
// is the item text: item_from_input makes it, and the methods that ask Jira parse it again.
// fetch_item marks an issue of another project through its rank, and same_container_check acts on
// that mark.
class JiraStatusTarget final : public StatusTarget {
 public:
  std::string service_id() const override { return "jira"; }
  std::string item_noun() const override { return "issue"; }

  TargetAnswer<std::vector<StatusEntry>> container_check(PipelineHost& host, std::string_view account,
                                                         const Json& settings) const override {
    auto project = jira_chosen_project(settings);
    if (!project) return std::unexpected(std::move(project.error()));
    auto statuses = jira_project_statuses(host, account, *project);
    if (!statuses) return std::unexpected(std::move(statuses.error()));
    std::vector<StatusEntry> entries;
    // Keeps only the status entry of each record, in the order they came. The records are local,
    // so their contents can be moved out.
    for (JiraProjectStatus& status : *statuses) entries.push_back(std::move(status.status));
    return entries;
  }

  // Goes through fetch_item, so the site check and the mark for another project apply here too;
  // only the link is dropped.
  TargetAnswer<StatusEntry> current_status(PipelineHost& host, std::string_view account, std::string_view item,
                                           const Json& settings) const override {
    auto fetched = fetch_item(host, account, item, settings);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return std::move(fetched->status);
  }

  // Looks up the transition afresh instead of relying on an earlier check, because the issue may
  // have moved in between and then offers other transitions.
  TargetAnswer<void> move_to(PipelineHost& host, std::string_view account, std::string_view item, const Json&,
                             const StatusEntry& target) const override {
    auto ref = jira_target_ref(item);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto transition = find_jira_transition(host, account, ref->key, target.key);
    if (!transition) return std::unexpected(std::move(transition.error()));
    // The outer result says whether Jira answered; the inner optional is empty when no transition
    // leads to the target.
    if (!*transition) {
      return std::unexpected(http_problem(
          400, fmt::format("Jira no longer offers a move from where {} is now straight to {}.", ref->key, target.label)));
    }
    auto path = jira_key_path("rest/api/3/issue/", ref->key, "/transitions");
    if (!path) return std::unexpected(std::move(path.error()));
    // Jira wants the id of the transition here, not that of the status. If transition 31 leads to
    // status 10002, the body carries "31".
    auto moved = jira_post(host, account, std::move(*path), Json{{"transition", {{"id", **transition}}}});
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  }

  // Picks the issue in a fixed order: the task setting or a Jira task in the input goes through
  // jira_issue_for_step, and the input's "link" is tried first only when both are absent.
  std::expected<std::string, StepError> item_from_input(const Json& settings, const Json& input) const override {
    std::optional<JiraIssueRef> ref;
    if (trim_unicode_space(member_text(settings, "task")).empty() && !find_task_in_input(input, "jira")) {
      // A link counts only if it names a site. A bare key in that field is passed over here, and
      // the general lookup below decides.
      if (auto linked = jira_issue_ref(member_text(input, "link")); linked && linked->site) ref = std::move(linked);
    }
    if (!ref) {
      auto found = jira_issue_for_step(settings, "task", input);
      if (!found) return std::unexpected(std::move(found.error()));
      ref = std::move(*found);
    }
    // The site is kept in the text when known, so that fetch_item can later compare it with the
    // site that answered.
    return ref->site ? jira_browse_link(*ref->site, ref->key) : ref->key;
  }

  // Has three outcomes: an error when Jira can't be asked, a text saying why the issue is left
  // alone, or an empty optional when the move can go ahead.
  TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost& host, std::string_view account,
                                                                std::string_view item, const Json&,
                                                                const StatusEntry& current,
                                                                const StatusEntry& target) const override {
    // Comes first, so an issue of another project costs no request for its transitions.
    if (is_elsewhere(current)) return std::optional<std::string>(kJiraOtherProject);
    auto ref = jira_target_ref(item);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto transition = find_jira_transition(host, account, ref->key, target.key);
    if (!transition) return std::unexpected(std::move(transition.error()));
    // Only a direct step counts. If an issue in To Do offers just In Progress, a move to Done is
    // declined, not made in two steps.
    if (!*transition) {
      return std::optional<std::string>(fmt::format(
          "Jira doesn't offer a move from {} straight to {}, so Vantrel left it.", current.label, target.label));
    }
    return std::optional<std::string>();
  }

  TargetAnswer<FetchedStatusItem> fetch_item(PipelineHost& host, std::string_view account, std::string_view item,
                                             const Json& settings) const override {
    auto ref = jira_target_ref(item);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto path = jira_key_path("rest/api/3/issue/", ref->key);
    if (!path) return std::unexpected(std::move(path.error()));
    // Asks for the two fields read below and no others.
    auto answer = jira_get(host, account, std::move(*path), {{"fields", "status,project"}});
    if (!answer) {
      // Jira also answers 404 for issues the account may not see, so the message names both
      // causes. Other errors pass through unchanged.
      if (answer.error().status == 404) {
        return std::unexpected(http_problem(404, fmt::format("There's no Jira issue {} this account can see. Check "
                                                             "the key, and that the account can browse its project.",
                                                             ref->key)));
      }
      return std::unexpected(std::move(answer.error()));
    }
    // The same key can exist on two sites, so a link to one site must not be answered by an
    // account on another. This is settled before the status is read.
    const auto site = jira_response_site(answer->headers);
    if (auto mismatch = jira_site_mismatch(*ref, site)) return std::unexpected(http_problem(400, std::move(*mismatch)));
    std::optional<std::string> link;
    // An item given as a bare key gets no link, even when the answer names its site.
    if (ref->site && site) link = jira_browse_link(*site, ref->key);

    const Json* status = member_at(answer->json, {"fields", "status"});
    auto current = status != nullptr ? read_jira_status(*status) : std::nullopt;
    if (!current) {
      return std::unexpected(http_problem(400, fmt::format("Jira didn't say what status {} has.", ref->key)));
    }
    auto project = jira_chosen_project(settings);
    if (!project) return std::unexpected(std::move(project.error()));
    const Json* issue_project = member_at(answer->json, {"fields", "project", "key"});
    // A project key that is missing or not text counts as another project, so doubt leads to
    // leaving the issue alone. With KAN chosen, an issue in OPS keeps its status key and label but
    // gets the elsewhere rank.
    if (issue_project == nullptr || !issue_project->is_string() ||
        issue_project->get_ref<const std::string&>() != *project) {
      current->ranked = true;
      current->rank = kElsewhereRank;
    }
    return FetchedStatusItem{std::move(*current), std::move(link)};
  }

  // Settings and input alone give no link here; the one fetch_item returns comes from Jira's
  // answer.
  std::optional<std::string> item_link(std::string_view, const Json&, const Json&) const override {
    return std::nullopt;
  }
};

}  // namespace

// The static object is made once, on first use, and lives until the program ends. Callers share
// the pointer and must not delete it.
const StatusTarget* jira_status_target() {
  static const JiraStatusTarget target;
  return &target;
}

// Reads the transitions open from the issue's present status and compares where each one leads. An
// answer without a transitions list gives an empty optional, just as when none fits, and not an
// error.
std::expected<std::optional<std::string>, HttpError> find_jira_transition(PipelineHost& host,
                                                                          std::string_view account,
                                                                          std::string_view key,
                                                                          std::string_view status_id) {
  auto path = jira_key_path("rest/api/3/issue/", key, "/transitions");
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer = jira_get(host, account, std::move(*path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* transitions = find_member(answer->json, "transitions");
  if (transitions == nullptr || !transitions->is_array()) return std::optional<std::string>();
  for (const Json& transition : *transitions) {
    // Compares the status the transition leads to, not the transition's own id. When several lead
    // to the same status, the first one listed wins.
    const Json* to = member_at(transition, {"to", "id"});
    if (to == nullptr || !to->is_string() || to->get_ref<const std::string&>() != status_id) continue;
    // Ids Jira writes as numbers are sent back as their decimal text.
    return jira_id_text(find_member(transition, "id"));
  }
  return std::optional<std::string>();
}

}  // namespace vantrel::nodes
