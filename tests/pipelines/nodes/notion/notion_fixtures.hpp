// Notion objects as the API of version 2025-09-03 writes them: databases
// holding data sources, pages with typed property values, rich text,
// comments and users. The loopback Notion serves them, and the client peer
// test has the official client's TypeScript types check each one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes::notion_test {

// Builds Notion's JSON objects from a few arguments, filling the rest with fixed values so that
// results can be repeated. Small builders feed larger ones: rich_text goes into titles, comments
// and blocks, schema_property into a data source's properties, and value into a page's. database,
// data_source, page and comment wrap these with ids, times and parents, and list_of wraps results
// for a paged reply. The functions keep no state; the link between a database, its data source and
// a page exists only through the ids the caller passes.
inline constexpr char kBot[] = "7d1e0c3a-0000-4000-8000-0000000000b0";
// The person who owns the bot by default, and the creator of databases, data sources and pages.
// Blocks name kBot instead.
inline constexpr char kMe[] = "7d1e0c3a-0000-4000-8000-0000000000a1";
// Used wherever a builder takes no time of its own.
inline constexpr std::int64_t kCreated = 1'792'000'000'000;  // 2026-10-15

// Ids in Notion's dashed form from a small number: "00000000-0000-4000-8000-0000000000NN" in hex.
inline std::string nid(std::uint32_t n, char kind = 'a') {
  // The number fills the first group and the last 11 digits, and kind comes before those. So
  // nid(900, 'c') is 00000384-0000-4000-8000-c00000000384. kind must be a hex digit for the id to
  // be valid, and different kinds keep equal numbers apart.
  return fmt::format("{:08x}-0000-4000-8000-{}{:011x}", n, kind, n);
}

// Only the id, without name or type: the form used for authors and mentions.
inline Json partial_user(const std::string& id) { return {{"object", "user"}, {"id", id}}; }

inline Json person(const std::string& id, const std::string& name) {
  // The email is the same for everyone, so people differ only by id and name.
  return {{"object", "user"},      {"id", id},         {"name", name},
          {"avatar_url", nullptr}, {"type", "person"}, {"person", {{"email", "someone@example.com"}}}};
}

// The owner sits inside "bot", while the outer id is the bot's own. Code that wants the person
// must read the owner.
inline Json bot_user(const Json& owner) {
  return {{"object", "user"},
          {"id", kBot},
          {"name", "Vantrel"},
          {"avatar_url", nullptr},
          {"type", "bot"},
          {"bot",
           {{"owner", owner},
            {"workspace_name", "Acme"},
            {"workspace_limits", {{"max_file_upload_size_in_bytes", 5242880}}},
            {"workspace_id", nid(900, 'c')}}}};
}

// The text stands in two places that must agree: page() takes the title from plain_text, while the
// fake's write handlers read text.content.
inline Json rich_text(const std::string& text) {
  return {{"type", "text"},
          {"text", {{"content", text}, {"link", nullptr}}},
          {"annotations",
           {{"bold", false},
            {"italic", false},
            {"strikethrough", false},
            {"underline", false},
            {"code", false},
            {"color", "default"}}},
          {"plain_text", text},
          {"href", nullptr}};
}
inline Json rich_texts(const std::string& text) {
  // Empty text gives an empty list and not one empty piece, which is how page() recognizes a page
  // without a title.
  return text.empty() ? Json::array() : Json::array({rich_text(text)});
}

inline Json option(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"color", "default"}, {"description", nullptr}};
}

// The schema of one data source property.
inline Json schema_property(const std::string& id, const std::string& name, const std::string& type,
                            Json config = Json::object()) {
  // The settings sit under a key named after the type, so a "status" property has a "status"
  // object with its options and groups. Types without settings get an empty object.
  return {{"id", id}, {"name", name}, {"type", type}, {"description", nullptr}, {type, std::move(config)}};
}
inline Json status_schema(const std::string& id, const std::string& name, const std::vector<Json>& groups,
                          const std::vector<Json>& options) {
  // Options hold the names; groups refer to them by id only. An option that no group lists is
  // allowed.
  return schema_property(id, name, "status", {{"options", options}, {"groups", groups}});
}
// The order of option_ids matters, since it gives each option its place within the group.
inline Json status_group(const std::string& id, const std::string& name, std::vector<std::string> option_ids) {
  return {{"id", id}, {"name", name}, {"color", "gray"}, {"option_ids", std::move(option_ids)}};
}

// A page's value of one property.
inline Json value(const std::string& id, const std::string& type, Json inner) {
  // As in the schema, the content stands under a key named after the type, so a reader looks at
  // "type" first.
  return {{"id", id}, {"type", type}, {type, std::move(inner)}};
}
// The title property has the fixed id "title", whatever its name is.
inline Json title_value(const std::string& text) { return value("title", "title", rich_texts(text)); }
// A page's chosen option carries no description.
inline Json status_value(const std::string& id, Json chosen) {
  // A null choice is left alone and means that nothing is chosen. chosen is a copy, so the
  // caller's option keeps its description.
  if (chosen.is_object()) chosen.erase("description");
  return value(id, "status", std::move(chosen));
}
inline Json date_value(const std::string& id, Json start, Json end = nullptr) {
  // Without an end the date is a single point, and "end" is null rather than missing.
  return value(id, "date", {{"start", std::move(start)}, {"end", std::move(end)}, {"time_zone", nullptr}});
}
inline Json people_value(const std::string& id, Json people) { return value(id, "people", std::move(people)); }

