/*
 * Turns permission lines into JSON and into a plain key list, and hands the question of what a
 * pipeline may do to a function held in a process-wide slot. The slot is read on every call, so
 * the function may be set after other code has started. Callers need not know which rules are
 * behind it.
 */
#include "pipelines/exchange/permission_lines.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vantrel {

std::string_view permission_class_name(PermissionClass value) {
  switch (value) {
    case PermissionClass::sends_out: return "sendsOut";
    case PermissionClass::sensitive: return "sensitive";
    case PermissionClass::online: return "online";
    case PermissionClass::code: return "code";
    case PermissionClass::local_write: return "localWrite";
    case PermissionClass::local_read: return "localRead";
  }
  // Reached by a value outside the enum, which a cast can produce.
  return "localRead";
}

OrderedJson permission_line_json(const PermissionLine& line) {
  OrderedJson out = OrderedJson::object();
  out["class"] = permission_class_name(line.permission_class);
  out["text"] = line.text;
  out["keys"] = line.keys;
  out["new"] = line.is_new;
  if (!line.code.empty()) out["code"] = line.code;
  return out;
}

std::vector<std::string> all_permission_keys(const std::vector<PermissionLine>& lines) {
  std::vector<std::string> keys;
  for (const auto& line : lines) keys.insert(keys.end(), line.keys.begin(), line.keys.end());
  std::sort(keys.begin(), keys.end());
  // unique joins equal neighbours, so the sort has to come first.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

SetOnce<PipelinePermissions>& pipeline_permissions_slot() {
  static SetOnce<PipelinePermissions> slot;
  return slot;
}

std::vector<PermissionLine> pipeline_permissions(const Workflow& workflow, const PermissionContext& context,
                                                 const std::vector<std::string>& accepted) {
  const auto* rules = pipeline_permissions_slot().get();
  // Both the slot and the function in it may be empty, and calling an empty std::function would
  // throw.
  if (!rules || !*rules) return {};
  return (*rules)(workflow, context, accepted);
}

}  // namespace vantrel
