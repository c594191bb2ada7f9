/*
 * Carries out the page's pipeline commands, from listing, saving and switching on to export
 * previews and suggestions. A handler that changes a pipeline loads or builds a Workflow, writes
 * it through the store, announces the change and, where the schedule may be affected, reschedules.
 * Permission lines tie save and switch-on together: saving a pipeline that is on switches it off
 * when a new line turns up, and switching on is refused until new lines are accepted. Helpers
 * return their error as text, which the handlers pass on to the page.
 */
#include "pipelines/commands/pipeline_commands.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "background/fresh_snapshot.hpp"
#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "commands/dispatcher.hpp"
#include "connections/connections.hpp"
#include "history/history.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/commands/running_apps.hpp"
#include "pipelines/commands/step_test.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/exchange/export_command.hpp"
#include "pipelines/exchange/pipeline_file.hpp"
#include "pipelines/gallery/machine_targets.hpp"
#include "pipelines/gallery/suggestions.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/cursors.hpp"
#include "pipelines/store/email_lists.hpp"
#include "pipelines/store/workflow_rows.hpp"

namespace vantrel {
namespace {

using commands::Answer;
using commands::CommandInput;
using commands::state_param;

// The engine's clock comes first, so the times stored here agree with the engine's; the system
// clock stands in when none is set.
std::uint64_t pipeline_command_now_ms(Pipelines& pipelines) {
  return pipelines.engine.clock ? pipelines.engine.clock->now_ms() : system_clock().now_ms();
}

// The returned Access is the hold on the store, so keep it no longer than the database work needs.
// A store that was never set up gives an error text instead of a null dereference.
std::expected<PipelinesStore::Access, std::string> pipelines_store_access(Pipelines& pipelines) {
  if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
  return pipelines.store->access();
}

// Two kinds of failure are kept apart: the outer expected says the read failed, the inner optional
// says there is no such row, which becomes kPipelineGone. The access ends on return, so the caller
// works on a detached Workflow and the row may change before it is saved again.
std::expected<Workflow, std::string> stored_pipeline(Pipelines& pipelines, std::string_view id) {
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  auto read = get_workflow(access->db(), id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(std::string(kPipelineGone));
  return std::move(**read);
}

std::expected<void, std::string> save_pipeline_record(Pipelines& pipelines, const Workflow& workflow) {
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  return save_workflow(access->db(), workflow);
}

// One new line is enough to switch a pipeline off on save, or to hold back a switch-on.
bool has_new_permission_line(const std::vector<PermissionLine>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const PermissionLine& l) { return l.is_new; });
}

// After a change: the event, the feed labels and windows, then the scheduler.
void announce_and_reschedule_pipelines(CommandInput& input, Pipelines& pipelines) {
  announce_pipelines_changed(input.app(), pipelines, input.window());
  reschedule_pipelines(pipelines);
}

Answer pipelines_list_handler(CommandInput& input) {
  auto listed = list_pipelines_summary(input.app(), input.state<Pipelines>(0));
  if (!listed) return std::unexpected(listed.error());
  RawJson out{"["};
  for (const auto& summary : *listed) {
    // A length of 1 means only the opening bracket is there, so the first summary gets no comma;
    // with no pipelines the answer is "[]".
    if (out.text.size() > 1) out.text += ',';
    append_workflow_summary(out.text, summary);
  }
  out.text += ']';
  return out;
}

Answer pipelines_create_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  const std::uint64_t now = pipeline_command_now_ms(pipelines);
  Workflow workflow;
  workflow.id = new_id();
  workflow.name = tidy_pipeline_name(input.text(0));
  // One reading of the clock fills both times, so a pipeline that was never edited has equal
  // stamps.
  workflow.created_at = workflow.updated_at = now;
  if (auto saved = save_pipeline_record(pipelines, workflow); !saved) return std::unexpected(saved.error());
  announce_pipelines_changed(input.app(), pipelines, input.window());
  return reply_workflow_summary(load_workflow_summary(pipelines, std::move(workflow)));
}

