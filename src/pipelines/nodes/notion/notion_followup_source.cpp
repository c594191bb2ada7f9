// The Notion side of the follow-up triggers. A task is a page of the chosen
// database; whether it is done comes from its status property and the
// options that mean done. The done trigger keeps a watch of the open pages
// in its memory, since Notion keeps no record of when a page was finished.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/followup/followup_check.hpp"
#include "pipelines/nodes/followup/followup_kinds.hpp"
#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"

namespace vantrel::nodes {
namespace {

// notion_open_pages can hand back one page more than this, and that extra page is how its callers
// learn the limit was passed. The number is also written out in kNotionTooManyOpen, so change both
// together.
constexpr std::size_t kNotionOpenLimit = 150;
// With more done options than this, notion_open_pages sends no filter and leaves the sorting out
// to its own check of each page.
constexpr std::size_t kNotionFilterLimit = 100;
constexpr std::size_t kNotionChangedRequests = 10;
// At the page size of 100 that last_comment asks for, 100 requests cover the 10,000 comments named
// in kNotionTooManyComments.
constexpr std::size_t kNotionCommentRequests = 100;
// Counts the entries of the stored watch, open and done together. Passing it isn't an error:
// changed_since then rebuilds the open part from a fresh query.
constexpr std::size_t kNotionWatchLimit = 300;
// Two minutes. notion_changed_pages looks back this far before the last check, and changed_since
// uses the same cutoff to prune its watch and to judge unknown pages. The two must stay equal, or
// a page could be fetched again after its entry was dropped too early.
constexpr std::int64_t kNotionOverlapMs = 120'000;

constexpr char kNotionChooseStatusTrigger[] = "Choose the status property in this trigger's settings.";
constexpr char kNotionChooseDoneOption[] = "Choose the option that means done, in this trigger's settings.";
constexpr char kNotionTooManyOpen[] =
    "This database has more than 150 open tasks. Pick a smaller project, list or sprint.";
constexpr char kNotionTooManyChanged[] =
    "More than 1,000 pages of this database changed since the last check. Check more often, or pick a smaller "
    "database.";
constexpr char kNotionTooManyComments[] = "This page has more than 10,000 comments. Vantrel can't find the newest one.";
constexpr char kNotionCantReadComments[] =
    "This Notion connection can't read comments. In Notion, open the integration's Capabilities and turn on Read "
    "comments.";
constexpr char kNotionWhoAmI[] = "Notion didn't say which user this account is.";
constexpr char kNotionNotAPage[] = "That isn't a Notion page link or ID.";

bool notion_is_gone(const Json& page) {
  return bool_member(page, "in_trash") == true || bool_member(page, "archived") == true;
}

// A missing or unreadable time becomes 0, the start of 1970, so such a page looks very old to
// comparisons. In changed_since, that puts an unknown page with no readable creation time before
// the window.
std::int64_t notion_page_time(const Json& page, std::string_view key) {
  const std::string text = notion_text(page, key);
  return parse_timestamp_ms(text).value_or(0);
}

std::string notion_page_title(const Json& page) {
  auto title = first_property_of_type(page, "title");
  if (!title) return {};
  // Indexing a const Json needs the key to exist. That holds here because title->name was just
  // found among this page's properties.
  const Json* pieces = find_member(page["properties"][title->name], "title");
  return notion_plain_text(pieces);
}

// The config object of a property of the data source: properties[name][type].
const Json* notion_property_config(const Json& data_source, const NotionPropertyRef& ref) {
  // Null comes back as soon as one step of the path is missing, so callers have to test for it
  // before they read options or groups.
  const Json* properties = find_member(data_source, "properties");
  const Json* property = properties != nullptr ? find_member(*properties, ref.name) : nullptr;
  return property != nullptr ? find_member(*property, ref.type) : nullptr;
}

// Turns the option ids of the group called Complete, in any letter case, into option names,
// because pages are compared by name. With options a1 "Done" and b2 "Doing", and a Complete group
// listing a1, the result is {"Done"}. Missing or malformed parts give an empty set, not an error.
std::set<std::string> notion_complete_group_options(const Json* config) {
  std::set<std::string> names;
  if (config == nullptr) return names;
  const Json* groups = find_member(*config, "groups");
  const Json* options = find_member(*config, "options");
  if (groups == nullptr || !groups->is_array() || options == nullptr || !options->is_array()) return names;
  for (const Json& group : *groups) {
    if (ascii_lower(notion_text(group, "name")) != "complete") continue;
    const Json* ids = find_member(group, "option_ids");
    if (ids == nullptr || !ids->is_array()) continue;
    for (const Json& id : *ids) {
      if (!id.is_string()) continue;
      const std::string& wanted = id.get_ref<const std::string&>();
      for (const Json& option : *options) {
        // An entry of option_ids may match an option by id or by name. The first match ends the
        // search for that entry, whether or not the option has a usable name.
        if (notion_text(option, "id") != wanted && notion_text(option, "name") != wanted) continue;
        if (const Json* name = find_member(option, "name"); name != nullptr && name->is_string()) {
          names.insert(name->get<std::string>());
        }
        break;
      }
    }
  }
  return names;
}

// The value sits under a key named after the property's type, so the same lookup serves every type
// whose value is an object with a name. No property or no selection gives an empty string.
std::string notion_status_name(const Json& page, const NotionFollowupSettings& settings) {
  if (!settings.status_property) return {};
  const Json value = page_property_value(*settings.status_property, page);
  const Json* selected = find_member(value, settings.status_property->type);
  return selected != nullptr ? notion_text(*selected, "name") : std::string();
}

// Without a status property or done options nothing counts as done here, so open_items then treats
// every page that isn't in the trash or archived as open.
bool notion_is_done_option(const Json& page, const NotionFollowupSettings& settings) {
  if (!settings.status_property || settings.done_options.empty()) return false;
  return settings.done_options.contains(notion_status_name(page, settings));
}

// Gives one of three results: no due date, a whole day, or an exact moment. A missing property, an
// empty value and unreadable text all end as no due date, so a bad date doesn't fail the whole
// check.
FollowupDue notion_page_due(const Json& page, const NotionFollowupSettings& settings, const date::time_zone* zone) {
  if (!settings.date_property) return {};
  const Json value = page_property_value(*settings.date_property, page);
  const Json* date = find_member(value, "date");
  if (date == nullptr) return {};
  // A range is due at its end.
  const Json* end = find_member(*date, "end");
  const Json* start = find_member(*date, "start");
  const Json* chosen = end != nullptr && end->is_string()       ? end
                       : start != nullptr && start->is_string() ? start
                                                                : nullptr;
  if (chosen == nullptr) return {};
  const std::string trimmed(trim_unicode_space(chosen->get_ref<const std::string&>()));
  const auto parsed = parse_date_time(trimmed);
  if (!parsed) return {};
  // A date without a time stays a calendar day, cut to its first ten characters such as
  // 2031-05-09. Making it a moment would tie it to midnight in some time zone.
  if (std::holds_alternative<DateTimeText::Date>(parsed->value)) return DueDay{trimmed.substr(0, 10)};
  if (const auto* local = std::get_if<DateTimeText::Local>(&parsed->value)) {
    // Text with a time but no offset is read in the host's time zone. The clock time is first
    // counted as if it were UTC, then the zone's offset is taken off: 09:30 is 34,200,000 ms into
    // the day, and an offset of 120 minutes removes 7,200,000, leaving 27,000,000, which is 07:30
    // UTC.
    const std::int64_t as_utc = days_from_civil(local->year, local->month, local->day) * kFollowupDayMs +
                                (std::int64_t{local->hour} * 3600 + local->minute * 60 + local->second) * 1000;
    return DueMoment{as_utc - std::int64_t{local_time_parts(as_utc, zone).offset_minutes} * 60'000};
  }
  // What remains is text that carries its own offset, so the zone plays no part.
  if (auto moment = parse_timestamp_ms(trimmed)) return DueMoment{*moment};
  return {};
}

// The three done-trigger methods call this right after reading the settings, before they query any
// pages. Without it, notion_is_done_option would answer false for every page and the trigger would
// stay silent without saying why. open_items doesn't need it, since it works without a status.
std::expected<void, HttpError> notion_needs_done_options(const NotionFollowupSettings& settings) {
  if (!settings.status_property) return std::unexpected(notion_refusal(400, kNotionChooseStatusTrigger));
  if (settings.done_options.empty()) return std::unexpected(notion_refusal(400, kNotionChooseDoneOption));
  return {};
}

// The open pages, in Notion's order, stopping after the 151st.
std::expected<std::vector<Json>, HttpError> notion_open_pages(PipelineHost& host, std::string_view account,
                                                              const NotionFollowupSettings& settings) {
  std::optional<Json> filter;
  const std::size_t done = settings.done_options.size();
  // With no done options there is nothing to exclude, and with more than 100 the filter is left
  // out. Both cases fall through to an unfiltered query, and the loop below still gives the right
  // pages.
  if (settings.status_property && done >= 1 && done <= kNotionFilterLimit) {
    Json conditions = Json::array();
    for (const std::string& name : settings.done_options) {
      // The conditions are joined with "and", so a page must differ from all the done names. For
      // Done and Cancelled, a page passes only when its status is neither.
      conditions.push_back(
          {{"property", settings.status_property->id}, {settings.status_property->type, {{"does_not_equal", name}}}});
    }
    filter = Json{{"and", std::move(conditions)}};
  }
  auto queried = notion_query_data_source(settings.data_source_id, host, account, filter, std::nullopt,
                                          kNotionOpenLimit, kNotionNoLimit);
  if (!queried) return std::unexpected(std::move(queried.error()));
  std::vector<Json> kept;
  for (Json& page : queried->results) {
    // This repeats the filter's test on purpose: the filter may have been left out above, and it
    // says nothing about pages in the trash or archived.
    if (notion_is_gone(page) || notion_is_done_option(page, settings)) continue;
    kept.push_back(std::move(page));
    // At exactly 150 pages the loop goes on, and the 151st ends it. Callers must therefore test
    // for a size above the limit, not equal to it.
    if (kept.size() > kNotionOpenLimit) break;
  }
  return kept;
}

// Identifies what a stored watch was made for. The done options come from a sorted set, so the
// same names always compare equal whatever order they were added in. They are held by name, so
// renaming an option, or adding one to the Complete group, changes the fingerprint and makes
// changed_since start again.
Json notion_watch_fingerprint(const NotionFollowupSettings& settings) {
  return {{"dataSource", settings.data_source_id},
          {"status", settings.status_property ? Json(settings.status_property->id) : Json(nullptr)},
          {"done", Json(std::vector<std::string>(settings.done_options.begin(), settings.done_options.end()))}};
}

// Builds the "pages" part of the watch: page id to 0, where 0 means seen open. Too many open pages
// is a refusal here, because a cut-off list would make later finishes of the missing pages look
// like old ones.
std::expected<Json, HttpError> notion_open_watch_pages(PipelineHost& host, std::string_view account,
                                                       const NotionFollowupSettings& settings) {
  auto pages = notion_open_pages(host, account, settings);
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (pages->size() > kNotionOpenLimit) return std::unexpected(notion_refusal(400, kNotionTooManyOpen));
  Json map = Json::object();
  for (const Json& page : *pages) {
    if (const Json* id = find_member(page, "id"); id != nullptr && id->is_string()) map[id->get<std::string>()] = 0;
  }
  return map;
}

// A comment counts only if it has an id, isn't in leave_out and has a readable time, since
// last_comment picks the newest by that time. A missing author doesn't rule it out; the comment is
// then returned without one.
std::optional<FollowupComment> notion_counting_comment(const Json& comment, const std::set<std::string>& leave_out) {
  const Json* id = find_member(comment, "id");
  if (id == nullptr || !id->is_string() || leave_out.contains(id->get<std::string>())) return std::nullopt;
  const auto at = parse_timestamp_ms(notion_text(comment, "created_time"));
  if (!at) return std::nullopt;
  FollowupComment out{.id = id->get<std::string>(), .at = *at};
  const Json* by = find_member(comment, "created_by");
  const Json* author = by != nullptr ? find_member(*by, "id") : nullptr;
  if (author != nullptr && author->is_string()) {
    const Json* shown = find_member(comment, "display_name");
    // The author's id is enough to fill this in. The name may stay empty when the comment carries
    // no resolved display name.
    out.author = TaskPerson{.id = author->get<std::string>(),
                            .name = shown != nullptr ? notion_text(*shown, "resolved_name") : std::string()};
  }
  return out;
}

// Holds no state of its own; the watch lives in the memory object that the caller passes in. Its
// shape is {"watching": fingerprint, "pages": {id: time}}, with 0 for an open page and otherwise
// the time in milliseconds at which it was taken as done. done_settings_problem writes the first
// watch, and changed_since reads and replaces it.
class NotionFollowupSource final : public FollowupSource {
 public:
  std::string service_id() const override { return "notion"; }
  std::string display_name() const override { return "Notion"; }

  SourceAnswer<std::vector<FollowupItem>> open_items(PipelineHost& host, std::string_view account,
                                                     const Json& settings) const override {
    auto read = read_notion_followup_settings(host, account, settings);
    if (!read) return std::unexpected(std::move(read.error()));
    auto pages = notion_open_pages(host, account, *read);
    if (!pages) return std::unexpected(std::move(pages.error()));
    std::vector<FollowupItem> items;
    if (pages->size() > kNotionOpenLimit) {
      // Too many: the check refuses the database, so only the count matters.
      for (const Json& page : *pages) items.push_back(FollowupItem{.id = notion_text(page, "id")});
      return items;
    }
    // One cache for the whole call, so a person assigned to many tasks is looked up at most once.
    NotionNameCache names;
    for (const Json& page : *pages) {
      auto item = notion_page_item(host, account, page, *read, names);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }

  // Builds an item from a page link or id alone, with no trigger settings. It reads the page, then
  // its data source for the title and the done options, and passes both through notion_page_item
  // like the other methods do.
  SourceAnswer<FollowupItem> item_by_ref(PipelineHost& host, std::string_view account,
                                         std::string_view ref) const override {
    auto url = notion_url("pages", ref);
    if (!url) return std::unexpected(notion_refusal(400, kNotionNotAPage));
    auto page = notion_get(host, account, std::move(*url));
    if (!page) return std::unexpected(std::move(page.error()));
    NotionNameCache names;
    // With empty settings the item has title, link and creation time but no status, people or due
    // date. It still comes out as done, because notion_page_item counts a gone page as done, and
    // the data source needn't be read.
    if (notion_is_gone(*page)) return notion_page_item(host, account, *page, NotionFollowupSettings{}, names);

    // The page's own database and properties, not the trigger's.
    NotionFollowupSettings own;
    if (const Json* parent = find_member(*page, "parent")) own.data_source_id = notion_text(*parent, "data_source_id");
    own.date_property = first_property_of_type(*page, "date");
    // Only a property of type "status" is looked for here, because its Complete group tells which
    // options mean done without any setting. A page without one is not done unless it is gone.
    own.status_property = first_property_of_type(*page, "status");
    own.people_property = first_property_of_type(*page, "people");
    // A page that doesn't belong to a data source skips this block. It keeps an empty project and
    // no done options.
    if (!own.data_source_id.empty()) {
      auto source_url = notion_url("data_sources", own.data_source_id);
      if (!source_url) return std::unexpected(notion_refusal(502, kNotionOddId));
      auto source = notion_get(host, account, std::move(*source_url));
      if (!source) return std::unexpected(std::move(source.error()));
      own.database_title = notion_plain_text(find_member(*source, "title"));
      if (own.status_property) {
        own.done_options = notion_complete_group_options(notion_property_config(*source, *own.status_property));
      }
    }
    return notion_page_item(host, account, *page, own, names);
  }

  // Walks through all the comments and keeps the latest, without relying on the order they arrive
  // in. When two have the same time, the first one met stays. An item id that isn't a Notion id
  // gives no comment instead of an error.
  SourceAnswer<std::optional<FollowupComment>> last_comment(PipelineHost& host, std::string_view account,
                                                            const FollowupItem& item,
                                                            const std::set<std::string>& leave_out) const override {
    const auto block = notion_id(item.id);
    if (!block) return std::optional<FollowupComment>();
    std::optional<FollowupComment> newest;
    std::optional<std::string> cursor;
    for (std::size_t requests = 1;; ++requests) {
      HttpRequest request;
      request.url = notion_api_base() + "/comments";
      request.query = {{"block_id", *block}, {"page_size", "100"}};
      if (cursor) request.query.emplace_back("start_cursor", *cursor);
      auto answer = request_json(host, account, std::move(request));
      if (!answer) {
        // Only the message is replaced. The status stays 403, so callers can still tell a refused
        // permission from other failures.
        if (answer.error().status == 403) answer.error().message = kNotionCantReadComments;
        return std::unexpected(std::move(answer.error()));
      }
      if (const Json* results = find_member(*answer, "results"); results != nullptr && results->is_array()) {
        for (const Json& comment : *results) {
          auto counted = notion_counting_comment(comment, leave_out);
          if (counted && (!newest || counted->at > newest->at)) newest = std::move(counted);
        }
      }
      const Json* next = find_member(*answer, "next_cursor");
      // This test comes before the request limit, so a list that ends exactly on the 100th request
      // still succeeds. Only a list with more to come is refused, since the newest comment could
      // be in the part not read.
      if (bool_member(*answer, "has_more") != true || next == nullptr || !next->is_string()) return newest;
      if (requests >= kNotionCommentRequests) return std::unexpected(notion_refusal(400, kNotionTooManyComments));
      cursor = next->get<std::string>();
    }
  }

  // Answers from Notion's present state alone, without the watch. The done time is therefore the
  // page's last edit, which a later change to a finished page moves forward. Pages edited up to
  // two minutes before since can be included as well.
  SourceAnswer<std::vector<FollowupItem>> done_since(PipelineHost& host, std::string_view account, const Json& settings,
                                                     std::int64_t since) const override {
    auto read = read_notion_followup_settings(host, account, settings);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto refused = notion_needs_done_options(*read); !refused) return std::unexpected(std::move(refused.error()));
    auto pages = notion_changed_pages(host, account, read->data_source_id, since);
    if (!pages) return std::unexpected(std::move(pages.error()));
    std::vector<FollowupItem> items;
    NotionNameCache names;
    for (const Json& page : *pages) {
      if (notion_is_gone(page) || !notion_is_done_option(page, *read)) continue;
      auto item = notion_page_item(host, account, page, *read, names);
      if (!item) return std::unexpected(std::move(item.error()));
      item->done_at = notion_page_time(page, "last_edited_time");
      items.push_back(std::move(*item));
    }
    return items;
  }

  // Checks the settings by doing the real work: it resolves them and lists the open pages. Memory
  // is written only once everything has succeeded, so a refusal leaves it as it was. Pages already
  // done at this point aren't in the watch.
  std::expected<void, HttpError> done_settings_problem(PipelineHost& host, std::string_view account,
                                                       const Json& settings, std::int64_t,
                                                       Json& memory) const override {
    auto read = read_notion_followup_settings(host, account, settings);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto refused = notion_needs_done_options(*read); !refused) return refused;
    auto pages = notion_open_watch_pages(host, account, *read);
    if (!pages) return std::unexpected(std::move(pages.error()));
    memory = {{"watching", notion_watch_fingerprint(*read)}, {"pages", std::move(*pages)}};
    return {};
  }

  // Compares recently edited pages with the watch to find the ones that became done. A page can be
  // returned by successive calls while it is still in the overlap, but its done time stays the
  // same, so the pair of id and done_at identifies one finish.
  SourceAnswer<std::vector<FollowupItem>> changed_since(PipelineHost& host, std::string_view account,
                                                        const Json& settings, std::int64_t since,
                                                        Json& memory) const override {
    auto read = read_notion_followup_settings(host, account, settings);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto refused = notion_needs_done_options(*read); !refused) return std::unexpected(std::move(refused.error()));
    const Json* stored = find_member(memory, "pages");
    const Json* watching = find_member(memory, "watching");
    if (stored == nullptr || !stored->is_object() || watching == nullptr ||
        *watching != notion_watch_fingerprint(*read)) {
      // Another database, status property or set of done options: start again, report nothing.
      auto pages = notion_open_watch_pages(host, account, *read);
      if (!pages) return std::unexpected(std::move(pages.error()));
      memory = {{"watching", notion_watch_fingerprint(*read)}, {"pages", std::move(*pages)}};
      return std::vector<FollowupItem>();
    }
    // The loop changes this copy, and memory is replaced only at the end. If a request fails
    // halfway, the stored watch is untouched and the next call can find the same finishes again.
    Json map = *stored;
    const std::int64_t window = since - kNotionOverlapMs;
    auto pages = notion_changed_pages(host, account, read->data_source_id, since);
    if (!pages) return std::unexpected(std::move(pages.error()));

    std::vector<FollowupItem> items;
    NotionNameCache names;
    for (const Json& page : *pages) {
      const Json* id_value = find_member(page, "id");
      if (id_value == nullptr || !id_value->is_string()) continue;
      const std::string id = id_value->get<std::string>();
      if (notion_is_gone(page)) {
        // Forgotten, not reported: a page moved to the trash isn't a finished task here, although
        // notion_page_item would mark it as done.
        map.erase(id);
        continue;
      }
      if (!notion_is_done_option(page, *read)) {
        // Covers new open pages and reopened ones. Setting a reopened page back to 0 drops its old
        // done time, so finishing it again gets a new one.
        map[id] = 0;
        continue;
      }
      const std::int64_t edited = notion_page_time(page, "last_edited_time");
      std::int64_t done_at = edited;
      // An entry of 0 means the page was open until now, so this edit is taken as the finish. Any
      // other value is the time found earlier and wins over the latest edit: a page done at 10:00
      // and retitled at 10:01 is still done at 10:00.
      if (const Json* known = find_member(map, id); known != nullptr && known->is_number_integer()) {
        const std::int64_t held = known->get<std::int64_t>();
        if (held != 0) done_at = held;
      } else if (notion_page_time(page, "created_time") < window) {
        continue;  // done before the watch could see it open
      }
      map[id] = done_at;
      auto item = notion_page_item(host, account, page, *read, names);
      if (!item) return std::unexpected(std::move(item.error()));
      item->done_at = done_at;
      items.push_back(std::move(*item));
    }

    Json pruned = Json::object();
    for (auto& [id, value] : map.items()) {
      if (!value.is_number_integer()) continue;
      const std::int64_t at = value.get<std::int64_t>();
      // Open pages stay however old they are; done ones stay until their time falls before the
      // window. If a dropped page is edited later it is unknown again, and its creation before the
      // window keeps it from being reported a second time.
      if (at == 0 || at >= window) pruned[id] = at;
    }
    // Entries at 0 can outlive their pages, since a page that no longer turns up in the query of
    // changes is not removed by the loop. The done entries are kept and the open ones are listed
    // afresh. If more than 150 are really open, the call fails and memory stays unchanged.
    if (pruned.size() > kNotionWatchLimit) {
      Json reported = Json::object();
      for (auto& [id, value] : pruned.items()) {
        if (value.get<std::int64_t>() != 0) reported[id] = value;
      }
      auto open = notion_open_watch_pages(host, account, *read);
      if (!open) return std::unexpected(std::move(open.error()));
      for (auto& [id, value] : open->items()) reported[id] = 0;
      pruned = std::move(reported);
    }
    // "watching" needs no update, because this point is reached only when it equals the current
    // fingerprint.
    memory["pages"] = std::move(pruned);
    return items;
  }

