/*
 * Describes two website watchers, one for feed items and one for page text, and lists them beside
 * the HTTP request step. Each watcher's spec starts from a shared trigger base, then gains its
 * settings schema, its output fields and its own trigger, run and validate functions. Both run
 * functions work in two ways: input that isn't null is passed straight through, while null input
 * makes them fetch the address themselves and return one item or a step error. Settings are read
 * as trimmed text, and a blank address yields no poll interval as well as a validation message.
 * The functions here keep no state between calls.
 */
#include "pipelines/nodes/web/web_nodes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/web/http_request.hpp"
#include "pipelines/web/css.hpp"
#include "pipelines/web/feed_watch.hpp"
#include "pipelines/web/page.hpp"
#include "pipelines/web/polite.hpp"

namespace vantrel::nodes {
namespace {
namespace web_kinds {

constexpr char kWatchTermsNote[] = "Check that the site's terms allow automated checks.";
constexpr char kExamplePost[] = "https://blog.example.com/posts/release-notes-v2";
constexpr char kExampleBlog[] = "https://blog.example.com/";
constexpr char kExamplePricing[] = "https://www.example.com/pricing";
// Both examples stand for one moment, 11:30 in UTC and 14:30 in a zone three hours ahead, so
// change them together.
constexpr char kExampleMs[] = "1793100600000";
constexpr char kExampleWhen[] = "Tue 27 Oct, 14:30";

// Choices are minutes written as text. The two exact matches come first because the division below
// would turn "1440" into "24 hours" and "60" into "1 hours".
std::string check_every_label(const std::string& choice) {
  if (choice == "1440") return "1 day";
  if (choice == "60") return "1 hour";
  // Whole-number division drops a remainder, so choices above an hour need to be multiples of 60:
  // "360" gives "6 hours". Text that doesn't parse, is under 60 or holds a plus sign falls through
  // and keeps its own wording, as in "15 minutes".
  if (const auto minutes = parse_decimal_u64(choice); minutes && *minutes >= 60 && choice.find('+') == choice.npos) {
    return fmt::format("{} hours", *minutes / 60);
  }
  return choice + " minutes";
}

Json address_property(std::string title) {
  return Json{{"type", "string"},
              {"title", std::move(title)},
              {"maxLength", 2000},
              {"needed", true},
              {"description", kWatchTermsNote}};
}

// The second argument is the id of the time field this text is derived from, "published" for feeds
// and "checkedAt" for pages. Renaming either output field means changing the matching call too.
FieldDoc easy_when(std::string about, std::string from) {
  FieldDoc when{"when", std::move(about), kExampleWhen, FieldKind::text, true};
  when.derived_from = DerivedTime{DerivedTimeKind::easy, std::move(from), ""};
  return when;
}

// Sets what both watchers share. The schema, defaults, outputs and the trigger, run and validate
// functions are left to the caller, so a new watcher has to fill those in itself.
NodeSpec watcher_spec(std::string type_id, std::string name, std::string description, std::string icon) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), NodeKind::trigger);
  spec.description = std::move(description);
  spec.category = "websites";
  spec.icon = std::move(icon);
  spec.suggest_next = {"local.notify.desktop", "ai.summarize", "logic.if"};
  spec.poll_interval = web_poll_interval;
  spec.listens = false;
  return spec;
}

