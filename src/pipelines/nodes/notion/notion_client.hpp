// How every Notion step reaches Notion: page and database ids read from
// links, the data source behind a database, a data source's properties and
// the options of a Status or Select property, a page's value of a property,
// and a data source queried page by page. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // HttpError holds Json members

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

// The two web hosts of Notion pages: the one its links use, and the same
// name without its first label.
inline constexpr char kNotionWebHost[] = "www.notion.so";
inline constexpr char kNotionBareWebHost[] = "notion.so";

inline constexpr char kNotionNoPageHere[] =
    "There's no Notion page here. Paste its address in the settings, or connect this after a Notion step.";
inline constexpr char kNotionPasteDatabase[] = "Paste the database's address (Share \u2192 Copy link) or its id.";
inline constexpr char kNotionNoDataSource[] = "That database has no data source Vantrel can use.";
inline constexpr char kNotionDatabaseNotFound[] =
    "Notion can't find that database, or your token can't open it (is it in the token's workspace? An "
    "integration's secret also needs \u2022\u2022\u2022 \u2192 Connections).";
inline constexpr char kNotionChooseStatusStep[] = "Choose the status property in this step's settings.";
inline constexpr char kNotionBadDatabase[] = "Database isn't a Notion address or id";
inline constexpr char kNotionNoAccountStep[] =
    "Choose a Notion account in this step's settings, or put it after a Notion trigger.";
// An id in one of Notion's answers that isn't a Notion id.
inline constexpr char kNotionOddId[] = "Notion answered with an id Vantrel can't read.";

// Notion's API base as the accounts' provider catalogue gives it: https://…/v1.
const std::string& notion_api_base();

// A failure Notion code finds itself: no wait, no body.
HttpError notion_refusal(std::uint16_t status, std::string message);

// The page or database id of a link or a bare id, dashed 8-4-4-4-12, letter
// case as written; none when the text holds no id.
std::optional<std::string> notion_id(std::string_view text);

// {base}/{collection}/{id}[/{tail}] with the id in its dashed form; none when
// the id isn't a Notion id.
std::optional<std::string> notion_url(std::string_view collection, std::string_view id, std::string_view tail = {});
// GET of an address that notion_url made.
std::expected<Json, HttpError> notion_get(PipelineHost& host, std::string_view account, std::string url);

// The first candidate that is a Notion web link of this page.
std::optional<std::string> notion_link_for_page(std::string_view id, const std::vector<std::string>& candidates);
// The page a step acts on: its setting, else a Notion page from the step before.
std::expected<std::string, StepError> notion_page_from_step(const Json& settings, std::string_view key,
                                                            const Json& input);

// The id of a database's first data source; a data source id is taken as it is.
std::expected<std::string, HttpError> notion_data_source(PipelineHost& host, std::string_view account,
                                                         std::string_view database);

struct NotionPropertyRef {
  std::string id;    // the property's id; its name when it has none
  std::string name;  // its key in "properties"
  std::string type;  // empty when not text
  friend bool operator==(const NotionPropertyRef&, const NotionPropertyRef&) = default;
};
NotionPropertyRef notion_property_ref(std::string_view name, const Json& property);

struct NotionStatusProperty {
  std::string data_source_id;
  NotionPropertyRef property;  // a Status or Select property
  std::vector<StatusEntry> options;
};
std::expected<NotionStatusProperty, HttpError> notion_status_property(PipelineHost& host, std::string_view account,
                                                                      const Json& settings);
// Status options by group (To-do, In progress, Complete) and place in it;
// Select options and options in no group unranked.
std::vector<StatusEntry> notion_option_entries(std::string_view type, const Json* groups, const Json* options);

// The page's value of the property, by id, else by name; null when none.
Json page_property_value(const NotionPropertyRef& ref, const Json& page);
// The property a setting names (id or name, any type); none for blank or "*".
std::expected<std::optional<NotionPropertyRef>, HttpError> notion_setting_property(const Json& settings,
                                                                                   const Json& data_source,
                                                                                   std::string_view key,
                                                                                   std::string_view kind);
// Steps `position` (entries passed so far) through a data source's
// "properties" in key order to the next Status property.
std::optional<NotionPropertyRef> next_status_property(const Json& properties, std::size_t& position);
// The name of the option of `config` ("status" or "select" object) whose id, else name, is `text`.
std::optional<std::string> notion_option_name(const Json& config, std::string_view text);
// The first property of `type` in key order of the object's "properties".
std::optional<NotionPropertyRef> first_property_of_type(const Json& object, std::string_view type);

inline constexpr std::size_t kNotionNoLimit = std::numeric_limits<std::size_t>::max();
struct NotionQueryResult {
  std::vector<Json> results;
  bool complete = false;  // Notion said there was nothing more
};
// POST …/data_sources/{id}/query, 100 a page, marked as only reading. Stops
// once more than `limit` results came or after `cap` requests.
std::expected<NotionQueryResult, HttpError> notion_query_data_source(std::string_view data_source_id,
                                                                     PipelineHost& host, std::string_view account,
                                                                     const std::optional<Json>& filter,
                                                                     const std::optional<Json>& sorts,
                                                                     std::size_t limit, std::size_t cap);

// The text of a member, or "" for anything else.
std::string notion_text(const Json& object, std::string_view key);
// The trimmed text of a setting; "" when missing or not text.
std::string notion_setting(const Json& settings, std::string_view key);
// The "plain_text" of each element of a rich text array, joined.
std::string notion_plain_text(const Json* pieces);

}  // namespace vantrel::nodes
