// Turning what the user pastes or imports into checked list addresses, and
// saving a named e-mail list: lenient about layout, strict about addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.hpp"
#include "pipelines/store/email_lists.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel {

inline constexpr std::size_t kMaxListTextBytes = 1'048'576;
inline constexpr std::size_t kMaxListAddresses = 500;
inline constexpr char kListTextTooBig[] = "That's too much text for a list (over 1 MB).";

struct ParsedAddresses {
  std::vector<ListAddress> addresses;  // in order of first appearance
  std::vector<std::string> bad;  // the first 20, each cut to 120 characters
  std::size_t bad_count = 0;
  std::vector<std::string> duplicates;  // each once, spelled as first repeated
  std::unordered_set<std::string> seen;  // emails with ASCII letters lowered
};

struct NewList {
  std::string name;
  std::string text;
  std::string note;
};

// Strict: ASCII only, a dotted domain whose last label is letters.
bool is_email_address(std::string_view text);
std::optional<ListAddress> parse_address_entry(std::string_view text);
std::string clean_display_name(std::string_view text);
// One address or several per line; a line of one address and other words is one person.
ParsedAddresses parse_address_text(std::string_view text);
// A CSV or TSV export: a header row names the email and name columns.
ParsedAddresses parse_address_table(std::string_view text);
// {"addresses", "bad", "badCount", "duplicates"}.
OrderedJson write_list_import_summary(const ParsedAddresses& parsed);
OrderedJson list_address_json(const ListAddress& address);

// Checks the list and writes it whole; a failed save leaves the stored list as it was.
std::expected<EmailList, std::string> save_email_list(PipelinesStore& store, const std::optional<std::string>& id,
                                                      const NewList& list, std::uint64_t now_ms);

// The import command's work once the user chose a file: the file read,
// checked and parsed by its extension.
std::expected<OrderedJson, std::string> import_email_addresses_from(const std::string& path);

namespace commands {
class CommandRegistry;
}
// pipelines_import_email_addresses: the desktop's file dialog, then the file
// read as a table or as address text; null when the user cancels.
void bind_email_list_import_command(commands::CommandRegistry& registry);

// The stored lists, each with the names of the pipelines that send to it.
std::expected<OrderedJson, std::string> email_lists_with_users(PipelinesStore& store);
std::expected<NewList, std::string> read_new_list(const Json& value);
OrderedJson email_list_json(const EmailList& list);
// pipelines_email_lists, pipelines_parse_email_addresses,
// pipelines_save_email_list, pipelines_delete_email_list and the NewList record.
void bind_email_list_commands(commands::CommandRegistry& registry);

}  // namespace vantrel
