/*
 * Watches one web page and turns a change in its text into an item. A trigger made by
 * page_trigger_new asks its pacing state whether a fetch is due, loads the cursor kept in the
 * host's memory, fetches with that cursor's validators, reduces the HTML to plain text and
 * compares hashes. The new cursor then replaces the old one, so the next check compares against
 * this fetch. Pacing lives in the trigger object, the cursor in host memory. Each fetch outcome
 * must update the pacing before check returns, or the next check would fetch again at once.
 */
#include "pipelines/web/page.hpp"

#include <gumbo.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/web/css.hpp"
#include "pipelines/web/html.hpp"

namespace vantrel {
namespace page_watch {
namespace {

constexpr std::uint64_t kPageDefaultMinutes = 60;
constexpr std::size_t kMostLines = 20;

// The views point into `text`, which must outlive them. Empty text gives one empty line, and "a\n"
// gives "a" and an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Lines of `from` that `other` lacks, in order, at most 20.
Json lines_missing_from(const std::vector<std::string_view>& from, const std::vector<std::string_view>& other) {
  Json out = Json::array();
  for (std::string_view line : from) {
    if (out.size() == kMostLines) break;
    // This tests membership and is no positional diff: a line that only moved, or now appears
    // twice instead of once, isn't listed. A changed page can therefore give empty lists.
    if (std::find(other.begin(), other.end(), line) == other.end()) out.push_back(std::string(line));
  }
  return out;
}

// With ignoreNumbers on, each run of ASCII digits becomes one "#", so "12 left" and "7 left" both
// compare as "# left". Separators stay: "999" gives "#" but "1,000" gives "#,#", which still
// counts as a change.
std::string comparison_text(const std::string& text, const Json& settings) {
  std::string normal = normalize_page_text(text);
  auto flag = settings.is_object() ? settings.find("ignoreNumbers") : settings.end();
  // Only a JSON true turns this on; the text "true" or the number 1 does not. The is_object test
  // comes first so that `flag` is read only when it came from find.
  if (!settings.is_object() || flag == settings.end() || *flag != Json(true)) return normal;
  std::string out;
  out.reserve(normal.size());
  bool in_number = false;
  for (char c : normal) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) out.push_back(c);
    if (digit && !in_number) out.push_back('#');
    in_number = digit;
  }
  return out;
}

class PageTrigger final : public nodes::NodeTrigger {
 public:
  PageTrigger(const Json& settings, const TriggerContext& context)
      : key_(page_memory_key(context.key, settings)), settings_(settings), host_(context.host) {}

  std::expected<std::vector<Json>, nodes::StepError> check(std::uint64_t now) override {
    const GateVerdict gate = web_check_gate(pacing_, now);
    if (const auto* fail = std::get_if<GateFail>(&gate)) return std::unexpected(nodes::step_problem(fail->sentence));
    // Past this line the verdict is GateFetch. A check that isn't due yet gives an empty list,
    // which is no error, and leaves the host untouched.
    if (std::holds_alternative<GateNothing>(gate)) return std::vector<Json>{};
    const std::uint64_t interval = web_check_interval(settings_, kPageDefaultMinutes);
    std::optional<PageCursor> kept;
    // With no stored value, or one read_page_cursor rejects, `kept` stays empty: the fetch goes
    // out without validators and its text becomes the new baseline.
    if (std::optional<std::string> stored = host_->memory_get(key_)) kept = read_page_cursor(*stored);
    PageFetch fetched = fetch_page_text(*host_, settings_, kept ? kept->validators : Validators{}, now);
    if (auto* failure = std::get_if<WebFetchFailure>(&fetched)) {
      paced_after_failure(pacing_, now, interval, *failure, pacing_random());
      return std::unexpected(check_failure(*failure));
    }
    // A 304 carries no text to compare, so the stored cursor stays as it is, validators included.
    if (std::holds_alternative<NotModified>(fetched)) {
      paced_after_not_modified(pacing_, now, interval, pacing_random());
      return std::vector<Json>{};
    }
    PageText& page = std::get<PageText>(fetched);
    paced_after_content(pacing_, now, interval, cache_max_age_ms(page.headers), pacing_random());
    // The hash covers the whole text, while the cursor keeps only a shortened copy, so a change
    // beyond the kept part is still noticed.
    const std::string hash = text_hash(comparison_text(page.text, settings_));
    std::vector<Json> items;
    // A first look has nothing to compare with and gives no item. The item shows the page's own
    // text, so with ignoreNumbers on its line lists can still contain lines where only a number
    // differs.
    if (kept && kept->hash != hash) items.push_back(page_change_item(settings_, kept->text, page.text, now));
    // Written even when the hash is unchanged, since the answer may bring new validators for the
    // next request.
    host_->memory_put(key_, write_page_cursor(PageCursor{hash, nodes::truncate_with_ellipsis(page.text, kPageKeptChars),
                                                         validators_from_headers(page.headers)}));
    return items;
  }

