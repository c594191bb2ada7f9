/*
 * Reads Notion ids out of text, turns them into API addresses, sends the requests through the host
 * and picks apart the answers. An id passes through notion_id before notion_url puts it into an
 * address, and notion_data_source turns a database into the data source whose properties and rows
 * the other functions work on. Answers are read member by member with type checks, so an
 * unexpected shape mostly ends as an empty result or a refusal. Property lookups share
 * NotionPropertyRef, which carries id, name and type from the data source to a page's value.
 */
#include "pipelines/nodes/notion/notion_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// The five dashed groups of an id add up to this: 8 + 4 + 4 + 4 + 12.
constexpr std::size_t kNotionIdDigits = 32;
constexpr std::size_t kNotionPageSize = 100;
constexpr std::size_t kNotionShownReferenceLimit = 80;

bool notion_is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "complete", "to-do"/"to do" and "in progress" keep their place whatever
// the order of the groups; other groups go by their index.
std::int64_t notion_group_rank(const Json& group, std::size_t index) {
  const Json* name = find_member(group, "name");
  if (name != nullptr && name->is_string()) {
    // Letter case is ignored, so "To-do" and "TO-DO" both get 0, while a group with another name
    // at index 3 gets 3.
    const std::string lower = ascii_lower(name->get_ref<const std::string&>());
    if (lower == "complete") return 2;
    if (lower == "to-do" || lower == "to do") return 0;
    if (lower == "in progress") return 1;
  }
  return static_cast<std::int64_t>(index);
}

// The comparison is exact, letter case included, and an id that isn't text matches nothing.
bool notion_has_text_id(const Json& value, std::string_view id) {
  const Json* own = find_member(value, "id");
  return own != nullptr && own->is_string() && own->get_ref<const std::string&>() == id;
}

// The first entry whose value's id is `text`, or whose key is `text`, tried
// entry by entry in key order.
const Json* notion_property_by_id_or_name(const Json& properties, std::string_view text, std::string* name) {
  if (!properties.is_object()) return nullptr;
  // Because both tests run on one entry before the next, an earlier key equal to the text wins
  // over a later id. The result points into `properties`, which must outlive it, and `name` is
  // left untouched when nothing matches.
  for (const auto& [key, value] : properties.items()) {
    if (notion_has_text_id(value, text) || key == text) {
      *name = key;
      return &value;
    }
  }
  return nullptr;
}

}  // namespace

// Worked out on the first call and kept for the rest of the run, so a later change in the
// catalogue isn't seen. The literal address serves when the catalogue has no Notion entry or no
// bases. Trailing slashes are dropped because notion_url adds its own.
const std::string& notion_api_base() {
  static const std::string base = [] {
    std::string found = "https://api.notion.com/v1";
    if (auto spec = find_provider("notion"); spec && !spec->api_bases.empty()) found = spec->api_bases.front();
    while (found.ends_with('/')) found.pop_back();
    return found;
  }();
  return base;
}

// Callers that do have a wait to pass on set it afterwards, as notion_data_source does.
HttpError notion_refusal(std::uint16_t status, std::string message) {
  HttpError error;
  error.status = status;
  error.message = std::move(message);
  return error;
}

std::string notion_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string notion_setting(const Json& settings, std::string_view key) {
  return std::string(trim_unicode_space(notion_text(settings, key)));
}

// Takes a pointer so that the result of find_member can be passed straight in; null or a non-array
// gives "". Pieces without plain text add nothing.
std::string notion_plain_text(const Json* pieces) {
  std::string text;
  if (pieces == nullptr || !pieces->is_array()) return text;
  for (const Json& piece : *pieces) text += notion_text(piece, "plain_text");
  return text;
}

// Drops the dashes, then counts hexadecimal digits back from the end and keeps the last 32. For
// "My-Page-0123456789abcdef0123456789abcdef" the run is 33 long, since the "e" of "Page" is a
// digit too; taking the last 32 leaves it out and gives 01234567-89ab-cdef-0123-456789abcdef.
std::optional<std::string> notion_id(std::string_view text) {
  std::string_view rest = trim_unicode_space(text);
  // Cuts off a query or fragment, which may hold an id of its own, such as that of a view. With
  // neither in the text, find_first_of gives npos and the whole text stays.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string digits;
  for (char c : rest) {
    if (c != '-') digits += c;
  }
  std::size_t start = digits.size();
  while (start > 0 && notion_is_hex_digit(digits[start - 1])) --start;
  // The run must reach the end of the text, so any other character after the id, a closing slash
  // included, means that there is no id.
  if (digits.size() - start < kNotionIdDigits) return std::nullopt;
  const std::string_view id = std::string_view(digits).substr(digits.size() - kNotionIdDigits);
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                     id.substr(20));
}

