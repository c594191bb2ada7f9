/*
 * Lists a Slack workspace's channels by following the cursors of conversations.list through the
 * host. Each page's channels are cut down to four fields and added to one list, and the cursor
 * found in the answer asks for the next page.
 */
#include "pipelines/nodes/slack/slack_channels.hpp"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {
namespace {
namespace slack_channels_detail {

// A missing member becomes null, so an entry has its "id" and "name" keys either way.
Json member_or_null(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

bool is_true(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-text cursor reads as empty, which ends the paging.
std::string next_cursor(const Json& answer) {
  const Json::json_pointer where("/response_metadata/next_cursor");
  if (!answer.is_object() || !answer.contains(where)) return {};
  const Json& cursor = answer.at(where);
  return cursor.is_string() ? cursor.get<std::string>() : std::string();
}

}  // namespace slack_channels_detail
}  // namespace

std::expected<std::vector<OrderedJson>, StepError> slack_channels(PipelineHost& host, std::string_view account_id) {
  using namespace slack_channels_detail;
  std::vector<OrderedJson> channels;
  std::set<std::string> cursors_seen;
  std::string cursor;
  for (std::size_t page = 0; page < kSlackChannelPages; ++page) {
    HttpRequest request;
    request.url = kSlackConversationsList;
    request.query = {{"types", "public_channel,private_channel"},
                     {"exclude_archived", "true"},
                     {"limit", std::to_string(kSlackChannelPageSize)}};
    // The first request has no cursor, since none has been given yet.
    if (!cursor.empty()) request.query.emplace_back("cursor", cursor);
    auto answer = request_json(host, account_id, std::move(request));
    // A failure on a later page drops the channels gathered so far: the caller gets the error, not
    // a partial list.
    if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
    if (const auto list = answer->find("channels"); list != answer->end() && list->is_array()) {
      for (const Json& channel : *list) {
        if (!channel.is_object()) continue;
        OrderedJson entry;
        entry["id"] = to_ordered_json(member_or_null(channel, "id"));
        entry["name"] = to_ordered_json(member_or_null(channel, "name"));
        entry["isMember"] = is_true(channel, "is_member");
        entry["isPrivate"] = is_true(channel, "is_private");
        channels.push_back(std::move(entry));
      }
    }
    cursor = next_cursor(*answer);
    // insert reports false for a cursor already followed. With cursors A, B, A the loop stops
    // after the third page instead of going round until the page limit.
    if (cursor.empty() || !cursors_seen.insert(cursor).second) break;
  }
  return channels;
}

}  // namespace vantrel::nodes
