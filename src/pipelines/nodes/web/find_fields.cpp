/*
 * Sends the GET that a step's settings describe and lists the fields of the JSON answer as dotted
 * names, with a kind and a short example. find_fields_task refuses unsuitable settings before
 * anything is fetched, then shares build_http_request and http_response_output with a real run, so
 * the body walked here has the shape a run would output. list_json_fields walks that body and
 * trims the list, and found_fields_json writes the result out.
 */
#include "pipelines/nodes/web/find_fields.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/field_kind.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/web/http_request.hpp"
#include "pipelines/web/html.hpp"
#include "pipelines/web/polite.hpp"

namespace vantrel {
namespace {
namespace found_fields {

using nodes::FieldKind;

// Depth is 0 for the members of the body itself, so body.a.b.c.d is the deepest name listed.
// Stepping into an array costs a level too: the members of body.orders.0 are read at depth 2.
constexpr std::uint32_t kDeepestLevel = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests the shape and not the calendar: 2024-99-99 passes. Longer text passes as well, which lets
// text_kind go on to look at the character after the date.
bool begins_like_date(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !is_digit(text[i])) return false;
  }
  return true;
}

bool looks_like_email(std::string_view text) {
  for (char32_t c : utf8_scalars(text)) {
    if (is_unicode_space(c)) return false;
  }
  const std::size_t at = text.find('@');
  return at != std::string_view::npos && at > 0 && text.find('.', at + 1) != std::string_view::npos;
}

// The first match wins, so the order matters: a web address holding an @ is still a link.
// 2024-05-01 is a date, 2024-05-01T09:00 is a time, and 2024-05-01x falls through to the later
// tests.
FieldKind text_kind(std::string_view text) {
  if (text.starts_with("https://") || text.starts_with("http://")) return FieldKind::link;
  if (begins_like_date(text)) {
    if (text.size() == 10) return FieldKind::date;
    if (text[10] == ' ' || text[10] == 'T') return FieldKind::time;
  }
  if (looks_like_email(text)) return FieldKind::email;
  if (text.find('\n') != std::string_view::npos || more_scalars_than(text, 120)) return FieldKind::longText;
  return FieldKind::text;
}

bool is_name_part_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A name a placeholder can reach: short, and every part plain letters, digits and "_".
bool usable_field_name(std::string_view name) {
  if (name.size() > kFoundNameBytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part fails, so a name with two dots in a row or a dot at its end is refused.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_name_part_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string items_example(std::size_t n) { return n == 1 ? std::string("1 item") : fmt::format("{} items", n); }

std::string status_text(const WebResponse& answer) {
  const std::string text =
      nodes::truncate_with_ellipsis(html_fragment_text(to_valid_utf8(answer.body)), nodes::kHttpErrorTextChars);
  if (text.empty()) return fmt::format("The site answered {}.", answer.status);
  return fmt::format("The site answered {}: {}", answer.status, text);
}

bool get_method(const Json& settings) {
  if (!settings.is_object()) return false;
  auto method = settings.find("method");
  return method != settings.end() && method->is_string() && ascii_lower(method->get<std::string>()) == "get";
}

bool holds_placeholder(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_string() && it->get_ref<const std::string&>().find("{{") != std::string::npos;
}

}  // namespace found_fields
}  // namespace

void walk_json_fields(const std::string& path, const Json& value, std::uint32_t depth, std::vector<FoundField>& list) {
  using namespace found_fields;
  if (depth > kDeepestLevel) return;
  if (value.is_array()) {
    // The first element stands for the whole array, under index 0. An empty array or one that
    // starts with a plain value adds no names below its own.
    if (!value.empty() && (value.front().is_object() || value.front().is_array())) {
      walk_json_fields(path + ".0", value.front(), depth + 1, list);
    }
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    std::string name = path + "." + key;
    // This drops everything below the member too, as a longer path would hold the same unusable
    // part or be over the byte limit as well.
    if (!usable_field_name(name)) continue;
    FoundField field;
    // A copy, because `name` is still needed as the path for the recursive call after the field
    // has been moved into the list.
    field.name = name;
    if (member.is_null()) {
      field.kind = FieldKind::text;
    } else if (member.is_boolean()) {
      field.kind = FieldKind::yesNo;
      field.example = member.get<bool>() ? "true" : "false";
    } else if (member.is_number()) {
      field.kind = FieldKind::number;
      field.example = write_json(member);
    } else if (member.is_string()) {
      const auto& text = member.get_ref<const std::string&>();
      field.kind = text_kind(text);
      field.example = text;
      // A brace in a link suggests a pattern with parts to fill in, such as /users{/id}. These
      // rank behind all other fields when the list is trimmed.
      field.templated = field.kind == FieldKind::link && text.find('{') != std::string::npos;
    } else if (member.is_array()) {
      field.kind = FieldKind::list;
      field.example = items_example(member.size());
    } else {
      field.kind = FieldKind::object;
    }
    // The cut comes after text_kind has seen the full text, so a long text isn't judged by its
    // shortened example.
    field.example = nodes::truncate_with_ellipsis(field.example, kFoundExampleChars);
    // A link counts as one level deeper than it is, so at equal depth it is given up before the
    // other fields.
    field.rank_depth = depth + (field.kind == FieldKind::link ? 1 : 0);
    list.push_back(std::move(field));
    walk_json_fields(name, member, depth + 1, list);
  }
}

std::vector<FoundField> list_json_fields(const Json& body) {
  std::vector<FoundField> all;
  walk_json_fields("body", body, 0, all);
  if (all.size() <= kMostFoundFields) return all;
  std::vector<std::size_t> order(all.size());
  std::iota(order.begin(), order.end(), 0);
  // `templated` is compared first, so even a deep plain field beats a shallow templated one. The
  // stable sort lets equal ranks keep the order of the walk, and the earlier ones survive the cut.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(all[a].templated, all[a].rank_depth) < std::pair(all[b].templated, all[b].rank_depth);
  });
  order.resize(kMostFoundFields);
  // Ranking decides which fields stay, not where they stand: sorting the indexes puts the
  // survivors back in the order of the walk.
  std::sort(order.begin(), order.end());
  std::vector<FoundField> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) kept.push_back(std::move(all[i]));
  return kept;
}