// The copy and its place right below its source, in one transaction under
// one hold of the lock, so nothing can come between the name and the writes.
std::expected<Workflow, std::string> store_pipeline_copy(Pipelines& pipelines, std::string_view source_id) {
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  sql::Database& db = access->db();
  auto source = get_workflow(db, source_id);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(std::string(kPipelineGone));
  auto listed = list_workflows(db);
  if (!listed) return std::unexpected(listed.error());
  // Both vectors come from the same listing: the names keep the copy's name unique, the ids give
  // the order that is written back.
  std::vector<std::string> names, order;
  for (const auto& w : *listed) {
    names.push_back(w.name);
    order.push_back(w.id);
  }
  // Only the steps and edges are taken over. The enabled flag is not copied, and accepted
  // permissions are stored under the pipeline's id, so the source's acceptances don't carry over
  // to the new id.
  Workflow copy;
  copy.id = new_id();
  copy.name = copy_name((*source)->name, names);
  copy.nodes = (*source)->nodes;
  copy.edges = (*source)->edges;
  copy.created_at = copy.updated_at = pipeline_command_now_ms(pipelines);
  // With the order A, B, C and source A, the result is A, copy, B, C. If the source is not in the
  // listing, the copy goes last.
  auto at = std::find(order.begin(), order.end(), (*source)->id);
  order.insert(at == order.end() ? order.end() : at + 1, copy.id);
  // The new row and the new order belong together: a failure in either write returns before commit
  // is called.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto saved = save_workflow(db, copy); !saved) return std::unexpected(saved.error());
  if (auto ordered = replace_workflow_order(db, order); !ordered) return std::unexpected(ordered.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return copy;
}

Answer pipelines_duplicate_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  auto copy = store_pipeline_copy(pipelines, input.text(0));
  if (!copy) return std::unexpected(copy.error());
  announce_pipelines_changed(input.app(), pipelines, input.window());
  return reply_workflow_summary(load_workflow_summary(pipelines, std::move(*copy)));
}

Answer pipelines_save_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  auto& ai = input.state<ai::Ai>(1);
  // The graph the page sent is prepared before anything is read or written, so a graph that is
  // turned down leaves the stored pipeline untouched.
  auto prepared = prepare_workflow_graph(catalogue_of(pipelines), *input.record<Workflow>(0));
  if (!prepared) return std::unexpected(prepared.error());
  auto stored = stored_pipeline(pipelines, prepared->id);
  if (!stored) return std::unexpected(stored.error());
  // These fields come from the stored row, not from the page. Otherwise a save could switch a
  // pipeline on without the checks in pipelines_set_enabled_handler, or change when it was
  // created.
  prepared->enabled = stored->enabled;
  prepared->created_at = stored->created_at;
  prepared->updated_at = pipeline_command_now_ms(pipelines);
  bool switched_off = false;
  // The lines are worked out for the edited graph, not the stored one. If a pipeline that is on
  // gains a step with a new permission line, the edit is still saved, but with enabled false, and
  // the summary tells the page why. If the lines can't be worked out, nothing is saved.
  if (stored->enabled) {
    auto lines = permission_lines_for(pipelines, *prepared, ai);
    if (!lines) return std::unexpected(lines.error());
    if (has_new_permission_line(*lines)) {
      prepared->enabled = false;
      switched_off = true;
    }
  }
  if (auto saved = save_pipeline_record(pipelines, *prepared); !saved) return std::unexpected(saved.error());
  announce_pipelines_changed(input.app(), pipelines, input.window());
  // A pipeline that was off and stays off does not concern the scheduler. One that was just
  // switched off does, as it was on until this save.
  if (prepared->enabled || switched_off) reschedule_pipelines(pipelines);
  WorkflowSummary summary = load_workflow_summary(pipelines, std::move(*prepared));
  summary.switched_off_for_review = switched_off;
  return reply_workflow_summary(summary);
}

// Stores the union of what was accepted before and every current line's keys.
std::expected<void, std::string> accept_permission_lines(Pipelines& pipelines, std::string_view id,
                                              const std::vector<PermissionLine>& lines) {
  if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
  // Starting from the stored keys keeps those whose step has since been removed from the pipeline.
  auto keys = accepted_keys_for(*pipelines.store, id);
  if (!keys) return std::unexpected(keys.error());
  for (auto& key : all_permission_keys(lines)) keys->push_back(std::move(key));
  // std::unique drops only neighbouring equals, so the sort has to come first. Stored keys b, a
  // and current keys a, c end up as a, b, c.
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  return store_accepted_keys(*pipelines.store, id, *keys, pipeline_command_now_ms(pipelines));
}

