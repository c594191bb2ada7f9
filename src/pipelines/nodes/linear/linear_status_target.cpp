// The Linear side of the status move: an issue's status is its workflow
// state, and the chosen team's states, in Linear's order, are the statuses.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/linear/linear_client.hpp"
#include "pipelines/nodes/linear/linear_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel::nodes {
namespace {

// One request brings the issue, its state, its team and the workspace's URL key, so fetch_item can
// check the workspace and the team without asking again.
constexpr char kIssueCheckQuery[] =
    "query($id: String!) { issue(id: $id) { id identifier trashed state { id name type } team { id } } organization "
    "{ urlKey } }";
constexpr char kMoveMutation[] =
    "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }";
constexpr char kLinearChooseTeamStep[] = "Choose a team in this step's settings.";
constexpr char kLinearOtherTeam[] = "This issue is in another team, so Vantrel left it.";

// The one place a run gets its team from. "*" is refused like an empty choice, because the
// statuses offered are those of a single team.
std::expected<std::string, HttpError> chosen_team(const Json& settings) {
  std::string team = linear_setting(settings, "team");
  if (team.empty() || team == "*") return std::unexpected(linear_refusal(400, kLinearChooseTeamStep));
  return team;
}

// Holds no state, so one shared instance serves every account and step. fetch_item does the main
// reading: it marks an issue of another team as elsewhere, and same_container_check later turns
// that mark into the message for the user. move_to only writes.
class LinearStatusTarget final : public StatusTarget {
 public:
  std::string service_id() const override { return "linear"; }
  std::string item_noun() const override { return "issue"; }

  TargetAnswer<std::vector<StatusEntry>> container_check(PipelineHost& host, std::string_view account,
                                                         const Json& settings) const override {
    auto team = chosen_team(settings);
    if (!team) return std::unexpected(std::move(team.error()));
    auto states = linear_team_states(host, account, *team);
    if (!states) return std::unexpected(std::move(states.error()));
    std::vector<StatusEntry> statuses;
    for (LinearTeamState& state : *states) {
      // The first two values say whether the state has an order and what it is. A state without
      // one gets false and 0, so that 0 must not be read as first place. The id becomes the key
      // that fetch_item compares and move_to sends.
      statuses.push_back({state.order.has_value(), state.order.value_or(0), std::move(state.id), std::move(state.name)});
    }
    return statuses;
  }

  // The same reading as fetch_item with the link dropped, so the workspace, trash and team checks
  // apply here too.
  TargetAnswer<StatusEntry> current_status(PipelineHost& host, std::string_view account, std::string_view item,
                                           const Json& settings) const override {
    auto fetched = fetch_item(host, account, item, settings);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    return std::move(fetched->status);
  }

  // Checks neither the team nor the workspace and sends the bare key, so those checks have to come
  // before this call, through fetch_item and same_container_check.
  TargetAnswer<void> move_to(PipelineHost& host, std::string_view account, std::string_view item, const Json&,
                             const StatusEntry& target) const override {
    auto ref = linear_issue_key(item);
    if (!ref) return std::unexpected(linear_refusal(400, kLinearNotAReference));
    auto data = linear_graphql(host, account, kMoveMutation, Json{{"id", ref->key}, {"state", target.key}});
    if (!data) return std::unexpected(std::move(data.error()));
    const Json* success = linear_at(*data, {"issueUpdate", "success"});
    // Only a literal true counts as moved. A false or missing "success" becomes a refusal naming
    // the issue and the status.
    if (success != nullptr && *success == true) return {};
    return std::unexpected(
        linear_refusal(400, fmt::format("Linear didn't move {} to {}.", ref->key, target.label)));
  }

  std::expected<std::string, StepError> item_from_input(const Json& settings, const Json& input) const override {
    std::optional<LinearIssueRef> ref;
    // The input's plain "link" is used only when the "task" setting is empty and the input carries
    // no Linear task of its own, and then only if the link names a workspace. Anything else goes
    // to linear_issue_from_step.
    if (linear_setting(settings, "task").empty() && !find_task_in_input(input, "linear")) {
      if (auto linked = linear_issue_key(linear_text(input, "link")); linked && linked->workspace) ref = linked;
    }
    if (!ref) {
      auto found = linear_issue_from_step(settings, "task", input);
      if (!found) return std::unexpected(std::move(found.error()));
      ref = std::move(*found);
    }
    // Keeps the workspace by handing on a full link when there is one. fetch_item parses this text
    // again, and with the key alone it could no longer tell which workspace was meant.
    return ref->workspace ? linear_issue_link(*ref->workspace, ref->key) : ref->key;
  }

