/*
 * Checks one feed and turns its unseen entries into trigger items. A check passes the pacing gate,
 * loads the cursor kept in the host's memory, fetches with the cursor's validators, compares entry
 * ids with those already seen and writes the cursor back. The first content read only fills the
 * cursor, so a new trigger stays quiet about entries that were there before it. Failed and
 * unchanged fetches set the next pace and leave the stored cursor as it was.
 */
#include "pipelines/web/feed_watch.hpp"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"

namespace vantrel {
namespace feed_watch {
namespace {

constexpr std::uint64_t kFeedDefaultMinutes = 30;
constexpr std::uint64_t kHourMs = 3'600'000;

// Hours and weekdays are taken in UTC. For now_ms 90'000'000, 25 hours after the epoch, the hour
// is 1 and the day is Friday, index 5 counting from Sunday as 0.
bool skipped_now(const ParsedFeed& feed, std::uint64_t now_ms) {
  const auto at = date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(now_ms));
  const auto day = date::floor<date::days>(at);
  const auto hour = static_cast<std::uint32_t>(date::floor<std::chrono::hours>(at - day).count());
  if (std::find(feed.skip_hours.begin(), feed.skip_hours.end(), hour) != feed.skip_hours.end()) return true;
  static constexpr const char* kDays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  const std::string_view today = kDays[date::weekday(day).c_encoding()];
  return std::any_of(feed.skip_days.begin(), feed.skip_days.end(),
                     [&](const std::string& name) { return ascii_lower(name) == today; });
}

class FeedTrigger final : public nodes::NodeTrigger {
 public:
  FeedTrigger(const Json& settings, const TriggerContext& context)
      : key_(feed_memory_key(context.key, settings)), settings_(settings), host_(context.host) {}