std::expected<FoundFields, std::string> find_fields_task(const Json& settings, PipelineHost& host) {
  using namespace found_fields;
  if (!get_method(settings)) return std::unexpected(std::string(kFindFieldsGetOnly));
  auto url = settings.find("url");
  if (url == settings.end() || !url->is_string() || trim_unicode_space(url->get_ref<const std::string&>()).empty()) {
    return std::unexpected(std::string(kFindFieldsNoAddress));
  }
  if (holds_placeholder(settings, "url") || holds_placeholder(settings, "query") ||
      holds_placeholder(settings, "headers")) {
    return std::unexpected(std::string(kFindFieldsPlaceholders));
  }
  // An empty input is enough here, because address, query and headers with a placeholder were
  // turned away above.
  auto request = nodes::build_http_request(settings, Json());
  if (!request) return std::unexpected(std::move(request.error().message));
  WebFetchResult answer = host.web_fetch(std::move(*request));
  if (!answer) return std::unexpected(std::move(answer.error().message));
  // Tested before the status, so such a page gets its own sentence whatever status it came with.
  if (is_browser_check_page(*answer)) return std::unexpected(std::string(kBrowserCheckPage));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(status_text(*answer));
  const Json output = nodes::http_response_output(*answer);
  const Json body = output.value("body", Json());
  FoundFields found;
  found.status = answer->status;
  found.fields = list_json_fields(body);
  // An empty object or array gets no note, although its field list is empty as well.
  if (!body.is_object() && !body.is_array()) found.note = kFindFieldsNotJson;
  return found;
}

OrderedJson found_fields_json(const FoundFields& found) {
  OrderedJson out = OrderedJson::object();
  out["status"] = found.status;
  OrderedJson fields = OrderedJson::array();
  for (const FoundField& field : found.fields) {
    OrderedJson f = OrderedJson::object();
    f["name"] = field.name;
    nodes::write_field_kind(f, field.kind);
    f["example"] = field.example;
    fields.push_back(std::move(f));
  }
  out["fields"] = std::move(fields);
  if (found.note) out["note"] = *found.note;
  return out;
}

}  // namespace vantrel
