// Reading fixed records from JSON values: members by name in any order (or,
// where a record allows it, as an array in declared order), unknown members
// skipped, and errors that say what was expected.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

// What a value is, for errors: `string "x"`, `integer `5``, `map`, `null`.
std::string describe_json(const Json& value);
// "invalid type: <what it is>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

class RecordReader {
 public:
  // `fields` in declared order; the first `required` of them must be present.
  // `arrays`: the record may also come as an array of its members.
  static std::expected<RecordReader, std::string> open(const Json& value, std::string_view record,
                                                       std::initializer_list<std::string_view> fields,
                                                       std::size_t required, bool arrays);

  // The member's value, or null when absent.
  const Json* find(std::size_t field) const { return values_[field]; }
  // Absent or JSON null.
  bool absent(std::size_t field) const { return !values_[field] || values_[field]->is_null(); }

  std::expected<std::string, std::string> text(std::size_t field) const;
  std::expected<bool, std::string> boolean(std::size_t field) const;
  std::expected<std::uint64_t, std::string> u64(std::size_t field) const;
  std::expected<std::uint32_t, std::string> u32(std::size_t field) const;
  std::expected<std::int64_t, std::string> i64(std::size_t field) const;
  std::expected<double, std::string> f64(std::size_t field) const;
  std::expected<const Json*, std::string> array(std::size_t field) const;
  std::expected<const Json*, std::string> value(std::size_t field) const;
  // Absent or null give none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::size_t field) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::size_t field) const;
  // Maps whose values are whole numbers or booleans.
  std::expected<std::map<std::string, std::int64_t>, std::string> i64_map(std::size_t field) const;
  std::expected<std::map<std::string, bool>, std::string> bool_map(std::size_t field) const;
  // Absent gives false; null is a type error.
  std::expected<bool, std::string> flag(std::size_t field) const;

  std::string missing(std::size_t field) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<const Json*> values_;
};

// The typed reads on their own, for array elements and map values.
std::expected<std::string, std::string> json_text(const Json& value);
std::expected<std::uint64_t, std::string> json_whole_u64(const Json& value);
std::expected<std::int64_t, std::string> json_whole_i64(const Json& value);
// An array of texts.
std::expected<std::vector<std::string>, std::string> json_texts(const Json& value);

// Each element of an array through `read`; the first error stops it.
template <class T>
std::expected<std::vector<T>, std::string> json_records(const Json& list,
                                                        std::expected<T, std::string> (*read)(const Json&)) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto v = read(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace vantrel
