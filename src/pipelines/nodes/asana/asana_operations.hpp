// The operations the Asana node kinds bind: the event triggers, the
// assigned and due-soon triggers, the task actions with their task fields,
// the comment and the attachment, the status move and the follow-up source.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace date {
class time_zone;
}

namespace vantrel::nodes {

class StatusTarget;
class FollowupSource;

// Event triggers: a task added to a project, completed, commented on.
enum class AsanaEventKind : std::uint8_t { new_task = 0, completed = 1, comment = 2 };
std::unique_ptr<NodeTrigger> make_asana_event_trigger(AsanaEventKind kind, const Json& settings,
                                                      const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_asana_new_task_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_asana_completed_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_asana_comment_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> asana_new_task_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> asana_completed_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> asana_comment_trigger_run(RunContext& context, const Json& settings,
                                                               const Json& input);
std::vector<std::string> asana_event_validate(const Json& settings);

// The tasks assigned to the account's own user: newly assigned, or coming due.
enum class AsanaDueKind : std::uint8_t { assigned = 0, due_soon = 1 };
std::unique_ptr<NodeTrigger> make_asana_due_trigger(AsanaDueKind kind, const Json& settings,
                                                    const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_asana_assigned_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_asana_due_soon_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> asana_assigned_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> asana_due_soon_run(RunContext& context, const Json& settings, const Json& input);

// The four task fields of create, update and subtask as a step gives them.
struct AsanaFieldValues {
  std::string name;
  std::string notes;
  std::string due;
  std::string assignee;
  friend bool operator==(const AsanaFieldValues&, const AsanaFieldValues&) = default;
};
AsanaFieldValues asana_field_values_from_settings(const Json& settings, const Json& input);
Json asana_field_values_json(const AsanaFieldValues& values);
AsanaFieldValues asana_field_values_from_json(const Json& value);
// {"due_on"} or {"due_at"} (empty for no due); a wall time is read in `zone`.
std::expected<Json, StepError> asana_due_fields(std::string_view due, const date::time_zone* zone);
// "me", a user gid or an e-mail address; none for nobody.
std::expected<std::optional<std::string>, StepError> asana_assignee_value(std::string_view assignee);
std::expected<Json, StepError> asana_new_task_body(const AsanaFieldValues& values, const date::time_zone* zone);
struct AsanaTaskChanges {
  Json changes = Json::object();
  std::optional<std::string> comment;
};
std::expected<AsanaTaskChanges, StepError> asana_task_changes(const AsanaFieldValues& values,
                                                              const date::time_zone* zone, bool replace);

// Task actions.
std::expected<StepOutput, StepError> asana_create_task_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::vector<std::string> asana_create_task_validate(const Json& settings);
std::expected<StepOutput, StepError> asana_add_subtask_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> asana_update_task_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> asana_complete_task_run(RunContext& context, const Json& settings,
                                                             const Json& input);
std::expected<StepOutput, StepError> asana_move_to_section_run(RunContext& context, const Json& settings,
                                                               const Json& input);

// Comment.
inline constexpr char kAsanaNoOneMentioned[] = "No one is assigned, so no one was mentioned.";
std::expected<StepOutput, StepError> asana_add_comment_run(RunContext& context, const Json& settings,
                                                           const Json& input);
// &, <, > and the double quotation mark as entities; nothing else.
std::string html_escape_text(std::string_view text);

// Attachment.
inline constexpr std::uint64_t kAsanaAttachmentLimit = 104'857'600;
std::expected<StepOutput, StepError> asana_attach_file_run(RunContext& context, const Json& settings,
                                                           const Json& input);
// "parent", then "file" under the cleaned name, as application/octet-stream.
MultipartBody asana_attachment_body(std::string_view gid, std::string_view file_name, std::string bytes);
// The name without control characters, quotation marks or backslashes; "file" when nothing is left.
std::string asana_clean_file_name(std::string_view name);

// Status move.
const StatusTarget* asana_status_target();
std::vector<std::string> asana_set_status_validate(const Json& settings);
Json asana_status_before_setting();

// Follow-up.
const FollowupSource* asana_followup_source();
std::vector<std::string> asana_followup_validate(const Json& settings);

}  // namespace vantrel::nodes
