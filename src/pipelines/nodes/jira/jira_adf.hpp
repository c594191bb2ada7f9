// Comment texts as Atlassian Document Format, the JSON tree Jira's REST API
// takes for comment bodies: lines stay lines, a blank line starts a new
// paragraph, bullet lines make a list, backticks mark code, web addresses
// become links, and the people to mention go first. Pure: nothing here
// talks to Jira, and nothing reads a document back into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/task_refs.hpp"

namespace vantrel::nodes {

// {"type": "doc", "version": 1, "content": [...]}; all-blank text has no blocks.
Json adf_from_text(std::string_view text);
// One paragraph of the lines, a hard break between each two; `lines` is not empty.
Json adf_paragraph(const std::vector<std::string>& lines);
// Moves the collected list items, if any, into a bullet list at the end of `blocks`.
void adf_flush_list(Json& blocks, Json& items);
// A text node; "marks" only when there are some.
Json adf_text(std::string text, std::optional<Json> marks = std::nullopt);
// A text node whose one mark links it to `address`.
Json adf_link_text(std::string label, std::string address);
// A mention and a space for each person, in front of the first paragraph
// (or in a new one when the document starts otherwise).
Json adf_prepend_mentions(Json document, const std::vector<TaskPerson>& people);
// An internal Service Management comment takes plain text: "@Name " for
// each named person, then the text.
std::string service_desk_comment_text(std::string_view text, const std::vector<TaskPerson>& people);

}  // namespace vantrel::nodes
