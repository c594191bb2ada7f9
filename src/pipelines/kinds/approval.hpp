// A step that waits for the user: what it asks, and for a send to a cloud
// model, exactly what would leave the computer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"

namespace vantrel {

class Clock;
class PipelinesStore;
struct HistoryKey;

struct CloudPreview {
  std::string provider_label;
  std::string company;
  std::string model_label;
  std::string auth_label;
  std::string system;
  std::string text;
  std::vector<std::string> redactions;
  std::string data_note;
  std::uint64_t estimated_input_tokens = 0;
  std::optional<double> estimated_input_cost_usd;
  std::string url;
  bool refiltered = false;
  std::vector<std::string> warnings;
};

struct ApprovalInfo {
  std::string id;
  std::string run_id;
  std::string workflow_id;
  std::string workflow_name;
  std::string node_id;
  std::string title;
  std::string message;
  Json data;
  std::uint64_t requested_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<CloudPreview> cloud;
  std::optional<std::string> link;
  bool restored = false;  // carried over from before a restart; never stored
};

OrderedJson serialize_cloud_preview(const CloudPreview& preview);
OrderedJson serialize_approval_info(const ApprovalInfo& approval);
std::expected<CloudPreview, std::string> read_cloud_preview(const Json& value);
std::expected<ApprovalInfo, std::string> read_approval_info_json(const Json& value);

// Keeps the approval, sealed, beside its parked run so it survives a restart.
// Without a key nothing is kept; a database error is a diagnostic.
void keep_approval(PipelinesStore& store, const ApprovalInfo& approval, const Clock& clock);
// The approval stored with a parked run, or none when it can't be opened or read.
std::optional<ApprovalInfo> read_approval_info(const HistoryKey* key, const std::optional<std::string>& stored);

}  // namespace vantrel
