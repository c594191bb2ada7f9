// Settings and output fields that the AWS, Google Cloud and Azure log and
// alarm steps share. Each builder returns a fresh value the caller may extend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

// "At least": the lowest level that counts, values and labels in order.
Json severity_choice_setting(const std::vector<std::string>& values, const std::vector<std::string>& labels);
// "Text contains", at most 200 characters.
Json text_contains_setting();
// A needed text chosen from the AWS list `what`, which depends on the settings `after`.
Json aws_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after);
// The seven fields of every read-logs output, then `extra`.
std::vector<FieldDoc> read_logs_output_fields(std::vector<FieldDoc> extra);
// The "severity" member when it is exactly DEBUG, INFO, WARNING, ERROR or
// CRITICAL; otherwise `fallback`.
std::string severity_setting(const Json& settings, std::string_view fallback);
std::vector<std::string> join_kind_lists(const std::vector<std::string>& first, const std::vector<std::string>& second);

}  // namespace vantrel::nodes