// The timer-polled triggers that start afresh when switched on.
std::vector<std::string> triggers_that_forget(const nodes::NodeCatalogue& catalogue, const Workflow& workflow) {
  std::vector<std::string> ids;
  for (const auto& node : workflow.nodes) {
    const nodes::NodeSpec* kind = catalogue.find(node.type_id);
    // A step whose type the catalogue doesn't know gives a null kind and is passed over.
    if (kind && kind->checks_service && forgets_memory_on_switch_on(node.type_id)) ids.push_back(node.id);
  }
  return ids;
}

}  // namespace

// Clears the stored memory of the triggers picked by triggers_that_forget, for this pipeline only.
// With no such trigger it succeeds without touching the store. Call it when a pipeline goes from
// off to on, before the scheduler is told, so that the first check doesn't start from old memory.
std::expected<void, std::string> forget_on_switch_on(Pipelines& pipelines, const Workflow& workflow) {
  const auto steps = triggers_that_forget(catalogue_of(pipelines), workflow);
  if (steps.empty()) return {};
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  if (auto cleared = clear_trigger_memory(access->db(), workflow.id, steps); !cleared) {
    return std::unexpected(cleared.error());
  }
  return {};
}

namespace {

Answer pipelines_set_enabled_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  auto& ai = input.state<ai::Ai>(1);
  const bool enabled = input.boolean(1);
  auto workflow = stored_pipeline(pipelines, input.text(0));
  if (!workflow) return std::unexpected(workflow.error());
  // Read before the flag is overwritten below. Switching on a pipeline that is already on must not
  // clear its trigger memory or ask for another check.
  const bool was_enabled = workflow->enabled;
  // Switching off skips all of these checks, so a pipeline with problems or unaccepted permissions
  // can still be stopped.
  if (enabled) {
    const auto problems = switch_on_problems(pipelines, *workflow);
    if (!problems.empty()) return std::unexpected(join_problems(problems));
    auto lines = permission_lines_for(pipelines, *workflow, ai);
    if (!lines) return std::unexpected(lines.error());
    if (has_new_permission_line(*lines)) {
      // The third argument says that the user accepted the lines; when it is left out, that counts
      // as no.
      if (!input.optional_boolean(2).value_or(false)) return std::unexpected(std::string(kReviewPermissionsFirst));
      // The acceptance is stored before the flag, so if it can't be stored the pipeline is not
      // switched on.
      if (auto accepted = accept_permission_lines(pipelines, workflow->id, *lines); !accepted) {
        return std::unexpected(accepted.error());
      }
    }
  }
  workflow->enabled = enabled;
  workflow->updated_at = pipeline_command_now_ms(pipelines);
  if (auto saved = save_pipeline_record(pipelines, *workflow); !saved) return std::unexpected(saved.error());
  const bool switched_on = enabled && !was_enabled;
  if (switched_on) {
    if (auto forgot = forget_on_switch_on(pipelines, *workflow); !forgot) return std::unexpected(forgot.error());
  }
  announce_and_reschedule_pipelines(input, pipelines);
  // Sent only when the pipeline goes from off to on, and after the reschedule, with the id read
  // before the workflow is moved into the summary.
  if (switched_on) send_to_scheduler(pipelines, SchedulerMessage{SchedulerMessage::CheckPipeline{workflow->id}});
  return reply_workflow_summary(load_workflow_summary(pipelines, std::move(*workflow)));
}

Answer pipelines_delete_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  const std::string id = input.text(0);
  {
    // The block ends the access before the announcement and the approvals below.
    auto access = pipelines_store_access(pipelines);
    if (!access) return std::unexpected(access.error());
    if (auto deleted = delete_workflow(access->db(), id); !deleted) return std::unexpected(deleted.error());
  }
  announce_and_reschedule_pipelines(input, pipelines);
  if (pipelines.approvals) {
    // Approvals still waiting for this pipeline are withdrawn once its row is gone; those of other
    // pipelines stay.
    for (const auto& waiting : pipelines.approvals->list_waiting_approvals()) {
      if (waiting.workflow_id == id) pipelines.approvals->withdraw_approval(waiting.id);
    }
  }
  return Json();
}

