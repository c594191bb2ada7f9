/*
 * Turns parsed JSON values into typed fields, with errors that name what was found and what was
 * wanted. open matches a value's members to the declared fields once, and the typed reads then go
 * by a field's position in that list. The reader keeps pointers into the document and views of the
 * field names, so both must outlive it. Positions aren't range-checked: a caller passes only
 * indexes below the number of declared fields.
 */
#include "base/json_record.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel {

// A string goes through write_json, so it appears quoted and escaped; the default covers
// nlohmann's binary and discarded types.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_double(value.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", write_json(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

// Fills one slot per declared field, from an object by name or from an array by position; a slot
// left null means the field is absent.
std::expected<RecordReader, std::string> RecordReader::open(const Json& value, std::string_view record,
                                                            std::initializer_list<std::string_view> fields,
                                                            std::size_t required, bool arrays) {
  RecordReader reader;
  reader.names_.assign(fields.begin(), fields.end());
  reader.values_.assign(fields.size(), nullptr);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < reader.names_.size(); ++i) {
        if (reader.names_[i] == it.key()) reader.values_[i] = &it.value();
      }
    }
    // Checked in declared order, so with several fields missing the error names the first declared
    // one.
    for (std::size_t i = 0; i < required; ++i) {
      if (!reader.values_[i]) return std::unexpected(reader.missing(i));
    }
    return reader;
  }
  if (arrays && value.is_array()) {
    // With 3 fields of which 2 are required, lengths 2 and 3 pass; at length 2 the third slot
    // stays null and reads as absent.
    if (value.size() < required || value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         record, fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) reader.values_[i] = &value[i];
    return reader;
  }
  // An array lands here too when the record doesn't allow that form, and is reported as a
  // sequence.
  return std::unexpected(invalid_type(value, fmt::format("struct {}", record)));
}

std::string RecordReader::missing(std::size_t field) const { return fmt::format("missing field `{}`", names_[field]); }

std::expected<std::string, std::string> json_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Tells two failures apart: an integer that json_u64 turns down is an invalid value, while
// anything else it turns down, such as text, is an invalid type.
std::expected<std::uint64_t, std::string> json_whole_u64(const Json& value) {
  if (auto u = json_u64(value)) return *u;
  if (value.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected u64", describe_json(value)));
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::int64_t, std::string> json_whole_i64(const Json& value) {
  if (auto i = json_i64(value)) return *i;
  // A number stored as signed already fits i64, so only the unsigned kind can be out of range, as
  // 9223372036854775808 is.
  if (value.is_number_unsigned()) {
    return std::unexpected(fmt::format("invalid value: {}, expected i64", describe_json(value)));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

namespace {

// Reads each member through `read`; the first failure drops the whole map. The result is sorted by
// key, whatever order the document had.
template <class T, class Read>
std::expected<std::map<std::string, T>, std::string> json_map(const Json& value, Read read) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto item = read(it.value());
    if (!item) return std::unexpected(std::move(item.error()));
    out.insert_or_assign(it.key(), *item);
  }
  return out;
}

std::expected<bool, std::string> json_boolean(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace

// One item that isn't a string fails the whole list with that item's error, which doesn't give its
// position.
std::expected<std::vector<std::string>, std::string> json_texts(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto text = json_text(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::string, std::string> RecordReader::text(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_text(*values_[field]);
}

std::expected<bool, std::string> RecordReader::boolean(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_boolean(*values_[field]);
}

std::expected<std::uint64_t, std::string> RecordReader::u64(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_whole_u64(*values_[field]);
}

// Reads through u64 first, so a value of the wrong type gets an error that expects u64; only one
// past the limit names u32: 4294967295 passes, 4294967296 doesn't.
std::expected<std::uint32_t, std::string> RecordReader::u32(std::size_t field) const {
  auto v = u64(field);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", *v));
  }
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::int64_t, std::string> RecordReader::i64(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_whole_i64(*values_[field]);
}

std::expected<std::map<std::string, std::int64_t>, std::string> RecordReader::i64_map(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_map<std::int64_t>(*values_[field], json_whole_i64);
}

std::expected<std::map<std::string, bool>, std::string> RecordReader::bool_map(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return json_map<bool>(*values_[field], json_boolean);
}

// Any JSON number will do, integers included; a whole number beyond 2^53 may be rounded on its way
// to double.
std::expected<double, std::string> RecordReader::f64(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  if (!values_[field]->is_number()) return std::unexpected(invalid_type(*values_[field], "f64"));
  return values_[field]->get<double>();
}

// The pointer leads into the document given to open, not to a copy, and is valid only as long as
// that is.
std::expected<const Json*, std::string> RecordReader::array(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  if (!values_[field]->is_array()) return std::unexpected(invalid_type(*values_[field], "a sequence"));
  return values_[field];
}

// A JSON null counts as present here, unlike in the optional reads.
std::expected<const Json*, std::string> RecordReader::value(std::size_t field) const {
  if (!values_[field]) return std::unexpected(missing(field));
  return values_[field];
}

std::expected<std::optional<std::string>, std::string> RecordReader::optional_text(std::size_t field) const {
  if (absent(field)) return std::optional<std::string>();
  auto v = json_text(*values_[field]);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

std::expected<std::optional<std::uint64_t>, std::string> RecordReader::optional_u64(std::size_t field) const {
  if (absent(field)) return std::optional<std::uint64_t>();
  auto v = json_whole_u64(*values_[field]);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

std::expected<bool, std::string> RecordReader::flag(std::size_t field) const {
  // Tests the pointer rather than absent(), which would let a null pass as false.
  if (!values_[field]) return false;
  return boolean(field);
}

}  // namespace vantrel
