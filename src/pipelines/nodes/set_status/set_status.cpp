/*
 * Moves one item of a task service to a chosen status, reaching the service through a
 * StatusTarget. The run settles account, item and status from the settings and input, checks them
 * against live data, asks for approval, then reads and checks the item again before moving it. An
 * item left where it is gives a normal output with a reason, while service failures and missing
 * settings become step errors. Templates instantiated once per service id and once per noun supply
 * the operations that the lookups at the end hand out.
 */
#include "pipelines/nodes/set_status/set_status.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/confirm.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"

namespace vantrel::nodes {
namespace {

// The trimmed text of a setting; empty when it is missing or not text.
std::string trimmed_text_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(trim_unicode_space(value->get_ref<const std::string&>()));
}

// The statuses a user marked as coming before the target.
std::vector<std::string> before_keys(const Json& settings) {
  const Json* before = find_member(settings, "before");
  if (before == nullptr) return {};
  // A lone string counts as a list of one and is trimmed, and a blank one gives an empty list.
  // Array entries are kept exactly as stored, because status_move_check compares them with the
  // current key byte for byte.
  if (before->is_string()) {
    std::string one = trimmed_text_setting(settings, "before");
    return one.empty() ? std::vector<std::string>() : std::vector<std::string>{std::move(one)};
  }
  std::vector<std::string> keys;
  if (!before->is_array()) return keys;
  for (const Json& entry : *before) {
    if (entry.is_string()) keys.push_back(entry.get<std::string>());
  }
  return keys;
}

StepOutput status_output_of(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

std::unexpected<StepError> status_service_failed(HttpError error) {
  return std::unexpected(http_error_to_step_error(std::move(error)));
}

// An entry's index here is also the template argument of its function, so position i in the
// operation tables belongs to name i. A service listed here also needs a StatusTarget from
// status_target, or its run ends with kNotAvailableYet.
constexpr std::array<std::string_view, 6> kStatusServices = {"jira", "linear", "trello", "todoist", "asana", "notion"};
constexpr std::array<std::string_view, 4> kStatusNouns = {"issue", "card", "task", "page"};

// A run operation has no parameter for the service, so the index S carries it. The target is
// looked up on each run rather than when the table is built, which lets a scripted test instance
// take effect.
template <std::size_t S>
std::expected<StepOutput, StepError> run_for_service(RunContext& context, const Json& settings, const Json& input) {
  const StatusTarget* target = status_target(kStatusServices[S]);
  if (target == nullptr) return std::unexpected(step_problem(kNotAvailableYet));
  return set_status_run(*target, context, settings, input);
}

template <std::size_t N>
std::optional<std::string> describe_for_noun(const std::vector<Node>& nodes, std::string_view node_id) {
  return describe_set_status(kStatusNouns[N], nodes, node_id);
}

// Expands an index sequence into one function pointer per index: 0, 1, 2 gives run_for_service<0>,
// run_for_service<1>, run_for_service<2>. status_describes does the same for the nouns.
template <std::size_t... S>
constexpr std::array<RunOperation, sizeof...(S)> status_runs(std::index_sequence<S...>) {
  return {&run_for_service<S>...};
}
template <std::size_t... N>
constexpr std::array<DescribeOperation, sizeof...(N)> status_describes(std::index_sequence<N...>) {
  return {&describe_for_noun<N>...};
}

}  // namespace

std::expected<StepOutput, StepError> set_status_run(const StatusTarget& target, RunContext& context,
                                                    const Json& settings, const Json& input) {
  const std::string noun = target.item_noun();
  if (!context.account || context.account->empty()) {
    return std::unexpected(step_problem(fmt::format("Choose an account in this step's settings, to move the {}.", noun)));
  }
  const std::string& account = *context.account;
  auto id = target.item_from_input(settings, input);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string key = trimmed_text_setting(settings, "status");
  if (key.empty()) return std::unexpected(step_problem(fmt::format("Choose the status to move the {} to.", noun)));
  // statusName is only for messages and the dry run; matching goes by the key in "status". Without
  // a name the key itself is shown.
  std::string shown = trimmed_text_setting(settings, "statusName");
  if (shown.empty()) shown = key;
  // A dry run ends before the host is used, so it still reports a missing account, item or status
  // but can't tell whether the status exists or the move would be allowed.
  if (context.dry_run) return status_output_of({{"dryRun", true}, {"wouldDo", {{"task", *id}, {"to", shown}}}});

  PipelineHost& host = *context.host;
  auto entries = target.container_check(host, account, settings);
  if (!entries) return status_service_failed(std::move(entries.error()));
  // The saved key may have left the service's list since it was chosen. The match supplies the
  // current label and rank; `wanted` points into `entries`, so that list must stay alive and
  // unchanged until the move is done.
  auto wanted = std::find_if(entries->begin(), entries->end(), [&](const StatusEntry& e) { return e.key == key; });
  if (wanted == entries->end()) {
    return std::unexpected(step_problem(
        fmt::format("\u201c{}\u201d isn't one of the statuses here any more. Choose the status again.", shown)));
  }
  auto item = target.fetch_item(host, account, *id, settings);
  if (!item) return status_service_failed(std::move(item.error()));
  // Checking before asking spares the user a question about a move that would be refused anyway.
  // The answer has three forms: a service failure, a reason to leave the item, or nullopt to go
  // ahead.
  auto verdict = status_move_check(target, host, account, *id, settings, item->status, *wanted);
  if (!verdict) return status_service_failed(std::move(verdict.error()));
  if (*verdict) return status_output_of(status_move_output(input, item->status.label, wanted->label, *verdict));

  std::optional<std::string> link = item->link ? item->link : target.item_link(*id, settings, input);
  std::shared_ptr<const ApprovalLink> link_for;
  // The link is captured by value, so the callback stays valid after this function has returned.
  // The callback ignores its argument and gives the same link each time.
  if (link) link_for = std::make_shared<const ApprovalLink>([link](const Json&) { return link; });
  ConfirmOutcome gate = confirm_or_practice(
      context, settings, true, fmt::format("Move {} from {} to {}?", *id, item->status.label, wanted->label),
      approval_detail_text(input, fmt::format("{} \u2192 {}", item->status.label, wanted->label)),
      Json{{"task", *id}, {"from", item->status.label}, {"to", wanted->label}}, std::move(link_for));
  // A Stop already holds the step's finished result, which is returned as it is. Any other outcome
  // goes on to the move.
  if (auto* stop = std::get_if<ConfirmOutcome::Stop>(&gate.value)) return std::move(stop->output);

  // The answer can come hours later: the item may have moved meanwhile.
  auto fresh = target.current_status(host, account, *id, settings);
  if (!fresh) return status_service_failed(std::move(fresh.error()));
  // Suppose the item had rank 1 and the target rank 2 when the question was asked, and someone has
  // since moved the item to rank 3. With onlyForward on, this second check returns a reason and
  // the item isn't pulled back.
  verdict = status_move_check(target, host, account, *id, settings, *fresh, *wanted);
  if (!verdict) return status_service_failed(std::move(verdict.error()));
  if (*verdict) return status_output_of(status_move_output(input, fresh->label, wanted->label, *verdict));
  auto moved = target.move_to(host, account, *id, settings, *wanted);
  if (!moved) return status_service_failed(std::move(moved.error()));
  // `from` is the label read after the approval, so the output reports the status the item really
  // left, even if the question named another.
  return status_output_of(status_move_output(input, fresh->label, wanted->label, std::nullopt));
}

// Tests run from cheap to costly: same key, then direction, then the target's own
// same_container_check, which has the final say if nothing earlier refused. An item that is
// elsewhere skips straight to that last call, because the keys and ranks of another place can't be
// compared with these.
TargetAnswer<std::optional<std::string>> status_move_check(const StatusTarget& target, PipelineHost& host,
                                                           std::string_view account, std::string_view item,
                                                           const Json& settings, const StatusEntry& current,
                                                           const StatusEntry& wanted) {
  const bool only_forward = bool_member(settings, "onlyForward").value_or(true);
  if (!is_elsewhere(current)) {
    if (current.key == wanted.key) return fmt::format("It's already {}.", wanted.label);
    // `decided` means the direction is settled in favour of moving. With onlyForward off it starts
    // true, so neither ranks nor the "before" list are consulted.
    bool decided = !only_forward;
    if (!decided && current.ranked) {
      if (wanted.ranked) {
        // Equal ranks also count as past: current 2 against wanted 2 stays even when the keys
        // differ. A no_status_yet item has rank -1, so it passes against a wanted rank of 0.
        if (current.rank >= wanted.rank) {
          return fmt::format("It's already {}, which is past {}, so Vantrel left it there.", current.label,
                             wanted.label);
        }
        decided = true;
      } else {
        // Ranks can't be compared with an unranked target. Only the value made by no_status_yet,
        // rank -1 with an empty key, passes without a mark from the user.
        decided = current.rank == -1 && current.key.empty();
      }
    }
    // The user's own marks are the last resort. If the current key is "review", a "before" list of
    // ["review"] lets the move go on, while an empty list leaves the item with a reason.
    if (!decided) {
      const auto before = before_keys(settings);
      if (std::find(before.begin(), before.end(), current.key) == before.end()) {
        return fmt::format(
            "Vantrel can't tell whether {0} comes before {1}, so it left it. Mark {0} as before {1} in this step's "
            "settings to allow the move.",
            current.label, wanted.label);
      }
    }
  }
  return target.same_container_check(host, account, item, settings, current, wanted);
}

Json status_move_output(const Json& input, std::string_view from, std::string_view to,
                        const std::optional<std::string>& why) {
  // Other members of an object input pass through, but an existing "status" is replaced. Input
  // that isn't an object is dropped, so the result is an object in either case.
  Json out = input.is_object() ? input : Json::object();
  Json status = {{"from", from}, {"to", to}, {"moved", !why.has_value()}};
  if (why) status["why"] = *why;
  out["status"] = std::move(status);
  return out;
}

std::string approval_detail_text(const Json& input, std::string text) {
  if (auto push = push_comment_text(input)) return std::move(*push);
  return text;
}

std::vector<std::string> validate_set_status(const Json& settings) {
  if (trimmed_text_setting(settings, "status").empty()) return {kChooseTheStatus};
  return {};
}

std::optional<std::string> describe_set_status(std::string_view noun, const std::vector<Node>& nodes,
                                               std::string_view node_id) {
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  const Json& config = node->config;
  const std::string which =
      trimmed_text_setting(config, "task").empty()
          ? fmt::format(
                "its {0} setting is empty, so it moves the {0} a routed push run names, else the {0} from the step "
                "before",
                noun)
          : fmt::format("it moves the {0} in its {0} setting", noun);
  const std::string forward =
      bool_member(config, "onlyForward") == false
          ? std::string("\u201cOnly move forward\u201d is off, so it can move back too")
          : fmt::format("{} already at the status, or past it, is left where it is and the run says why",
                        with_article(noun));
  return fmt::format("{}; {}; nothing else changes, never a due date; the status list is read from the connected "
                     "account",
                     which, forward);
}

RunOperation set_status_run_operation(std::string_view service) {
  static constexpr auto kRuns = status_runs(std::make_index_sequence<kStatusServices.size()>());
  for (std::size_t i = 0; i < kStatusServices.size(); ++i) {
    if (kStatusServices[i] == service) return kRuns[i];
  }
  return nullptr;
}

// Selected by noun rather than by service, so services that share a noun share one function. A
// noun outside kStatusNouns gives null.
DescribeOperation describe_set_status_operation(std::string_view noun) {
  static constexpr auto kDescribes = status_describes(std::make_index_sequence<kStatusNouns.size()>());
  for (std::size_t i = 0; i < kStatusNouns.size(); ++i) {
    if (kStatusNouns[i] == noun) return kDescribes[i];
  }
  return nullptr;
}

}  // namespace vantrel::nodes
