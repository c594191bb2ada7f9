// The text formats the Notion page actions share: "Name: value" property
// lines and the values Notion is sent for them, rich text cut into
// Notion's 2,000-character pieces, and paragraph blocks.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"

namespace vantrel::nodes {
namespace {

// The count is in Unicode scalars, not bytes: rich_text_pieces steps through a UTF-32 string by
// this amount, so a cut never lands inside a multi-byte character.
constexpr std::size_t kNotionRichTextPiece = 2000;

// Only A to Z are folded. Other bytes must match exactly, so property names that differ in the
// case of an accented letter count as different.
bool notion_same_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A decimal floating-point number; infinite and not-a-number as none.
std::optional<std::optional<double>> notion_read_number(std::string_view text) {
  // from_chars doesn't accept a leading plus, so one is dropped first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The outer optional is empty when the text isn't a number at all: nothing there, or something
  // left over, as in "12kg".
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  // The inner optional is empty when the text is a number with no usable double, such as "1e999".
  // The caller sends null for that instead of refusing the line.
  if (error == std::errc::result_out_of_range) return std::optional<double>();
  if (error != std::errc() || !std::isfinite(value)) return std::optional<double>();
  return std::optional<double>(value);
}

std::expected<Json, std::string> notion_property_value(std::string_view property, std::string_view type,
                                                       const std::string& raw) {
  const std::string value(trim_unicode_space(raw));
  // Text types take the raw string, so outer spaces survive here, while the other single-value
  // types use the trimmed copy. Empty text becomes an empty array.
  if (type == "title" || type == "rich_text") return Json{{std::string(type), rich_text_pieces(raw)}};
  if (type == "url" || type == "email" || type == "phone_number") return Json{{std::string(type), value}};
  if (type == "select" || type == "status") return Json{{std::string(type), {{"name", value}}}};
  if (type == "multi_select") {
    Json options = Json::array();
    std::string_view rest = raw;
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, substr runs to the end and takes the last option. Blank pieces are
      // skipped, so "Red, , Blue" gives two options and an empty value gives an empty array, which
      // is not an error.
      const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
      if (!piece.empty()) options.push_back({{"name", std::string(piece)}});
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return Json{{"multi_select", std::move(options)}};
  }
  if (type == "number") {
    auto number = notion_read_number(value);
    if (!number) return std::unexpected(fmt::format("{} needs a number, not \u201c{}\u201d.", property, raw));
    return Json{{"number", *number ? Json(**number) : Json(nullptr)}};
  }
  if (type == "date") {
    if (!parse_date_time(value)) {
      return std::unexpected(fmt::format("{} needs a date such as 2026-10-20, not \u201c{}\u201d.", property, value));
    }
    std::string start = value;
    // Turns "2026-10-20 14:30" into "2026-10-20T14:30". A date without a time has no space and
    // goes out unchanged.
    if (const auto space = start.find(' '); space != std::string::npos) start[space] = 'T';
    return Json{{"date", {{"start", start}}}};
  }
  if (type == "checkbox") {
    static constexpr std::string_view kYes[] = {"true", "done", "yes", "on", "1", "x"};
    const std::string lower = unicode_lower(value);
    // Any text outside the list, "no" and empty text included, unticks the box; a checkbox line is
    // never refused.
    return Json{{"checkbox", std::find(std::begin(kYes), std::end(kYes), lower) != std::end(kYes)}};
  }
  std::string kind(type);
  std::replace(kind.begin(), kind.end(), '_', ' ');
  return std::unexpected(fmt::format("Vantrel can't fill {} (a {} property) yet.", property, kind));
}

}  // namespace

std::vector<PropertyLine> parse_property_lines(std::string_view text) {
  std::vector<PropertyLine> lines;
  // One final newline is dropped so that it doesn't add an empty continuation line to the last
  // value.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return lines;
  while (true) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    // The first colon decides: "Time: 14:30" is named Time with the value "14:30". A colon
    // followed by two slashes doesn't start a property, so a bare link on its own line continues
    // the value above it.
    const bool starts = colon != std::string_view::npos && !trim_unicode_space(line.substr(0, colon)).empty() &&
                        line.substr(colon + 1, 2) != "//";
    if (starts) {
      lines.push_back({std::string(trim_unicode_space(line.substr(0, colon))),
                       std::string(trim_unicode_space(line.substr(colon + 1)))});
    } else if (!lines.empty()) {
      // Blank lines between properties land here too and add a newline to the value. Lines before
      // the first property are dropped without an error.
      lines.back().value += "\n" + std::string(trim_unicode_space(line));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Json property_lines_json(const std::vector<PropertyLine>& lines) {
  Json out = Json::array();
  // Each line becomes a two-element array, which keeps the typed order and repeated names; an
  // object would keep neither reliably.
  for (const PropertyLine& line : lines) out.push_back({line.name, line.value});
  return out;
}

PropertyList property_list(const Json& object) {
  PropertyList list;
  const Json* properties = find_member(object, "properties");
  // A missing or malformed "properties" gives an empty list, and build_property_values then
  // refuses the first line it gets.
  if (properties == nullptr || !properties->is_object()) return list;
  for (const auto& [name, property] : properties->items()) list.emplace_back(name, notion_text(property, "type"));
  return list;
}

std::expected<Json, std::string> build_property_values(const std::vector<PropertyLine>& lines,
                                                       const PropertyList& properties) {
  Json values = Json::object();
  for (const PropertyLine& line : lines) {
    auto found = std::find_if(properties.begin(), properties.end(), [&](const auto& property) {
      return notion_same_ascii_folded(property.first, line.name);
    });
    if (found == properties.end()) {
      return std::unexpected(fmt::format("This database has no property called \u201c{}\u201d.", line.name));
    }
    auto value = notion_property_value(found->first, found->second, line.value);
    if (!value) return std::unexpected(std::move(value.error()));
    // The key is the database's spelling, not the typed one, so "status" is stored under "Status".
    // If two lines name the same property, the later one wins. The first bad line ends the whole
    // build, so no partial object is returned.
    values[found->first] = std::move(*value);
  }
  return values;
}

Json rich_text_pieces(std::string_view text) {
  Json pieces = Json::array();
  const std::u32string scalars = utf8_scalars(text);
  // 4,500 scalars give pieces of 2,000, 2,000 and 500. Empty text never enters the loop and gives
  // an empty array.
  for (std::size_t at = 0; at < scalars.size(); at += kNotionRichTextPiece) {
    pieces.push_back(
        {{"type", "text"},
         {"text", {{"content", scalars_utf8(std::u32string_view(scalars).substr(at, kNotionRichTextPiece))}}}});
  }
  return pieces;
}

// Every newline starts another paragraph: "a\n\nb" gives three blocks, the middle one with no
// text. Empty text still gives one block, and a trailing newline gives an extra empty one.
Json paragraph_blocks(std::string_view text) {
  Json blocks = Json::array();
  while (true) {
    const auto end = text.find('\n');
    blocks.push_back({{"object", "block"},
                      {"type", "paragraph"},
                      {"paragraph", {{"rich_text", rich_text_pieces(text.substr(0, end))}}}});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return blocks;
}

}  // namespace vantrel::nodes