  // Reports only a wait the site asked for; the ordinary next due time stays inside the pacing
  // state.
  std::optional<std::uint64_t> wait_until() override { return pacing_.wait_until; }

 private:
  CheckPacing pacing_;
  std::string key_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
};

}  // namespace
}  // namespace page_watch

std::string text_setting(const Json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nodes::StepError check_failure(const WebFetchFailure& failure) {
  return nodes::StepError{failure.wait_ms, failure.sentence, failure.retryable};
}

std::expected<std::string, WebFetchFailure> page_text(std::string_view html, std::string_view selector_text) {
  const std::string_view selector = trim_unicode_space(selector_text);
  std::optional<CssSelector> selector_parsed;
  if (!selector.empty()) {
    // The selector is checked before the HTML is parsed, so a bad selector is reported whatever
    // the page contains.
    auto parsed = parse_css_selector(selector);
    if (!parsed) return std::unexpected(watch_problem(parsed.error()));
    selector_parsed = std::move(*parsed);
  }
  const HtmlDocument document = HtmlDocument::parse(html);
  if (document.unreadable()) return std::unexpected(watch_problem(kPageHtmlUnreadable));
  if (selector_parsed) {
    const std::vector<const GumboNode*> found = selector_parsed->select(document.document());
    if (found.empty()) return std::unexpected(watch_problem(fmt::format(kNothingMatches, selector)));
    std::string text;
    const std::vector<std::string> pieces = collect_picked_texts(found);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) text.push_back('\n');
      // Pieces are normalised one by one and then joined, so a picked element without words leaves
      // an empty line and still counts as a match. comparison_text normalises again, which drops
      // such lines before hashing.
      text += normalize_page_text(pieces[i]);
    }
    return text;
  }
  std::string buffer;
  static const CssSelector body = *parse_css_selector("body");
  for (const GumboNode* element : body.select(document.document())) collect_element_text(element, buffer);
  std::string text = normalize_page_text(buffer);
  // Unlike a selector match without words, a body without words is a failure. Returning empty text
  // here would replace the kept text and report its lines as removed.
  if (text.empty()) return std::unexpected(watch_problem(fmt::format(kNothingMatches, "the page body")));
  return text;
}

WebFetchFailure watch_problem(std::string sentence) {
  return WebFetchFailure{std::move(sentence), std::nullopt, false};
}

WatchFetch watch_fetch(PipelineHost& host, const Json& settings, const Validators& validators,
                       std::string_view accept, std::uint64_t now_ms) {
  auto address = parse_web_address(text_setting(settings, "url"));
  if (!address) return watch_problem(address.error());
  WebRequest request = with_conditional_headers(watch_request(address->text), validators);
  request.headers.emplace_back("Accept", accept);
  WebFetchResult answer = host.web_fetch(std::move(request));
  if (!answer) return fetch_failure(answer.error());
  // Must come before the range test below, which would turn a 304 into a failure.
  if (answer->status == 304) return NotModified{};
  if (answer->status < 200 || answer->status > 299) return web_status_failure(*answer, now_ms);
  if (answer->final_url.empty()) answer->final_url = address->text;
  return std::move(*answer);
}

