// Which fields an HTTP request step's answer offers the steps after it: one
// real GET with the step's own settings, and the fields of its JSON body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel {

class PipelineHost;

inline constexpr char kFindFieldsGetOnly[] = "Find fields reads the address with GET; choose GET first.";
inline constexpr char kFindFieldsNoAddress[] = "Write an address first.";
inline constexpr char kFindFieldsPlaceholders[] =
    "The address uses {{fields}}, which only a run fills in. Write it with real values to find fields, or use Test "
    "this node.";
inline constexpr char kFindFieldsNotJson[] = "The answer isn't JSON, so it comes as one text: {{body}}.";
inline constexpr std::size_t kMostFoundFields = 100;
inline constexpr std::size_t kFoundNameBytes = 120;
inline constexpr std::size_t kFoundExampleChars = 40;

struct FoundField {
  std::string name;  // a dotted path such as body.user.email
  std::string example;
  nodes::FieldKind kind = nodes::FieldKind::text;
  // Ranking only, never written.
  bool templated = false;
  std::uint32_t rank_depth = 0;
};

struct FoundFields {
  std::uint16_t status = 0;
  std::vector<FoundField> fields;
  std::optional<std::string> note;
};

void walk_json_fields(const std::string& path, const Json& value, std::uint32_t depth, std::vector<FoundField>& list);
// At most 100, the shallow ones kept when there are more.
std::vector<FoundField> list_json_fields(const Json& body);

// The settings checked, the request sent through the host, and the answer's
// fields, or the sentence for the user.
std::expected<FoundFields, std::string> find_fields_task(const Json& settings, PipelineHost& host);

// {status, fields: [{name, kind, example}], note?}, members in that order.
OrderedJson found_fields_json(const FoundFields& found);

}  // namespace vantrel
