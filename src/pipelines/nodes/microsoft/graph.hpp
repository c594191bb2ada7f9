// Microsoft Graph as every Graph-based step reaches it: ids put into
// addresses, delta and list queries read page by page, the failures that
// mean a delta must begin again, and Graph's date-time objects. Requests go
// through the host with the step's account; nothing here sees a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/kit/check_deadline.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kGraphBase[] = "https://graph.microsoft.com/v1.0";
inline constexpr char kGraphOrigin[] = "https://graph.microsoft.com";
inline constexpr char kMicrosoftTriggerNoAccount[] = "No Microsoft account is connected to this trigger.";
inline constexpr char kMicrosoftActionNoAccount[] =
    "Choose an account in this step's settings, or put it after a Microsoft trigger.";
inline constexpr char kGraphNoLink[] = "Microsoft Graph didn't say where to carry on.";

// One path segment: ASCII letters, digits and "-._~" kept, every other byte "%XX".
std::string graph_path_encode(std::string_view text);

// An id from input or an answer as one path segment; none for "", "." and
// "..", which would lead the request to another address.
std::optional<std::string> graph_id_segment(std::string_view id);

// Whether a link Graph handed back leads to Graph itself: the token goes
// wherever it points.
bool on_graph_origin(std::string_view link);
// The 502 failure of an answer that gives no link Vantrel may follow.
HttpError graph_no_link(Json page);

struct GraphPages {
  std::vector<Json> items;  // every page's "value", in order
  std::string link;         // the delta link, or the next link the page limit stopped at
  bool complete = false;    // link is the delta link
};

// Follows next links up to `page_limit` pages (at least 1) from `start`, and
// asks for no page past `deadline` when one is given. A link that leads off
// Graph's own origin is never asked for: the account's token would go with
// it; it ends the walk as a page without a link does.
std::expected<GraphPages, HttpError> graph_delta_pages(PipelineHost& host, std::string_view account,
                                                       std::string_view start, std::string_view prefer,
                                                       std::size_t page_limit, const CheckDeadline* deadline = nullptr);

// The stored delta link can't be used any more: begin a fresh delta.
bool is_graph_resync_error(const HttpError& error);

// A Graph {"dateTime", "timeZone"} object in UTC as ms since 1970.
std::optional<std::int64_t> graph_time_ms(const Json& value);

}  // namespace vantrel::nodes
