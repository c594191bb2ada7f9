// The quiet, past-due and done trigger kinds of one task service, built from
// the service's words and its scope settings (where to look), and the
// settings-schema pieces those kinds and the status-move kinds share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/followup/followup_operations.hpp"

namespace vantrel::nodes {

// A settings schema being built: the keys in order, their schemas and defaults.
struct SettingsParts {
  std::vector<std::string> order;
  Json properties = Json::object();
  Json defaults = Json::object();
};

// Puts the schema and default under `key` and appends the key to the order
// (a key already there is replaced and moves to the end).
void add_setting(SettingsParts& parts, std::string_view key, Json schema, Json default_value);

// Copies the scope settings in, each shown only when `condition` holds
// (besides any condition it already has).
void merge_scope_settings(SettingsParts& parts, const SettingsParts& scope,
                          const std::optional<std::pair<std::string, std::string>>& condition = std::nullopt);

struct FinishedSettings {
  Json schema;
  Json defaults;
};
// Adds "every" (choices from `min_minutes`) and "privateText", and answers
// the configSchema and defaultConfig.
FinishedSettings finish_followup_settings(SettingsParts parts, std::uint32_t min_minutes, std::string_view noun,
                                          std::string_view every_sentence);

// A text setting whose choices come from the service.
Json service_choice_setting(std::string_view service, std::string_view title, std::string_view what,
                            const std::optional<std::string>& after = std::nullopt);
Json only_mine_setting(std::string_view noun);
Json deliver_setting(std::string_view noun);

// "a task", "an issue": "an" before a lower-case a, e, i, o or u.
std::string with_article(std::string_view word);
// The first character in upper case (full mapping), the rest as it is.
std::string capitalized(std::string_view word);

struct FollowupKindConfig {
  std::optional<std::string> done_id;  // none: no done kind
  std::string quiet_id;
  std::string past_due_id;
  std::string service;  // "jira", ...: category and first keyword
  std::string noun;
  std::string scope_noun;
  std::string display;
  FollowupSamples samples;
  std::optional<PollCost> poll_cost;
};

// Quiet, past due and, with a done id, done; their operations reach the
// service's FollowupSource by its id.
NodeSpecs followup_node_specs(const FollowupKindConfig& config, const SettingsParts& scope);

inline constexpr char kWatchOneEmpty[] = "Paste the link of the one to watch, or set Watch to every open one";
std::vector<std::string> followup_validate(const Json& settings);

// "every" in ms, held between `min_minutes` and a day; none when it isn't a
// text of whole minutes.
std::optional<std::uint64_t> followup_poll_interval(const Json& settings, std::uint32_t min_minutes);

}  // namespace vantrel::nodes