inline Json database(const std::string& id, const std::string& title, const std::vector<std::string>& sources) {
  Json list = Json::array();
  // The order of the sources is kept, which matters to code that takes the first one. Each gets
  // the database's title as its name.
  for (const auto& source : sources) list.push_back({{"id", source}, {"name", title}});
  return {{"object", "database"},
          {"id", id},
          {"title", rich_texts(title)},
          {"description", Json::array()},
          {"parent", {{"type", "page_id"}, {"page_id", nid(800, 'd')}}},
          {"is_inline", false},
          {"in_trash", false},
          {"archived", false},
          {"is_locked", false},
          {"created_time", iso_time_from_ms(kCreated)},
          {"last_edited_time", iso_time_from_ms(kCreated)},
          {"data_sources", std::move(list)},
          {"icon", nullptr},
          {"cover", nullptr},
          {"url", "https://www.notion.so/" + id},
          {"public_url", nullptr}};
}

inline Json data_source(const std::string& id, const std::string& database_id, const std::string& title,
                        Json properties) {
  // The fake reads parent.database_id when it makes a page. database_parent names the same page as
  // the parent in database().
  return {{"object", "data_source"},
          {"id", id},
          {"title", rich_texts(title)},
          {"description", Json::array()},
          {"parent", {{"type", "database_id"}, {"database_id", database_id}}},
          {"database_parent", {{"type", "page_id"}, {"page_id", nid(800, 'd')}}},
          {"is_inline", false},
          {"archived", false},
          {"in_trash", false},
          {"created_time", iso_time_from_ms(kCreated)},
          {"last_edited_time", iso_time_from_ms(kCreated)},
          {"created_by", partial_user(kMe)},
          {"last_edited_by", partial_user(kMe)},
          {"properties", std::move(properties)},
          {"icon", nullptr},
          {"cover", nullptr},
          {"url", "https://www.notion.so/" + id},
          {"public_url", nullptr}};
}

inline std::string page_url(const std::string& id, const std::string& title) {
  std::string words;
  // Only spaces are replaced, so "Launch plan" becomes "Launch-plan".
  for (char c : title) words += c == ' ' ? '-' : c;
  std::string bare;
  for (char c : id) {
    if (c != '-') bare += c;
  }
  // The id goes last without dashes, after the words and one dash. With an empty title the address
  // is just the 32 digits.
  return "https://www.notion.so/" + (words.empty() ? "" : words + "-") + bare;
}

inline Json page(const std::string& id, const std::string& data_source_id, const std::string& database_id,
                 Json properties, std::int64_t created, std::int64_t edited) {
  std::string title;
  // The title is found by type, because the property may have any name. This must happen before
  // properties is moved into the result below, as the address is made from the title.
  for (auto& [name, property] : properties.items()) {
    if (property.value("type", "") == "title" && !property["title"].empty()) title = property["title"][0]["plain_text"];
  }
  return {{"object", "page"},
          {"id", id},
          {"created_time", iso_time_from_ms(created)},
          {"last_edited_time", iso_time_from_ms(edited)},
          {"created_by", partial_user(kMe)},
          {"last_edited_by", partial_user(kMe)},
          {"cover", nullptr},
          {"icon", nullptr},
          {"parent", {{"type", "data_source_id"}, {"data_source_id", data_source_id}, {"database_id", database_id}}},
          {"archived", false},
          {"is_archived", false},
          {"in_trash", false},
          {"is_locked", false},
          {"properties", std::move(properties)},
          {"url", page_url(id, title)},
          {"public_url", nullptr}};
}

inline Json comment(const std::string& id, const std::string& page_id, std::int64_t at, const std::string& author,
                    const std::string& name, const std::string& text) {
  // discussion_id is the same for every comment, so they all seem to belong to one discussion.
  return {{"object", "comment"},
          {"id", id},
          {"parent", {{"type", "page_id"}, {"page_id", page_id}}},
          {"discussion_id", nid(700, 'e')},
          {"created_time", iso_time_from_ms(at)},
          {"last_edited_time", iso_time_from_ms(at)},
          {"created_by", partial_user(author)},
          {"rich_text", rich_texts(text)},
          {"display_name", {{"type", "user"}, {"resolved_name", name}}}};
}

inline Json paragraph_block(const std::string& id, const std::string& parent, const Json& rich) {
  Json text = Json::array();
  // Pieces are rebuilt from their content alone, so formatting that was sent is lost. A piece
  // without text.content, such as a mention, doesn't fit here.
  for (const Json& piece : rich) text.push_back(rich_text(piece["text"]["content"].get<std::string>()));
  return {{"object", "block"},
          {"id", id},
          {"parent", {{"type", "page_id"}, {"page_id", parent}}},
          {"created_time", iso_time_from_ms(kCreated)},
          {"last_edited_time", iso_time_from_ms(kCreated)},
          {"created_by", partial_user(kBot)},
          {"last_edited_by", partial_user(kBot)},
          {"has_children", false},
          {"archived", false},
          {"in_trash", false},
          {"type", "paragraph"},
          {"paragraph", {{"rich_text", std::move(text)}, {"color", "default"}, {"icon", nullptr}}}};
}

inline Json list_of(Json results, const std::string& type, Json next = nullptr) {
  // Worked out before next is moved away. has_more follows from the cursor, so the two can't
  // disagree; a test that needs them to must write its reply by hand.
  const bool more = !next.is_null();
  return {{"object", "list"}, {"results", std::move(results)}, {"next_cursor", std::move(next)}, {"has_more", more},
          {"type", type},     {type, Json::object()}};
}

}  // namespace vantrel::nodes::notion_test