  std::string scope_noun(const Json&) const override { return "database"; }

  // Passes on the people property alone. A trigger that follows one task, an empty setting and "*"
  // all give an empty object.
  Json people_setting(const Json& settings) const override {
    if (followup_target(settings).one) return Json::object();
    const std::string people = notion_setting(settings, "peopleProperty");
    if (people.empty() || people == "*") return Json::object();
    return {{"peopleProperty", people}};
  }

  SourceAnswer<std::string> current_user(PipelineHost& host, std::string_view account) const override {
    return notion_current_user(host, account);
  }
};

}  // namespace

// Resolves the data source, fetches it once, and matches the settings against its properties. The
// result holds what the page helpers need, so they don't read the raw settings again. Each failure
// ends the reading at once.
std::expected<NotionFollowupSettings, HttpError> read_notion_followup_settings(PipelineHost& host,
                                                                               std::string_view account,
                                                                               const Json& settings) {
  NotionFollowupSettings read;
  auto source_id = notion_data_source(host, account, notion_text(settings, "database"));
  if (!source_id) return std::unexpected(std::move(source_id.error()));
  read.data_source_id = std::move(*source_id);
  auto source = notion_get(host, account, *notion_url("data_sources", read.data_source_id));
  if (!source) return std::unexpected(std::move(source.error()));

  auto status = notion_setting_property(settings, *source, "statusProperty", "status");
  if (!status) return std::unexpected(std::move(status.error()));
  read.status_property = std::move(*status);
  // The fallback to a status property of the database applies only when the setting is empty. A
  // setting that is filled in but gives no property isn't quietly replaced by another one.
  if (!read.status_property && notion_setting(settings, "statusProperty").empty()) {
    std::size_t position = 0;
    if (const Json* properties = find_member(*source, "properties")) {
      read.status_property = next_status_property(*properties, position);
    }
  }
  if (read.status_property) {
    const Json* config = notion_property_config(*source, *read.status_property);
    if (read.status_property->type == "status") read.done_options = notion_complete_group_options(config);
    // The chosen option is added to the Complete group's options and doesn't replace them. With
    // Done in the group and Cancelled chosen, both count as done. For a property of another type
    // it is the only done option. Text that matches no option is kept as written.
    if (const std::string done = notion_setting(settings, "doneOption"); !done.empty()) {
      auto named = config != nullptr ? notion_option_name(*config, done) : std::nullopt;
      read.done_options.insert(named ? *named : done);
    }
  }
  read.database_title = notion_plain_text(find_member(*source, "title"));
  auto date = notion_setting_property(settings, *source, "dateProperty", "date");
  if (!date) return std::unexpected(std::move(date.error()));
  read.date_property = std::move(*date);
  auto people = notion_setting_property(settings, *source, "peopleProperty", "people");
  if (!people) return std::unexpected(std::move(people.error()));
  read.people_property = std::move(*people);
  return read;
}

