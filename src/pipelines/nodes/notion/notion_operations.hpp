// The operations the Notion node kinds bind: the page actions with their
// "Name: value" lines, the new-item trigger and the page record it hands
// on, the status move and the follow-up source with its done watch.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"

namespace vantrel::nodes {

class StatusTarget;

// Page actions.
std::expected<StepOutput, StepError> notion_create_item(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> notion_append_text(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> notion_update_item(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> notion_comment(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> validate_create_item(const Json& settings);
std::vector<std::string> validate_append_text(const Json& settings);
std::vector<std::string> validate_update_item(const Json& settings);
std::vector<std::string> validate_comment(const Json& settings);
// Retries, ports, next step and scope every Notion action shares.
NodeSpec finish_notion_action_spec(NodeSpec spec, Json schema, Json defaults);
// The page setting (rendered), else the Notion item from the step before.
std::expected<std::string, StepError> notion_page_target(const Json& settings, const Json& input);
// The people of the page's People property: the one named, else the first by name.
std::expected<std::vector<TaskPerson>, HttpError> page_assignees(PipelineHost& host, std::string_view account,
                                                                 std::string_view page,
                                                                 const std::optional<std::string>& property);
StepError comment_error(HttpError error);

// "Name: value" lines.
struct PropertyLine {
  std::string name;
  std::string value;  // continuation lines joined with "\n"
  friend bool operator==(const PropertyLine&, const PropertyLine&) = default;
};
std::vector<PropertyLine> parse_property_lines(std::string_view text);
Json property_lines_json(const std::vector<PropertyLine>& lines);
// (name, type) of a "properties" object in key order.
using PropertyList = std::vector<std::pair<std::string, std::string>>;
PropertyList property_list(const Json& object);
// The values Notion is sent, by the database's own property names, or the
// sentence that says which line can't be used.
std::expected<Json, std::string> build_property_values(const std::vector<PropertyLine>& lines,
                                                       const PropertyList& properties);
// Runs of at most 2,000 characters.
Json rich_text_pieces(std::string_view text);
// One paragraph per "\n"-separated piece, every piece kept.
Json paragraph_blocks(std::string_view text);

// New-item trigger.
std::unique_ptr<NodeTrigger> make_new_item_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> new_item_sample(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> validate_new_item_trigger(const Json& settings);
// What a page becomes for the steps after: title, link, simple property values.
Json notion_page_record(const Json& page, std::string_view change);
bool page_has_person(const Json& page, std::string_view user_id);

// Status move.
const StatusTarget* notion_status_target();
std::vector<std::string> validate_notion_set_status(const Json& settings);
Json notion_status_before_setting();

// Follow-up.
const FollowupSource* notion_followup_source();
std::vector<std::string> notion_followup_validate(const Json& settings);
std::vector<std::string> notion_past_due_validate(const Json& settings);
std::vector<std::string> notion_done_validate(const Json& settings);

// What a follow-up operation reads from its settings and the data source.
struct NotionFollowupSettings {
  std::string data_source_id;
  std::string database_title;
  std::optional<NotionPropertyRef> date_property;
  std::optional<NotionPropertyRef> status_property;
  std::optional<NotionPropertyRef> people_property;
  std::set<std::string> done_options;
};
std::expected<NotionFollowupSettings, HttpError> read_notion_followup_settings(PipelineHost& host,
                                                                               std::string_view account,
                                                                               const Json& settings);
// User names fetched during one operation call.
using NotionNameCache = std::map<std::string, std::string>;
// The people of a People property value; names from the value, else fetched once.
std::expected<std::vector<TaskPerson>, HttpError> notion_people(PipelineHost& host, std::string_view account,
                                                                const Json& value, NotionNameCache& names);
std::expected<FollowupItem, HttpError> notion_page_item(PipelineHost& host, std::string_view account, const Json& page,
                                                        const NotionFollowupSettings& settings, NotionNameCache& names);
// Pages edited since `since` (two minutes of overlap), oldest first.
std::expected<std::vector<Json>, HttpError> notion_changed_pages(PipelineHost& host, std::string_view account,
                                                                 std::string_view data_source_id, std::int64_t since);
// The account's own Notion user id: a person's, or a bot's owner's.
std::expected<std::string, HttpError> notion_current_user(PipelineHost& host, std::string_view account);

}  // namespace vantrel::nodes
