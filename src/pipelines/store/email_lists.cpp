/*
 * Turns rows of the email_lists table into records for callers. The listing steps through one
 * cached query and hands each addresses column to the JSON reader, which checks the array element
 * by element. Database errors go back to the caller, while unreadable address text only yields an
 * empty list.
 */
#include "pipelines/store/email_lists.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_record.hpp"

namespace vantrel {
namespace {

std::optional<ListAddress> read_list_address(const Json& element) {
  auto r = RecordReader::open(element, "ListAddress", {"email", "name"}, 1, true);
  if (!r) return std::nullopt;
  auto email = r->text(0);
  if (!email) return std::nullopt;
  auto name = r->optional_text(1);
  if (!name) return std::nullopt;
  return ListAddress{std::move(*email), std::move(*name)};
}

}  // namespace

std::vector<ListAddress> read_list_addresses(std::string_view text) {
  auto parsed = parse_json(text);  // white space around the array is allowed
  if (!parsed || !parsed->is_array()) return {};
  std::vector<ListAddress> out;
  for (const Json& element : *parsed) {
    auto address = read_list_address(element);
    // A single bad element empties the result: two good addresses followed by one without a usable
    // email give none, not two.
    if (!address) return {};
    out.push_back(std::move(*address));
  }
  return out;
}

std::expected<std::vector<EmailList>, std::string> list_email_lists(sql::Database& db) {
  auto stmt = db.cached(
      "SELECT id, name, addresses, note, created_ms, updated_ms FROM email_lists "
      "ORDER BY name COLLATE NOCASE, created_ms");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<EmailList> out;
  auto ok = (*stmt)->each_row([&](const sql::Statement& row) -> sql::Status {
    // A time that can't be read as an integer ends the whole listing with an error, unlike damaged
    // addresses.
    auto created = row.integer(4);
    if (!created) return std::unexpected(created.error());
    auto updated = row.integer(5);
    if (!updated) return std::unexpected(updated.error());
    out.push_back(EmailList{row.text(0), row.text(1), read_list_addresses(row.text(2)), row.text(3),
                            sql::from_sql_time(*created), sql::from_sql_time(*updated)});
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace vantrel