NodeSpec feed_spec() {
  NodeSpec spec = watcher_spec(
      "web.feed.new_item", "New item in a feed",
      "Starts the pipeline for each new item in an RSS, Atom or JSON feed. The first check only notes what's already "
      "there. Checks at most every 15 minutes, never sooner than the feed asks, and only where the site's robots.txt "
      "allows.",
      "feed");
  spec.summary = "{url}";
  spec.outputs = {{"out", "The item", PortType::any}};
  spec.keywords = {"rss", "atom", "feed", "news", "blog", "podcast", "website", "trigger"};
  Json properties = Json::object();
  properties["url"] = address_property("Feed address");
  properties["contains"] = Json{{"type", "string"},
                                {"title", "Title or summary contains"},
                                {"description", "Only items whose title or summary has this text, in any case. Empty "
                                                "for every item."},
                                {"maxLength", 200}};
  properties["every"] = web_check_every_setting({"15", "30", "60", "120", "360", "720", "1440"});
  // The braces around the single name make a JSON array, ["every"]; parentheses would make a plain
  // string. The address isn't listed as required here, and a blank one is reported by the validate
  // function instead.
  spec.config_schema = Json{{"type", "object"},
                            {"properties", std::move(properties)},
                            {"required", Json{"every"}},
                            {"order", Json{"url", "contains", "every"}}};
  // The default interval is text like the choices and has to be one of them; "30" is in the list
  // above.
  spec.default_config = Json{{"url", ""}, {"contains", ""}, {"every", "30"}};
  spec.output_fields = {
      {"id", "The item's ID in the feed", kExamplePost, FieldKind::text},
      {"title", "The item's title", "Release notes for v2", FieldKind::text},
      {"link", "Opens the item", kExamplePost, FieldKind::link},
      {"summary", "Its summary", "What's new in v2: …", FieldKind::longText, true},
      {"author", "Who wrote it", "Maria Lopez", FieldKind::text, true},
      {"published", "When it was published (ms since 1970)", kExampleMs, FieldKind::time, true},
      easy_when("When it was published, easy to read", "published"),
      {"categories", "Its categories or tags", "release, news", FieldKind::list, true},
      {"feedTitle", "The feed's title", "Example Blog", FieldKind::text},
      {"feedLink", "The feed's website", kExampleBlog, FieldKind::link, true},
  };
  spec.make_trigger = feed_trigger_new;
  spec.run = feed_node_run;
  spec.validate = feed_validate;
  return spec;
}

NodeSpec page_spec() {
  NodeSpec spec = watcher_spec(
      "web.page.changed", "Page changed",
      "Starts the pipeline when part of a web page changes: the text a CSS selector picks (such as #price or "
      ".headline), or the whole page. Reads the page as the server sends it (no JavaScript), at most every 15 "
      "minutes, and only where the site's robots.txt allows. The first check only notes the current text.",
      "eye");
  spec.summary = "{url} {selector}";
  spec.outputs = {{"out", "The change", PortType::any}};
  spec.keywords = {"page", "website", "change", "watch", "monitor", "price", "selector", "css", "trigger"};
  Json properties = Json::object();
  properties["url"] = address_property("Page address");
  properties["selector"] = Json{{"type", "string"},
                                {"title", "Part of the page"},
                                {"description", "A CSS selector such as #price or .headline. Empty watches the whole "
                                                "page's text."},
                                {"maxLength", 300}};
  properties["ignoreNumbers"] = Json{{"type", "boolean"}, {"title", "Ignore changes in numbers only"}};
  properties["every"] = web_check_every_setting({"15", "30", "60", "180", "720", "1440"});
  spec.config_schema = Json{{"type", "object"},
                            {"properties", std::move(properties)},
                            {"required", Json{"every"}},
                            {"order", Json{"url", "selector", "ignoreNumbers", "every"}}};
  // An empty selector is a valid default and means the whole page, whereas the empty address has
  // to be filled in before validation passes.
  spec.default_config = Json{{"url", ""}, {"selector", ""}, {"ignoreNumbers", false}, {"every", "60"}};
  spec.output_fields = {
      {"url", "The page watched", kExamplePricing, FieldKind::link},
      {"selector", "The part of the page watched", "#plans", FieldKind::text, true},
      {"text", "The page's text now", "Pro plan: $12 a month…", FieldKind::longText},
      {"previous", "The page's text before", "Pro plan: $10 a month…", FieldKind::longText},
      {"added", "Lines added", "Pro plan: $12 a month", FieldKind::list},
      {"removed", "Lines removed", "Pro plan: $10 a month", FieldKind::list},
      {"checkedAt", "When the change was seen (ms since 1970)", kExampleMs, FieldKind::time},
      easy_when("When the change was seen, easy to read", "checkedAt"),
  };
  spec.make_trigger = page_trigger_new;
  spec.run = page_node_run;
  spec.validate = page_validate;
  return spec;
}