Answer pipelines_reorder_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  {
    auto access = pipelines_store_access(pipelines);
    if (!access) return std::unexpected(access.error());
    // The ids arrive in the order wanted. Only the order changes here, so the change is announced
    // without a reschedule.
    if (auto ordered = rewrite_workflow_order(access->db(), input.texts(0)); !ordered) {
      return std::unexpected(ordered.error());
    }
  }
  announce_pipelines_changed(input.app(), pipelines, input.window());
  return Json();
}

Answer pipelines_permissions_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  auto workflow = stored_pipeline(pipelines, input.text(0));
  if (!workflow) return std::unexpected(workflow.error());
  auto lines = permission_lines_for(pipelines, *workflow, input.state<ai::Ai>(1));
  if (!lines) return std::unexpected(lines.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& line : *lines) out.push_back(permission_line_json(line));
  return raw_json(out);
}

Answer pipelines_export_preview_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
  // A preview only: the answer holds the file's content, the values that were kept with the step
  // each belongs to, and what was cleared.
  auto exported = export_pipeline_of(pipelines, input.text(0));
  if (!exported) return std::unexpected(exported.error());
  OrderedJson out = OrderedJson::object();
  out["file"] = pipeline_file_json(exported->file);
  OrderedJson kept = OrderedJson::array();
  for (const auto& k : exported->kept) {
    OrderedJson item = OrderedJson::object();
    item["node"] = k.node;
    item["step"] = k.step;
    item["key"] = k.key;
    item["title"] = k.title;
    item["value"] = k.value;
    kept.push_back(std::move(item));
  }
  out["kept"] = std::move(kept);
  out["cleared"] = exported->cleared;
  return raw_json(out);
}

Answer pipelines_set_suggestions_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  const bool on = input.boolean(0);
  const std::uint64_t now = pipeline_command_now_ms(pipelines);
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  // The setting is stored as an "off" mark: switching on passes no value, switching off stores
  // "1". suggestions_enabled reads the same key, so suggestions are on until someone turns them
  // off.
  const auto value = on ? std::nullopt : std::optional<std::string>("1");
  if (auto put = put_cursor(access->db(), kSuggestionsOffKey, value, now); !put) return std::unexpected(put.error());
  return Json(on);
}

// The access ends on return, so callers go through the list without holding the store.
std::expected<std::vector<Workflow>, std::string> stored_pipelines(Pipelines& pipelines) {
  auto access = pipelines_store_access(pipelines);
  if (!access) return std::unexpected(access.error());
  return list_workflows(access->db());
}

Answer pipelines_from_machine_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  const auto& target = *input.record<MachineTarget>(0);
  const nodes::NodeCatalogue& catalogue = catalogue_of(pipelines);
  Workflow workflow =
      finish_template(catalogue, machine_pipeline(catalogue, target), pipeline_command_now_ms(pipelines));
  // The name holds the app's, as the page sent it.
  workflow.name = tidy_pipeline_name(workflow.name);
  if (auto saved = save_pipeline_record(pipelines, workflow); !saved) return std::unexpected(saved.error());
  announce_pipelines_changed(input.app(), pipelines, input.window());
  return reply_workflow_summary(load_workflow_summary(pipelines, std::move(workflow)));
}

// Builds the step for a machine target and hands it back; unlike pipelines_from_machine_handler,
// it stores nothing and announces nothing.
Answer pipelines_machine_trigger_handler(CommandInput& input) {
  MachineSteps steps = machine_target_steps(*input.record<MachineTarget>(0));
  OrderedJson out = OrderedJson::object();
  out["typeId"] = std::move(steps.type_id);
  out["config"] = to_ordered_json(steps.settings);
  out["name"] = std::move(steps.name);
  return raw_json(out);
}

Answer pipelines_watched_apps_handler(CommandInput& input) {
  auto listed = stored_pipelines(input.state<Pipelines>(0));
  if (!listed) return std::unexpected(listed.error());
  OrderedJson out = OrderedJson::array();
  for (auto& watched : watched_apps(*listed)) {
    OrderedJson entry = OrderedJson::object();
    entry["app"] = std::move(watched.app);
    entry["pipelineId"] = std::move(watched.pipeline_id);
    entry["pipelineName"] = std::move(watched.pipeline_name);
    out.push_back(std::move(entry));
  }
  return raw_json(out);
}

