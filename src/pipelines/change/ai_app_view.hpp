// A stored pipeline as an AI app reads it before proposing a change: the
// export's view under short aliases ("n1", "n2"…), personal values left out
// and bound things shown as slots, plus what the change check needs later.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/exchange/export.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

inline constexpr char kCantSharePipeline[] = "Vantrel can't share this pipeline: ";
inline constexpr char kToChangeIt[] =
    "Send the whole pipeline back to propose_change with this handle. Keep the id (n1, n2\u2026) and typeId of every "
    "node you keep; give new nodes new ids. A setting left out or unchanged stays as it is; settings the user picks "
    "(accounts, files, channels) aren't shown and stay. Keep the name. Slots show what the user bound; you can't "
    "change them.";

// What the MCP server keeps under a get_pipeline handle.
struct SharedPipeline {
  std::string text;
  std::string workflow_id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> aliases;  // alias, stored node id
  std::map<std::string, Json> shown_config;                   // by alias
  std::map<std::string, std::pair<double, double>> shown_position;
  std::uint64_t fingerprint = 0;
};

std::expected<SharedPipeline, std::string> pipeline_for_ai_app(const Workflow& workflow,
                                                               const nodes::NodeCatalogue& catalogue,
                                                               const CredentialOrigin& credential_origin,
                                                               const std::optional<std::string>& home,
                                                               std::string_view handle);

}  // namespace vantrel
