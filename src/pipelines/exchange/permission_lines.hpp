// What a pipeline may do, one line per permission, as the user reviews it
// before switching the pipeline on; and the slot of the service that works
// the lines out of a pipeline's steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/set_once.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

enum class PermissionClass { sends_out, sensitive, online, code, local_write, local_read };
std::string_view permission_class_name(PermissionClass value);

struct PermissionLine {
  PermissionClass permission_class = PermissionClass::local_read;
  std::string text;
  std::vector<std::string> keys;  // what is stored when the user accepts
  bool is_new = false;            // some key was not accepted before
  std::vector<std::string> code;  // the custom steps' sources the line covers
  bool operator==(const PermissionLine&) const = default;
};
// class, text, keys, new, then code only when not empty.
OrderedJson permission_line_json(const PermissionLine& line);

// Every key of every line, sorted by bytes, each once.
std::vector<std::string> all_permission_keys(const std::vector<PermissionLine>& lines);

struct EmailListSummary {
  std::string name;
  std::size_t addresses = 0;
};

// What the lines are worked out with besides the pipeline itself.
struct PermissionContext {
  // An account's address, or its display name when it has none; none for an unknown id.
  std::function<std::optional<std::string>(std::string_view account_id)> account_label;
  std::function<std::optional<EmailListSummary>(std::string_view list_id)> email_list_summary;
  // For cloud-model steps whose model names no provider.
  std::string cloud_provider;
};

// Marks as new each line with a key outside `accepted`.
using PipelinePermissions = std::function<std::vector<PermissionLine>(
    const Workflow& workflow, const PermissionContext& context, const std::vector<std::string>& accepted)>;

// Empty until the permission rules are set at start-up; while empty a
// pipeline has no lines, so nothing asks for review.
SetOnce<PipelinePermissions>& pipeline_permissions_slot();
std::vector<PermissionLine> pipeline_permissions(const Workflow& workflow, const PermissionContext& context,
                                                 const std::vector<std::string>& accepted);

}  // namespace vantrel