// Reads the people of a property value and fills in missing names with one request for each
// unknown id. Entries without a string id are skipped, and a value without a list gives no people.
std::expected<std::vector<TaskPerson>, HttpError> notion_people(PipelineHost& host, std::string_view account,
                                                                const Json& value, NotionNameCache& names) {
  std::vector<TaskPerson> people;
  const Json* list = find_member(value, "people");
  if (list == nullptr || !list->is_array()) return people;
  for (const Json& person : *list) {
    const Json* id = find_member(person, "id");
    if (!person.is_object() || id == nullptr || !id->is_string()) continue;
    TaskPerson out{.id = id->get<std::string>(), .name = notion_text(person, "name")};
    if (out.name.empty()) {
      if (auto cached = names.find(out.id); cached != names.end()) {
        out.name = cached->second;
      } else if (auto url = notion_url("users", out.id)) {
        auto user = notion_get(host, account, std::move(*url));
        // A user who may not be read or no longer exists shouldn't cost the whole check, so 403
        // and 404 leave the name empty. Other errors are passed on.
        if (!user && user.error().status != 403 && user.error().status != 404) {
          return std::unexpected(std::move(user.error()));
        }
        if (user) out.name = notion_text(*user, "name");
        // Empty names are cached too, so a user who can't be read isn't asked for again on the
        // next page.
        names[out.id] = out.name;
      }
    }
    people.push_back(std::move(out));
  }
  return people;
}