std::optional<std::string> notion_url(std::string_view collection, std::string_view id, std::string_view tail) {
  // The dashed form holds hexadecimal digits and dashes only: one segment, nothing to encode.
  auto dashed = notion_id(id);
  if (!dashed) return std::nullopt;
  std::string url = fmt::format("{}/{}/{}", notion_api_base(), collection, *dashed);
  if (!tail.empty()) url += "/" + std::string(tail);
  return url;
}

std::expected<Json, HttpError> notion_get(PipelineHost& host, std::string_view account, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request_json(host, account, std::move(request));
}

// Gives the link as parse_service_link returns it, not the candidate's own text. Candidates on
// other hosts or of other pages are passed over.
std::optional<std::string> notion_link_for_page(std::string_view id, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    auto link = parse_service_link(candidate, {kNotionWebHost, kNotionBareWebHost});
    if (!link) continue;
    auto named = notion_id(candidate);
    // notion_id keeps the letter case as written, hence the lowering on both sides. It also adds
    // the dashes, so `id` must be in the dashed form to match.
    if (named && ascii_lower(*named) == ascii_lower(id)) return link;
  }
  return std::nullopt;
}

std::expected<std::string, StepError> notion_page_from_step(const Json& settings, std::string_view key,
                                                            const Json& input) {
  // The setting may be a template, so it is filled in from the input before it is read as an
  // address.
  const std::string text = render_template(notion_text(settings, key), input);
  const std::string_view typed = trim_unicode_space(text);
  // Typed text decides alone: if it holds no id, the step fails and doesn't fall back to the
  // input's page, which could be a different one.
  if (!typed.empty()) {
    if (auto id = notion_id(typed)) return *id;
    return std::unexpected(step_problem(fmt::format("\u201c{}\u201d isn't a Notion page address or id.",
                                                    truncate_with_ellipsis(typed, kNotionShownReferenceLimit))));
  }
  // The closing slash ends the host name, so a longer host that merely starts the same way doesn't
  // match.
  const std::string web_prefix = fmt::format("https://{}/", kNotionWebHost);
  const bool from_notion =
      notion_text(input, "service") == "notion" || notion_text(input, "link").starts_with(web_prefix);
  const Json* id = lookup_path(input, "id");
  // The id goes into request paths, so it must read as a Notion id too.
  if (from_notion && id != nullptr && id->is_string() &&
      !trim_unicode_space(id->get_ref<const std::string&>()).empty() && notion_id(id->get_ref<const std::string&>())) {
    // Returned as the input wrote it, perhaps without dashes, whereas a typed address gives the
    // dashed form. notion_url accepts both.
    return id->get<std::string>();
  }
  return std::unexpected(step_problem(kNotionNoPageHere));
}

// Asks for the id as a database first and, if Notion answers 400 or 404, as a data source. This
// costs one or two requests.
std::expected<std::string, HttpError> notion_data_source(PipelineHost& host, std::string_view account,
                                                         std::string_view database) {
  auto id = notion_id(database);
  if (!id) return std::unexpected(notion_refusal(400, kNotionPasteDatabase));
  // The id is already in dashed form, so notion_url can't come back empty and is dereferenced
  // directly.
  auto answer = notion_get(host, account, *notion_url("databases", *id));
  if (answer) {
    const Json* sources = find_member(*answer, "data_sources");
    if (sources != nullptr && sources->is_array() && !sources->empty() && sources->front().is_object()) {
      const Json* first = find_member(sources->front(), "id");
      // Only an id that notion_id can read is passed on, because callers dereference the
      // notion_url made from it.
      if (first != nullptr && first->is_string() && notion_id(first->get_ref<const std::string&>())) {
        return first->get<std::string>();
      }
    }
    return std::unexpected(notion_refusal(400, kNotionNoDataSource));
  }
  // Other failures, such as a refused token or a rate limit, say nothing about what the id names,
  // so they are returned unchanged without a second request.
  if (answer.error().status != 400 && answer.error().status != 404) return std::unexpected(std::move(answer.error()));
  // The text may already name a data source.
  if (notion_get(host, account, *notion_url("data_sources", *id))) return *id;
  HttpError failure = notion_refusal(answer.error().status, kNotionDatabaseNotFound);
  // notion_refusal carries no wait, so the one from the first answer is copied over.
  failure.wait = answer.error().wait;
  return std::unexpected(std::move(failure));
}

// With the name standing in for a missing id, the ref always has something to look up by.
NotionPropertyRef notion_property_ref(std::string_view name, const Json& property) {
  const Json* id = find_member(property, "id");
  NotionPropertyRef ref;
  ref.id = id != nullptr && id->is_string() ? id->get<std::string>() : std::string(name);
  ref.name = std::string(name);
  ref.type = notion_text(property, "type");
  return ref;
}

