/*
 * Walks Microsoft Graph's paged answers and reads its errors and times. graph_delta_pages gathers
 * items until a delta link ends the walk or a limit stops it, and tests each link with
 * on_graph_origin before asking for or returning it. A caller stores the returned link to carry on
 * later; is_graph_resync_error tells when a failure means that link is spent.
 */
#include "pipelines/nodes/microsoft/graph.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Kept in lower case because the code is lowered before the search; an entry with a capital would
// never match.
constexpr std::array<std::string_view, 5> kGraphResyncCodes = {
    "resyncrequired", "syncstateinvalid", "syncstatenotfound", "resyncchangesapplydifferences",
    "resyncchangesuploaddifferences",
};

// The pointer leads into `object`, so it must not be used once that is moved or gone.
const std::string* graph_text_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string graph_path_encode(std::string_view text) { return percent_encode(text); }

// encode_path_segment serves only as the test; the text returned comes from graph_path_encode.
std::optional<std::string> graph_id_segment(std::string_view id) {
  if (!encode_path_segment(id)) return std::nullopt;
  return graph_path_encode(id);
}

bool on_graph_origin(std::string_view link) {
  auto url = Url::parse(link);
  return url && url->origin() == kGraphOrigin;
}

HttpError graph_no_link(Json page) {
  HttpError error;
  error.message = kGraphNoLink;
  error.body = std::move(page);
  error.status = 502;
  return error;
}

std::expected<GraphPages, HttpError> graph_delta_pages(PipelineHost& host, std::string_view account,
                                                       std::string_view start, std::string_view prefer,
                                                       std::size_t page_limit, const CheckDeadline* deadline) {
  GraphPages pages;
  std::string link(start);
  if (!on_graph_origin(link)) return std::unexpected(graph_no_link(Json()));
  for (std::size_t count = 0;;) {
    HttpRequest request;
    request.url = link;
    if (!prefer.empty()) request = with_header(std::move(request), "Prefer", prefer);
    auto page = request_json(host, account, std::move(request));
    if (!page) return std::unexpected(std::move(page.error()));
    if (const Json* value = find_member(*page, "value"); value != nullptr && value->is_array()) {
      for (const auto& item : *value) pages.items.push_back(item);
    }
    // Looked for before the page limit is, so a walk that finishes on its last allowed page still
    // counts as complete.
    if (const std::string* delta = graph_text_member(*page, "@odata.deltaLink")) {
      if (!on_graph_origin(*delta)) return std::unexpected(graph_no_link(std::move(*page)));
      pages.link = *delta;
      pages.complete = true;
      return pages;
    }
    const std::string* next = graph_text_member(*page, "@odata.nextLink");
    if (next == nullptr || !on_graph_origin(*next)) return std::unexpected(graph_no_link(std::move(*page)));
    // With page_limit 2, the first page makes count 1 and goes on; the second makes it 2 and
    // stops, keeping the next link with complete still false.
    if (++count >= page_limit || (deadline != nullptr && deadline->passed())) {
      pages.link = *next;
      return pages;
    }
    link = *next;
  }
}

bool is_graph_resync_error(const HttpError& error) {
  const Json* inner = find_member(error.body, "error");
  const std::string* code = inner != nullptr ? graph_text_member(*inner, "code") : nullptr;
  // Without a code only the status can tell, and 410 alone is enough.
  if (code == nullptr || code->empty()) return error.status == 410;
  if (error.status == 410) return true;
  const std::string lowered = ascii_lower(*code);
  return std::ranges::find(kGraphResyncCodes, std::string_view(lowered)) != kGraphResyncCodes.end();
}

std::optional<std::int64_t> graph_time_ms(const Json& value) {
  const std::string* at = graph_text_member(value, "dateTime");
  if (at == nullptr) return std::nullopt;
  // A missing timeZone is taken as UTC; any other zone gives nothing rather than a wrong time.
  if (const std::string* zone = graph_text_member(value, "timeZone"); zone != nullptr && ascii_lower(*zone) != "utc") {
    return std::nullopt;
  }
  // Trailing Zs are dropped and one is added, so "09:00:00" and "09:00:00Z" read alike.
  std::string_view text = *at;
  while (text.ends_with('Z')) text.remove_suffix(1);
  return parse_timestamp_ms(std::string(text) + "Z");
}

}  // namespace vantrel::nodes
