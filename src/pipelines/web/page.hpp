// The "page changed" trigger: a page, or the part a CSS selector picks, as
// plain text, compared with the text kept from the last fetch.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/web/polite.hpp"

namespace vantrel {

class PipelineHost;

inline constexpr char kNothingMatches[] =
    "Nothing on the page matches {}. Pages that build their content with JavaScript can't be watched this way.";
inline constexpr char kPageHtmlUnreadable[] =
    "The page's HTML is malformed in a way Vantrel's HTML reader can't follow, so its text can't be read.";
inline constexpr std::size_t kPageKeptChars = 20'000;
inline constexpr std::size_t kPageItemChars = 65'536;

struct NotModified {};

struct PageText {
  std::string text;
  WebHeaders headers;
};
using PageFetch = std::variant<PageText, NotModified, WebFetchFailure>;

// The text of an HTML page: the elements `selector` picks, one per line, or
// the whole body when it is empty (after trimming).
std::expected<std::string, WebFetchFailure> page_text(std::string_view html, std::string_view selector);

PageFetch fetch_page_text(PipelineHost& host, const Json& settings, const Validators& validators,
                          std::uint64_t now_ms);

struct PageCursor {
  std::string hash;
  std::string text;
  Validators validators;
};
std::string write_page_cursor(const PageCursor& cursor);
// None for anything that isn't a cursor (a repeated member included).
std::optional<PageCursor> read_page_cursor(std::string_view text);

// "page/<step key>/<hash of the address and selector>".
std::string page_memory_key(std::string_view step_key, const Json& settings);

Json page_change_item(const Json& settings, std::string_view previous, std::string_view text, std::uint64_t now_ms);

std::unique_ptr<nodes::NodeTrigger> page_trigger_new(const Json& settings, const TriggerContext& context);

// Shared with the feed watcher.
// A watcher's GET of the `url` setting: the 2xx answer, a 304, or the failure.
using WatchFetch = std::variant<WebResponse, NotModified, WebFetchFailure>;
WatchFetch watch_fetch(PipelineHost& host, const Json& settings, const Validators& validators,
                       std::string_view accept, std::uint64_t now_ms);
WebFetchFailure watch_problem(std::string sentence);
// A kept value written as an object with these three members, or as an array
// of them in this order; a missing member is null. None when it is neither.
std::optional<std::array<Json, 3>> read_kept_members(std::string_view text, const std::array<const char*, 3>& names);
OrderedJson kept_validators(const Validators& validators);
// A setting that is missing or not text reads empty.
std::string text_setting(const Json& settings, std::string_view key);
// A failed fetch as the check's failure.
nodes::StepError check_failure(const WebFetchFailure& failure);

}  // namespace vantrel