// The one place where a page becomes an item. It can fail only through the lookup of people's
// names. done_at isn't set here, because its meaning differs: done_since uses the last edit, and
// changed_since uses the watch.
std::expected<FollowupItem, HttpError> notion_page_item(PipelineHost& host, std::string_view account, const Json& page,
                                                        const NotionFollowupSettings& settings,
                                                        NotionNameCache& names) {
  FollowupItem item{.id = notion_text(page, "id")};
  item.title = notion_page_title(page);
  if (settings.people_property) {
    auto people = notion_people(host, account, page_property_value(*settings.people_property, page), names);
    if (!people) return std::unexpected(std::move(people.error()));
    item.assignees = std::move(*people);
  }
  item.link = notion_text(page, "url");
  item.project = settings.database_title;
  item.status = notion_status_name(page, settings);
  item.due = notion_page_due(page, settings, host.time_zone());
  item.done = notion_is_gone(page) || notion_is_done_option(page, settings);
  item.created_at = notion_page_time(page, "created_time");
  return item;
}

std::expected<std::vector<Json>, HttpError> notion_changed_pages(PipelineHost& host, std::string_view account,
                                                                 std::string_view data_source_id, std::int64_t since) {
  // The bound is inclusive and lies two minutes before since: for 10:00:00 it asks for edits from
  // 09:58:00 on. Callers must expect pages they have already seen.
  const Json filter = {{"timestamp", "last_edited_time"},
                       {"last_edited_time", {{"on_or_after", iso_time_from_ms(since - kNotionOverlapMs)}}}};
  // Oldest edit first, and done_since and changed_since return their items in the same order.
  const Json sorts = Json::array({{{"timestamp", "last_edited_time"}, {"direction", "ascending"}}});
  auto queried =
      notion_query_data_source(data_source_id, host, account, filter, sorts, kNotionNoLimit, kNotionChangedRequests);
  if (!queried) return std::unexpected(std::move(queried.error()));
  // A cut-off list would leave out the latest edits without a sign, so it is refused instead of
  // returned in part.
  if (!queried->complete) return std::unexpected(notion_refusal(400, kNotionTooManyChanged));
  return std::move(queried->results);
}

