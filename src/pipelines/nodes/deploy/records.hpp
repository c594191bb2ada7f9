// The three deploy watcher kinds as the catalogue holds them. Their checks,
// runs and setting checks belong to the deploy watchers, which bind them
// into these slots before the kinds are built; a step whose slot is empty
// answers that this part isn't available yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/set_once.hpp"

namespace vantrel::nodes {

inline constexpr char kDeployNotAvailableYet[] = "This part of Vantrel isn't available yet.";

struct DeployOperations {
  ValidateOperation validate = nullptr;
  MakeTriggerOperation make_trigger = nullptr;
  RunOperation run = nullptr;
};

// The slot of "cloudrun", "ecs" or "aca"; any other source has none.
SetOnce<DeployOperations>* deploy_operations(std::string_view source);

struct DeployDescriptor {
  std::string type_id;
  std::string name;
  std::string description;
  std::string account_label;
  std::string provider;
  std::vector<std::string> scopes;
  std::vector<std::string> extra_keywords;
  std::pair<std::string, Json> first_choice;   // key, schema
  std::pair<std::string, Json> second_choice;
  std::string summary;
  bool traffic_share = false;
  ValidateOperation validate = nullptr;
  MakeTriggerOperation make_trigger = nullptr;
  RunOperation run = nullptr;
};

// A needed text chosen from the `source` list `what`, which depends on the settings `after`.
Json deploy_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after,
                           std::string_view source);
NodeSpec deploy_trigger_spec(const DeployDescriptor& descriptor);
// The 23 fields of a deployment.
std::vector<FieldDoc> deploy_output_fields();

}  // namespace vantrel::nodes