Answer pipelines_running_apps_handler(CommandInput& input) {
  auto snapshot = fresh_snapshot(&input.state<Background>(0), &input.state<collectors::LatestSnapshot>(1),
                                 system_clock());
  Json names = Json::array();
  // Without a snapshot the page gets an empty array, not an error.
  if (snapshot) {
    for (auto& name : running_app_names(*snapshot)) names.push_back(std::move(name));
  }
  return names;
}

// A poisoned lock, a label that was never seen and a label with no new country all give nullopt.
// The country only feeds a suggestion, so none of these is worth failing the command for.
std::optional<std::string> newest_country(connections::Connections& state, std::string_view label) {
  auto seen = state.seen.lock();
  if (seen.poisoned()) return std::nullopt;
  auto it = seen->find(std::string(label));
  if (it == seen->end()) return std::nullopt;
  return it->second.latest_new_country;
}

Answer pipelines_suggestions_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  OrderedJson out = OrderedJson::object();
  // The page gets the same two keys whether suggestions are on or off. Checking first saves
  // reading history and connections for an answer that won't use them.
  if (!suggestions_enabled(pipelines)) {
    out["on"] = false;
    out["list"] = OrderedJson::array();
    return raw_json(out);
  }
  // The trimmed label is used for the busy count, the country and the suggestions, so all three
  // speak of the same thing.
  const std::string label(trim_unicode_space(input.text(0)));
  const std::uint64_t now = pipeline_command_now_ms(pipelines);
  const std::uint32_t busy = busy_count(busy_count_cache(), &input.state<history::History>(1), label, now);
  const auto country = newest_country(input.state<connections::Connections>(2), label);
  auto listed = stored_pipelines(pipelines);
  if (!listed) return std::unexpected(listed.error());
  out["on"] = true;
  out["list"] = machine_suggestions(*listed, label, busy, country);
  return raw_json(out);
}

}  // namespace

// Finds the first free name by counting up. For "Report" with "Report" and "Report copy" taken, n
// = 1 gives "Report copy", which is taken, and n = 2 gives "Report copy 2". The list of taken
// names is finite, so the loop comes to an end.
std::string copy_name(std::string_view source_name, const std::vector<std::string>& taken) {
  // Cutting is done on whole code points, so a long name is never split inside a UTF-8 sequence.
  const std::u32string base = utf8_scalars(trim_unicode_space(single_line(source_name)));
  const std::set<std::string, std::less<>> names(taken.begin(), taken.end());
  for (std::uint64_t n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string(" copy") : fmt::format(" copy {}", n);
    // The suffix is plain ASCII, so its byte length is its character count: " copy" takes 5 off
    // the limit and " copy 2" takes 7. The name is shortened, never the suffix, since the number
    // is what makes it unique.
    const std::size_t room = kMaxPipelineNameChars - suffix.size();
    std::string candidate = scalars_utf8(std::u32string_view(base).substr(0, room)) + suffix;
    if (!names.contains(candidate)) return candidate;
  }
}

// Accepted keys that can't be read are an error, because new lines could not then be told from old
// ones. Accounts and e-mail lists only add labels, so if they can't be read the lookups give
// nullopt and the lines are still made.
std::expected<std::vector<PermissionLine>, std::string> permission_lines_for(Pipelines& pipelines,
                                                                             const Workflow& workflow, ai::Ai& ai) {
  if (!pipelines.store) return std::unexpected(std::string(kPipelinesUnavailable) + kNoDatabase);
  auto accepted = accepted_keys_for(*pipelines.store, workflow.id);
  if (!accepted) return std::unexpected(accepted.error());
  std::vector<Account> accounts;
  if (auto listed = list_accounts(*pipelines.store, builtin_oauth_client)) accounts = std::move(*listed);
  std::vector<EmailList> lists;
  // The access lasts only for this if statement; the lists are moved out of it for the lookups
  // below.
  if (auto access = pipelines.store->access()) {
    if (auto read = list_email_lists(access->db())) lists = std::move(*read);
  }
  PermissionContext context;
  // Both lookups refer to local vectors, so the context must not be used after this function
  // returns.
  context.account_label = [&accounts](std::string_view id) -> std::optional<std::string> {
    for (const auto& a : accounts) {
      if (a.id == id) return a.email.empty() ? a.display_name : a.email;
    }
    return std::nullopt;
  };
  context.email_list_summary = [&lists](std::string_view id) -> std::optional<EmailListSummary> {
    for (const auto& l : lists) {
      if (l.id == id) return EmailListSummary{l.name, l.addresses.size()};
    }
    return std::nullopt;
  };
  // The chosen provider; the model it keeps is looked up once cloud models are listed.
  context.cloud_provider = ai::cloud_provider_name(ai::ai_settings(ai).cloud_provider.value_or(ai::CloudProvider::anthropic));
  return pipeline_permissions(workflow, context, *accepted);
}