// A token of a person names the user directly; for a bot the user is its owner. A bot with no
// owning user, such as one owned by a workspace, ends in the refusal below, since "my tasks" would
// then have nobody to match.
std::expected<std::string, HttpError> notion_current_user(PipelineHost& host, std::string_view account) {
  auto me = notion_get(host, account, notion_api_base() + "/users/me");
  if (!me) return std::unexpected(std::move(me.error()));
  const Json* id = nullptr;
  if (notion_text(*me, "type") == "person") {
    id = find_member(*me, "id");
  } else if (const Json* bot = find_member(*me, "bot")) {
    const Json* owner = find_member(*bot, "owner");
    const Json* user = owner != nullptr ? find_member(*owner, "user") : nullptr;
    id = user != nullptr ? find_member(*user, "id") : nullptr;
  }
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(notion_refusal(502, kNotionWhoAmI));
  }
  return id->get<std::string>();
}

// One shared instance, made on the first call and alive until the program ends. Callers must not
// delete it.
const FollowupSource* notion_followup_source() {
  static const NotionFollowupSource source;
  return &source;
}

// Looks at the settings alone and sends no requests. A trigger that follows one task needs only
// its link, so the database checks are skipped. At most one problem is returned, the first one
// found.
std::vector<std::string> notion_followup_validate(const Json& settings) {
  const FollowupTarget target = followup_target(settings);
  if (target.one) {
    if (target.one->empty()) return {kWatchOneEmpty};
    return {};
  }
  if (!notion_id(notion_text(settings, "database"))) return {kNotionBadDatabase};
  if (bool_member(settings, "onlyMine") == true && notion_setting(settings, "peopleProperty").empty()) {
    return {"Choose the Assignee property, so Vantrel can tell which tasks are yours"};
  }
  return {};
}

std::vector<std::string> notion_past_due_validate(const Json& settings) {
  std::vector<std::string> problems = notion_followup_validate(settings);
  if (notion_setting(settings, "dateProperty").empty()) problems.emplace_back("Choose the due date property");
  return problems;
}

// Asks for the status property outright, although reading the settings could fall back to one. A
// missing done option isn't reported here, because the Complete group may supply it;
// notion_needs_done_options decides that once the database has been read.
std::vector<std::string> notion_done_validate(const Json& settings) {
  std::vector<std::string> problems = notion_followup_validate(settings);
  if (notion_setting(settings, "statusProperty").empty()) problems.emplace_back("Choose the status property");
  return problems;
}

}  // namespace vantrel::nodes