  // Needs no request, since fetch_item has already put the answer into `current`. An empty
  // optional means there is no objection to the move.
  TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost&, std::string_view, std::string_view,
                                                                const Json&, const StatusEntry& current,
                                                                const StatusEntry&) const override {
    if (is_elsewhere(current)) return std::optional<std::string>(kLinearOtherTeam);
    return std::optional<std::string>();
  }

  TargetAnswer<FetchedStatusItem> fetch_item(PipelineHost& host, std::string_view account, std::string_view item,
                                             const Json& settings) const override {
    auto ref = linear_issue_key(item);
    if (!ref) return std::unexpected(linear_refusal(400, kLinearNotAReference));
    auto data = linear_graphql(host, account, kIssueCheckQuery, Json{{"id", ref->key}});
    if (!data) return std::unexpected(std::move(data.error()));
    // Comes before the issue is looked at, because a key such as VAN-1 can exist in more than one
    // workspace and the answer may be about a different issue.
    if (auto same = linear_workspace_check(*ref, *data); !same) return std::unexpected(std::move(same.error()));
    std::optional<std::string> link;
    if (ref->workspace) link = linear_issue_link(*ref->workspace, ref->key);

    const Json* issue = find_member(*data, "issue");
    // A null issue, a trashed one and one without a text id all get the same 404. A missing
    // "trashed" counts as not trashed.
    if (issue == nullptr || !issue->is_object() || bool_member(*issue, "trashed") == true ||
        !(find_member(*issue, "id") && (*issue)["id"].is_string())) {
      return std::unexpected(linear_refusal(404, kLinearInTrash));
    }
    const Json* state = find_member(*issue, "state");
    const std::string state_id = state ? linear_text(*state, "id") : "";
    const Json* state_name = state ? find_member(*state, "name") : nullptr;
    // Falls back to the state's id when it has no name, so the user still sees something that
    // tells states apart.
    const std::string name = state_name && state_name->is_string() ? state_name->get<std::string>() : state_id;

    auto team = chosen_team(settings);
    if (!team) return std::unexpected(std::move(team.error()));
    const Json* issue_team = linear_at(*issue, {"team", "id"});
    // An issue whose team can't be read counts as elsewhere too. Returning here also skips the
    // search below, as another team's state wouldn't be in the chosen team's list.
    if (issue_team == nullptr || !issue_team->is_string() || issue_team->get_ref<const std::string&>() != *team) {
      return FetchedStatusItem{StatusEntry{true, kElsewhereRank, state_id, name}, std::move(link)};
    }
    auto statuses = container_check(host, account, settings);
    if (!statuses) return std::unexpected(std::move(statuses.error()));
    for (StatusEntry& status : *statuses) {
      // Returns the list's own entry, so the current status carries the same order and name as the
      // statuses offered.
      if (status.key == state_id) return FetchedStatusItem{std::move(status), std::move(link)};
    }
    // The issue is in the chosen team but its state isn't in the list: it is reported without an
    // order, under the name the issue gave.
    return FetchedStatusItem{StatusEntry{false, 0, state_id, name}, std::move(link)};
  }

  std::optional<std::string> item_link(std::string_view, const Json&, const Json&) const override {
    return std::nullopt;
  }
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the pointer but
// must not delete it.
const StatusTarget* linear_status_target() {
  static const LinearStatusTarget target;
  return &target;
}

// Reports both problems at once instead of stopping at the first. The team test has to match
// chosen_team, or a step could validate and then be refused when it runs.
std::vector<std::string> linear_set_status_validate(const Json& settings) {
  std::vector<std::string> problems;
  const std::string team = linear_setting(settings, "team");
  if (team.empty() || team == "*") problems.emplace_back("Choose a team");
  if (linear_setting(settings, "status").empty()) problems.emplace_back(kChooseTheStatus);
  return problems;
}

}  // namespace vantrel::nodes