StepOutput handed_on(Json value) { return StepOutput{StepOutput::Output{std::move(value)}}; }

}  // namespace web_kinds
}  // namespace

// Labels are built in the order of the choices, so the two arrays match by position: "180" in one
// sits where "3 hours" does in the other.
Json web_check_every_setting(const std::vector<std::string>& choices) {
  Json labels = Json::array();
  for (const std::string& choice : choices) labels.push_back(web_kinds::check_every_label(choice));
  return Json{{"type", "string"}, {"title", "Check every"}, {"enum", choices}, {"enumLabels", std::move(labels)}};
}

// An address of nothing but spaces counts as blank and gives no interval. Otherwise the figure is
// the same whatever "every" holds, so the user's chosen spacing isn't applied here.
std::optional<std::uint64_t> web_poll_interval(const Json& settings) {
  if (trim_unicode_space(text_setting(settings, "url")).empty()) return std::nullopt;
  return 60'000;
}

// Returns at most one message, since the blank test comes before parsing. With the label "Feed
// address", a blank setting gives "Feed address is required".
std::vector<std::string> web_address_problems(const Json& settings, std::string_view label) {
  const std::string url(trim_unicode_space(text_setting(settings, "url")));
  if (url.empty()) return {std::string(label) + " is required"};
  if (!parse_web_address(url)) return {std::string(label) + " isn't a web address"};
  return {};
}

std::vector<std::string> feed_validate(const Json& settings) { return web_address_problems(settings, "Feed address"); }

std::vector<std::string> page_validate(const Json& settings) {
  // Address problems don't stop the selector check, so a blank address and a bad selector are
  // reported together, address first.
  std::vector<std::string> problems = web_address_problems(settings, "Page address");
  const std::string selector(trim_unicode_space(text_setting(settings, "selector")));
  if (!selector.empty()) {
    if (auto parsed = parse_css_selector(selector); !parsed) problems.push_back(std::move(parsed.error()));
  }
  return problems;
}

std::expected<StepOutput, StepError> feed_node_run(RunContext& context, const Json& settings, const Json& input) {
  // Only JSON null leads to a fetch; an empty object still counts as input and is handed on
  // unchanged.
  if (!input.is_null()) return web_kinds::handed_on(input);
  FeedFetch fetched = fetch_feed(*context.host, settings, Validators{}, context.attempt_ms);
  if (const auto* failure = std::get_if<WebFetchFailure>(&fetched)) return std::unexpected(check_failure(*failure));
  if (std::holds_alternative<NotModified>(fetched)) return std::unexpected(step_problem(kFeedDidntChange));
  // Has to follow both checks above, because std::get throws if the result holds another
  // alternative. The reference points into the fetched result, which must outlive the loop.
  const ParsedFeed& feed = std::get<FeedAnswer>(fetched).feed;
  // The first match in the feed's own order wins and the rest are ignored. An empty feed ends in
  // the same error as one where nothing matches.
  for (const FeedItem& item : feed.items) {
    if (feed_item_matches(settings, item)) return web_kinds::handed_on(feed_item_json(item, feed));
  }
  return std::unexpected(step_problem(kFeedNoMatchingItems));
}

std::expected<StepOutput, StepError> page_node_run(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return web_kinds::handed_on(input);
  PageFetch fetched = fetch_page_text(*context.host, settings, Validators{}, context.attempt_ms);
  if (const auto* failure = std::get_if<WebFetchFailure>(&fetched)) return std::unexpected(check_failure(*failure));
  if (std::holds_alternative<NotModified>(fetched)) return std::unexpected(step_problem(kPageDidntChange));
  // The time given to the fetch is also given to the item, so both work from one clock reading.
  return web_kinds::handed_on(page_change_item(settings, "", std::get<PageText>(fetched).text, context.attempt_ms));
}

// The two watcher specs have internal linkage, so this list is how other source files reach them.
// Each call builds the specs afresh.
NodeSpecs web_node_specs() { return {web_request_spec(), web_kinds::feed_spec(), web_kinds::page_spec()}; }

}  // namespace vantrel::nodes