std::optional<std::array<Json, 3>> read_kept_members(std::string_view text, const std::array<const char*, 3>& names) {
  auto value = parse_json(text);
  if (!value || (!value->is_array() && !value->is_object())) return std::nullopt;
  // A shorter array is accepted and its missing tail stays null: two entries fill the first two
  // names. A longer one is refused, while unknown members of an object are ignored.
  if (value->is_array() && value->size() > names.size()) return std::nullopt;
  std::array<Json, 3> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (value->is_array() && i < value->size()) out[i] = (*value)[i];
    if (value->is_object()) {
      if (auto it = value->find(names[i]); it != value->end()) out[i] = *it;
    }
  }
  return out;
}

OrderedJson kept_validators(const Validators& validators) {
  return OrderedJson{{"etag", validators.etag}, {"lastModified", validators.last_modified}};
}

PageFetch fetch_page_text(PipelineHost& host, const Json& settings, const Validators& validators,
                          std::uint64_t now_ms) {
  WatchFetch fetched = watch_fetch(host, settings, validators, kPageAccept, now_ms);
  if (auto* failure = std::get_if<WebFetchFailure>(&fetched)) return std::move(*failure);
  if (std::holds_alternative<NotModified>(fetched)) return NotModified{};
  WebResponse& answer = std::get<WebResponse>(fetched);
  auto text = page_text(answer.body, text_setting(settings, "selector"));
  if (!text) return std::move(text.error());
  return PageText{std::move(*text), std::move(answer.headers)};
}

// The member names must stay those read_page_cursor asks for, or cursors already stored would read
// as null members.
std::string write_page_cursor(const PageCursor& cursor) {
  OrderedJson out;
  out["hash"] = cursor.hash;
  out["text"] = cursor.text;
  out["validators"] = kept_validators(cursor.validators);
  return write_json(out);
}

std::optional<PageCursor> read_page_cursor(std::string_view text) {
  auto members = read_kept_members(text, {"hash", "text", "validators"});
  if (!members) return std::nullopt;
  const auto& [hash, kept, validators] = *members;
  if ((!hash.is_null() && !hash.is_string()) || (!kept.is_null() && !kept.is_string()) ||
      (!validators.is_null() && !validators.is_object() && !validators.is_array())) {
    return std::nullopt;
  }
  PageCursor out;
  // A null hash leaves this empty, which equals no text_hash result, so the next fetched text
  // counts as a change.
  if (hash.is_string()) out.hash = hash.get<std::string>();
  if (kept.is_string()) out.text = kept.get<std::string>();
  if (!validators.is_null()) out.validators = read_validators(validators);
  return out;
}

std::string page_memory_key(std::string_view step_key, const Json& settings) {
  // Trimming keeps the key the same when only outer spaces change. The newline marks where the
  // address ends, so "a" with "bc" and "ab" with "c" give different keys. Editing either setting
  // moves to a new key and so to a new baseline.
  const std::string watched = std::string(trim_unicode_space(text_setting(settings, "url"))) + "\n" +
                              std::string(trim_unicode_space(text_setting(settings, "selector")));
  return fmt::format("page/{}/{}", step_key, text_hash(watched));
}

// The line lists are built from the full arguments, and only the two text members are shortened.
// The views in `before` and `now` stay valid because both arguments outlive the call.
Json page_change_item(const Json& settings, std::string_view previous, std::string_view text, std::uint64_t now_ms) {
  using namespace page_watch;
  const std::vector<std::string_view> before = split_lines(previous);
  const std::vector<std::string_view> now = split_lines(text);
  return Json{
      {"url", std::string(trim_unicode_space(text_setting(settings, "url")))},
      {"selector", std::string(trim_unicode_space(text_setting(settings, "selector")))},
      {"text", nodes::truncate_with_ellipsis(text, kPageItemChars)},
      {"previous", nodes::truncate_with_ellipsis(previous, kPageItemChars)},
      {"added", lines_missing_from(now, before)},
      {"removed", lines_missing_from(before, now)},
      {"checkedAt", now_ms},
  };
}

std::unique_ptr<nodes::NodeTrigger> page_trigger_new(const Json& settings, const TriggerContext& context) {
  using namespace page_watch;
  return std::make_unique<PageTrigger>(settings, context);
}

}  // namespace vantrel