// Resolves the data source, fetches it and then checks the chosen property against what the
// database holds now, since a saved setting can be out of date.
std::expected<NotionStatusProperty, HttpError> notion_status_property(PipelineHost& host, std::string_view account,
                                                                      const Json& settings) {
  const std::string wanted = notion_setting(settings, "statusProperty");
  // Tested before any request, so a step that isn't set up fails without reaching Notion.
  if (wanted.empty()) return std::unexpected(notion_refusal(400, kNotionChooseStatusStep));
  auto source = notion_data_source(host, account, notion_text(settings, "database"));
  if (!source) return std::unexpected(std::move(source.error()));
  auto data = notion_get(host, account, *notion_url("data_sources", *source));
  if (!data) return std::unexpected(std::move(data.error()));

  std::string name;
  const Json* properties = find_member(*data, "properties");
  const Json* found = properties != nullptr ? notion_property_by_id_or_name(*properties, wanted, &name) : nullptr;
  NotionPropertyRef ref = found != nullptr ? notion_property_ref(name, *found) : NotionPropertyRef{};
  // A property that exists but has since become another type gets the same refusal as a missing
  // one.
  if (found == nullptr || (ref.type != "status" && ref.type != "select")) {
    // The setting may hold an id, which means little to a reader, so the name saved beside it is
    // shown when there is one.
    std::string shown = notion_text(settings, "statusPropertyName");
    if (shown.empty()) shown = wanted;
    return std::unexpected(notion_refusal(
        400, fmt::format("This database has no Status or Select property \u201c{}\u201d any more. Choose it again.",
                         shown)));
  }
  // The groups and options sit in a member named after the property's type. Anything that isn't an
  // array is passed on as null, which gives no options or no ranks.
  const Json* config = find_member(*found, ref.type);
  const Json* groups = config != nullptr ? find_member(*config, "groups") : nullptr;
  const Json* options = config != nullptr ? find_member(*config, "options") : nullptr;
  NotionStatusProperty out{*source, ref, {}};
  out.options = notion_option_entries(ref.type, groups != nullptr && groups->is_array() ? groups : nullptr,
                                      options != nullptr && options->is_array() ? options : nullptr);
  return out;
}