  std::expected<std::vector<Json>, nodes::StepError> check(std::uint64_t now) override {
    const GateVerdict gate = web_check_gate(pacing_, now);
    if (const auto* fail = std::get_if<GateFail>(&gate)) return std::unexpected(nodes::step_problem(fail->sentence));
    if (std::holds_alternative<GateNothing>(gate)) return std::vector<Json>{};
    // last_feed_ lives only in this object, so skip hours and days have no effect until it has
    // read the feed once.
    if (last_feed_ && skipped_now(*last_feed_, now)) {
      pacing_.next_due = now + kHourMs;
      return std::vector<Json>{};
    }
    const std::uint64_t interval = web_check_interval(settings_, kFeedDefaultMinutes);
    FeedCursor cursor;
    if (std::optional<std::string> stored = host_->memory_get(key_)) {
      // A cursor that can't be read counts as none: the next content becomes a new starting point
      // and reports nothing.
      cursor = read_feed_cursor(*stored).value_or(FeedCursor{});
    }
    FeedFetch fetched = fetch_feed(*host_, settings_, cursor.validators, now);
    if (auto* failure = std::get_if<WebFetchFailure>(&fetched)) {
      paced_after_failure(pacing_, now, interval, *failure, pacing_random());
      return std::unexpected(check_failure(*failure));
    }
    if (std::holds_alternative<NotModified>(fetched)) {
      paced_after_not_modified(pacing_, now, interval, pacing_random());
      return std::vector<Json>{};
    }
    FeedAnswer& answer = std::get<FeedAnswer>(fetched);
    std::uint64_t site_min = cache_max_age_ms(answer.headers);
    // The longer of cache age and ttl wins. The ULL factor makes the product 64 bits wide, so a
    // large 32-bit ttl can't overflow; 60 minutes give 3'600'000 ms.
    if (answer.feed.ttl_minutes) site_min = std::max<std::uint64_t>(site_min, *answer.feed.ttl_minutes * 60'000ULL);
    paced_after_content(pacing_, now, interval, site_min, pacing_random());

    std::vector<Json> items;
    // Read from the bottom up: with a newest-first feed the oldest new entry is reported first,
    // and the newest ids land at the end of `seen`.
    for (auto it = answer.feed.items.rbegin(); it != answer.feed.items.rend(); ++it) {
      if (std::find(cursor.seen.begin(), cursor.seen.end(), it->id) != cursor.seen.end()) continue;
      // Marked before the filter runs, so an entry that doesn't match now isn't reported later if
      // `contains` changes. This also catches an id repeated within one document.
      cursor.seen.push_back(it->id);
      if (cursor.started && feed_item_matches(settings_, *it)) items.push_back(feed_item_json(*it, answer.feed));
    }
    // Keeps the last ones, those nearest the feed's top: of 25 new items the first 5 go. Their ids
    // are already in `seen`, so the next check doesn't make up for them.
    if (items.size() > kFeedItemsPerCheck) items.erase(items.begin(), items.end() - kFeedItemsPerCheck);
    if (cursor.seen.size() > kFeedSeenIds) cursor.seen.erase(cursor.seen.begin(), cursor.seen.end() - kFeedSeenIds);
    cursor.started = true;
    cursor.validators = validators_from_headers(answer.headers);
    host_->memory_put(key_, write_feed_cursor(cursor));
    // Moved only here, since the loop above reads the feed's title and link from `answer`.
    last_feed_ = std::move(answer.feed);
    return items;
  }

  std::optional<std::uint64_t> wait_until() override { return pacing_.wait_until; }

 private:
  CheckPacing pacing_;
  std::string key_;
  Json settings_;
  std::shared_ptr<PipelineHost> host_;
  std::optional<ParsedFeed> last_feed_;  // for its skip hours and days
};

}  // namespace
}  // namespace feed_watch

// A body that parse_feed rejects comes back as a failure, like a request that failed, so check()
// treats both the same way.
FeedFetch fetch_feed(PipelineHost& host, const Json& settings, const Validators& validators, std::uint64_t now_ms) {
  WatchFetch fetched = watch_fetch(host, settings, validators, kFeedAccept, now_ms);
  if (auto* failure = std::get_if<WebFetchFailure>(&fetched)) return std::move(*failure);
  if (std::holds_alternative<NotModified>(fetched)) return NotModified{};
  WebResponse& answer = std::get<WebResponse>(fetched);
  auto feed = parse_feed(answer.body, answer.final_url);
  if (!feed) return watch_problem(std::move(feed.error()));
  return FeedAnswer{std::move(*feed), std::move(answer.headers)};
}

std::string write_feed_cursor(const FeedCursor& cursor) {
  OrderedJson out;
  out["started"] = true;
  out["seen"] = cursor.seen;
  out["validators"] = kept_validators(cursor.validators);
  return write_json(out);
}

// A null member keeps its default. A member of the wrong type, or a single seen id that isn't a
// string, rejects the whole text rather than giving half a cursor.
std::optional<FeedCursor> read_feed_cursor(std::string_view text) {
  auto members = read_kept_members(text, {"started", "seen", "validators"});
  if (!members) return std::nullopt;
  const auto& [started, seen, validators] = *members;
  FeedCursor out;
  if (!started.is_null()) {
    if (!started.is_boolean()) return std::nullopt;
    out.started = started.get<bool>();
  }
  if (!seen.is_null()) {
    if (!seen.is_array()) return std::nullopt;
    for (const Json& id : seen) {
      if (!id.is_string()) return std::nullopt;
      out.seen.push_back(id.get<std::string>());
    }
  }
  if (!validators.is_null()) {
    if (!validators.is_object() && !validators.is_array()) return std::nullopt;
    out.validators = read_validators(validators);
  }
  return out;
}

// A blank `contains` matches every item. Title and summary are searched separately, so a phrase
// can't match across the two.
bool feed_item_matches(const Json& settings, const FeedItem& item) {
  const std::string wanted = unicode_lower(trim_unicode_space(text_setting(settings, "contains")));
  if (wanted.empty()) return true;
  return unicode_lower(item.title).find(wanted) != std::string::npos ||
         unicode_lower(item.summary).find(wanted) != std::string::npos;
}

Json feed_item_json(const FeedItem& item, const ParsedFeed& feed) {
  return Json{
      {"id", item.id},
      {"title", item.title},
      {"link", item.link},
      {"summary", item.summary},
      {"author", item.author},
      {"published", item.published ? Json(*item.published) : Json(nullptr)},
      {"categories", item.categories},
      {"feedTitle", feed.title},
      {"feedLink", feed.link},
  };
}

// The url is hashed into the key, so a changed url starts without a cursor and its first read
// reports nothing. step_key keeps apart two steps that watch the same feed.
std::string feed_memory_key(std::string_view step_key, const Json& settings) {
  return fmt::format("feed/{}/{}", step_key, text_hash(text_setting(settings, "url")));
}

std::unique_ptr<nodes::NodeTrigger> feed_trigger_new(const Json& settings, const TriggerContext& context) {
  using namespace feed_watch;
  return std::make_unique<FeedTrigger>(settings, context);
}

}  // namespace vantrel
