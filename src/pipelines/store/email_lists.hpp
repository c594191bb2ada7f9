// Named address lists that mail steps can send to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/store/sqlite.hpp"

namespace vantrel {

struct ListAddress {
  std::string email;
  std::optional<std::string> name;

  friend bool operator==(const ListAddress&, const ListAddress&) = default;
};

struct EmailList {
  std::string id;
  std::string name;
  std::vector<ListAddress> addresses;
  std::string note;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
};

// The addresses column; anything that isn't such an array reads as no addresses.
std::vector<ListAddress> read_list_addresses(std::string_view text);

// Every list by name (letter case aside), older first. The caller holds the store lock.
std::expected<std::vector<EmailList>, std::string> list_email_lists(sql::Database& db);

}  // namespace vantrel