// Entries keep the order of `options`; nothing is sorted here, and the rank is there for the
// caller to order by. Options without a text id are left out.
std::vector<StatusEntry> notion_option_entries(std::string_view type, const Json* groups, const Json* options) {
  std::vector<StatusEntry> entries;
  if (options == nullptr || !options->is_array()) return entries;
  const bool grouped = type == "status" && groups != nullptr && groups->is_array() && !groups->empty();
  for (const Json& option : *options) {
    const Json* id = find_member(option, "id");
    if (id == nullptr || !id->is_string()) continue;
    StatusEntry entry{false, 0, id->get<std::string>(), {}};
    const Json* name = find_member(option, "name");
    // An option without a text name is shown by its id, so the label is there even then.
    entry.label = name != nullptr && name->is_string() ? name->get<std::string>() : entry.key;
    // The first group that lists the id decides; a later group with the same id is not looked at.
    for (std::size_t g = 0; grouped && g < groups->size(); ++g) {
      const Json& group = (*groups)[g];
      const Json* ids = find_member(group, "option_ids");
      if (!group.is_object() || ids == nullptr || !ids->is_array()) continue;
      const auto at = std::find(ids->begin(), ids->end(), Json(entry.key));
      if (at == ids->end()) continue;
      entry.ranked = true;
      // The group counts in thousands and the place within it in ones: the third id of "In
      // progress" gets 1 * 1000 + 2 = 1002, and the first of "Complete" gets 2000. Groups stay
      // apart as long as none holds more than 1000 ids.
      entry.rank = notion_group_rank(group, g) * 1000 + (at - ids->begin());
      break;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gives a copy of the whole property object, type included, and not only its content. All entries
// are tried by id before the name is used, so a renamed property is still found.
Json page_property_value(const NotionPropertyRef& ref, const Json& page) {
  const Json* properties = find_member(page, "properties");
  if (properties == nullptr || !properties->is_object()) return nullptr;
  for (const auto& [key, value] : properties->items()) {
    if (value.is_object() && notion_has_text_id(value, ref.id)) return value;
  }
  const Json* by_name = find_member(*properties, ref.name);
  return by_name != nullptr ? *by_name : Json(nullptr);
}

// There are three outcomes: an empty optional when no property is chosen, the ref when it is
// found, and a refusal when the named one is gone. `kind` only fills in the message; the type
// found is not compared with it.
std::expected<std::optional<NotionPropertyRef>, HttpError> notion_setting_property(const Json& settings,
                                                                                   const Json& data_source,
                                                                                   std::string_view key,
                                                                                   std::string_view kind) {
  const std::string text = notion_setting(settings, key);
  if (text.empty() || text == "*") return std::optional<NotionPropertyRef>();
  std::string name;
  const Json* properties = find_member(data_source, "properties");
  if (const Json* found = properties != nullptr ? notion_property_by_id_or_name(*properties, text, &name) : nullptr) {
    return std::optional<NotionPropertyRef>(notion_property_ref(name, *found));
  }
  // The display name is saved under the setting's key plus "Name", as "statusPropertyName" is for
  // "statusProperty".
  std::string shown = notion_text(settings, std::string(key) + "Name");
  if (shown.empty()) shown = text;
  return std::unexpected(notion_refusal(
      400, fmt::format("This database has no {} property \u201c{}\u201d any more. Choose it again.", kind, shown)));
}

// Start with position 0 and pass the same variable back for each further call. With the types
// date, status, text, status the first call returns the second entry and leaves 2, the next
// returns the fourth and leaves 4, and a third returns none. The properties must not change in
// between, as the position is a plain count.
std::optional<NotionPropertyRef> next_status_property(const Json& properties, std::size_t& position) {
  if (!properties.is_object()) return std::nullopt;
  std::size_t index = 0;
  for (const auto& [key, value] : properties.items()) {
    if (index++ < position) continue;
    ++position;
    if (notion_text(value, "type") == "status") return notion_property_ref(key, value);
  }
  return std::nullopt;
}

// The first option that matches by id or name ends the search. If it matched by id but has no text
// name, the answer is none, even if a later option would match.
std::optional<std::string> notion_option_name(const Json& config, std::string_view text) {
  const Json* options = find_member(config, "options");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (const Json& option : *options) {
    const Json* name = find_member(option, "name");
    const bool named = name != nullptr && name->is_string() && name->get_ref<const std::string&>() == text;
    if (!notion_has_text_id(option, text) && !named) continue;
    if (name != nullptr && name->is_string()) return name->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the object that holds "properties", unlike next_status_property, which takes the
// properties themselves.
std::optional<NotionPropertyRef> first_property_of_type(const Json& object, std::string_view type) {
  const Json* properties = find_member(object, "properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  for (const auto& [key, value] : properties->items()) {
    if (value.is_object() && notion_text(value, "type") == type) return notion_property_ref(key, value);
  }
  return std::nullopt;
}

// Follows Notion's cursor from page to page and gathers the results. A failed request on any page
// returns the error alone, and the results gathered so far are dropped.
std::expected<NotionQueryResult, HttpError> notion_query_data_source(std::string_view data_source_id,
                                                                     PipelineHost& host, std::string_view account,
                                                                     const std::optional<Json>& filter,
                                                                     const std::optional<Json>& sorts,
                                                                     std::size_t limit, std::size_t cap) {
  NotionQueryResult result;
  // No request is allowed, so nothing is known about the data: the result is empty and `complete`
  // stays false.
  if (cap == 0) return result;
  auto url = notion_url("data_sources", data_source_id, "query");
  if (!url) return std::unexpected(notion_refusal(502, kNotionOddId));
  std::optional<std::string> cursor;
  for (std::size_t requests = 0;;) {
    // Built anew each round because it is moved into the request. The filter and sorts go along
    // every time, so each cursor continues the same query.
    Json body = {{"page_size", kNotionPageSize}};
    if (filter) body["filter"] = *filter;
    if (sorts) body["sorts"] = *sorts;
    if (cursor) body["start_cursor"] = *cursor;
    HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.reads_only = true;
    request.body = JsonBody{std::move(body)};
    auto answer = request_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* got = find_member(*answer, "results"); got != nullptr && got->is_array()) {
      result.results.insert(result.results.end(), got->begin(), got->end());
    }
    const Json* next = find_member(*answer, "next_cursor");
    // A missing or odd "has_more", or a cursor that isn't text, also ends the query as complete,
    // since there is nothing to continue from.
    if (bool_member(*answer, "has_more") != true || next == nullptr || !next->is_string()) {
      result.complete = true;
      return result;
    }
    // Tested after the end check, so a query that finishes on this page counts as complete even
    // when it is over the limit. Pages are kept whole: with a limit of 100 and full pages, 100
    // results lead to a second request and 200 come back. `requests` goes up only when the limit
    // isn't passed, and a cap of 1 stops after the first page.
    if (result.results.size() > limit || ++requests >= cap) return result;
    cursor = next->get<std::string>();
  }
}

}  // namespace vantrel::nodes