// Suggestions are off only when a value was read under the key, whatever its text. A store that
// can't be opened or read counts as on.
bool suggestions_enabled(Pipelines& pipelines) {
  auto access = pipelines_store_access(pipelines);
  if (!access) return true;
  auto off = get_cursor(access->db(), kSuggestionsOffKey);
  return !off || !*off;
}

namespace {

// "asking" while the keyring is asked for the run-history key, "noKey" once
// the store runs without it, else null.
Answer pipelines_keyring_handler(CommandInput& input) {
  auto& pipelines = input.state<Pipelines>(0);
  // Without a store there is nothing to wait for, so the answer is null.
  switch (pipelines.store ? pipelines.store->keyring_wait() : KeyringWait::none) {
    case KeyringWait::asking: return Json("asking");
    case KeyringWait::no_key: return Json("noKey");
    case KeyringWait::none: break;
  }
  return Json();
}

}  // namespace

void bind_pipeline_commands(commands::CommandRegistry& registry) {
  const auto pipelines = state_param<Pipelines>("state");
  const auto ai_state = state_param<ai::Ai>("ai");
  // Answered while the store still opens: that is what it tells.
  auto opening = pipelines;
  // Only this copy is changed; the other commands are bound with the untouched parameter.
  opening.when_opened = nullptr;
  registry.bind("pipelines_keyring", {{opening}, pipelines_keyring_handler});
  registry.bind("pipelines_list", {{pipelines}, pipelines_list_handler});
  registry.bind("pipelines_create", {{pipelines}, pipelines_create_handler});
  registry.bind("pipelines_duplicate", {{pipelines}, pipelines_duplicate_handler});
  // The order of the state parameters sets the index the handler passes to state<>: pipelines is 0
  // and ai is 1. Change one and the other must follow.
  registry.bind("pipelines_save", {{pipelines, ai_state}, pipelines_save_handler});
  registry.bind("pipelines_set_enabled", {{pipelines, ai_state}, pipelines_set_enabled_handler});
  registry.bind("pipelines_delete", {{pipelines}, pipelines_delete_handler});
  registry.bind("pipelines_reorder", {{pipelines}, pipelines_reorder_handler});
  registry.bind("pipelines_permissions", {{pipelines, ai_state}, pipelines_permissions_handler});
  registry.bind("pipelines_export_preview", {{pipelines}, pipelines_export_preview_handler});
  registry.bind("pipelines_set_suggestions", {{pipelines}, pipelines_set_suggestions_handler});
  registry.bind("pipelines_suggestions_on", {{pipelines}, [](CommandInput& input) -> Answer {
                  return Json(suggestions_enabled(input.state<Pipelines>(0)));
                }});
  // This reader makes the MachineTarget that the from_machine and machine_trigger handlers take as
  // their first argument.
  registry.read_record<MachineTarget>("MachineTarget", read_machine_target);
  registry.bind("pipelines_from_machine", {{pipelines}, pipelines_from_machine_handler});
  registry.bind("pipelines_machine_trigger", {{}, pipelines_machine_trigger_handler});
  registry.bind("pipelines_watched_apps", {{pipelines}, pipelines_watched_apps_handler});
  registry.bind("pipelines_running_apps",
                {{state_param<Background>("background"), state_param<collectors::LatestSnapshot>("latest")},
                 pipelines_running_apps_handler});
  registry.bind("pipelines_suggestions",
                {{pipelines, state_param<history::History>("history"),
                  state_param<connections::Connections>("connections")},
                 pipelines_suggestions_handler});
}

}  // namespace vantrel
