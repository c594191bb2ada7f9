// Google Cloud for a connected Google account: the settings its steps share,
// Cloud Logging reads under one process-wide budget, the project's Cloud Run
// services, VMs and GKE clusters with their health, Cloud Monitoring alerts,
// and the triggers and steps built on them. Every request goes out through
// the host for the step's account.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/nodes/cloud/positions.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kGcloudNoAccountStep[] = "Connect this step to a Google account's Google Cloud node.";
inline constexpr char kGcloudNoAccountTrigger[] = "No Google account is connected to this trigger.";
inline constexpr char kGcloudNoProject[] = "Choose a project in this step's settings.";
inline constexpr char kGcloudConsole[] = "https://console.cloud.google.com";

// A text member, or "" for anything else.
std::string gcloud_text(const Json& object, std::string_view key);

// Settings pieces.
Json gcloud_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after);
Json gcloud_resource_setting();
Json gcloud_severity_setting(const std::vector<std::string>& values, const std::vector<std::string>& labels);
Json gcloud_contains_setting();

// The scopes a step's `service` needs besides its kind's own.
std::vector<std::string> gcloud_service_scopes(const Json& settings);
// As above; "project" (everything) needs all three.
std::vector<std::string> gcloud_health_scopes(const Json& settings);
std::vector<std::string> validate_gcloud_step(const Json& settings);
std::vector<std::string> validate_gcloud_alert(const Json& settings);
// The trimmed project id. Missing, blank, "." and ".." fail with kGcloudNoProject.
std::expected<std::string, HttpError> gcloud_project(const Json& settings);
// What a step watches in plain words: "all Cloud Run services", "VM web-1"…
std::string gcloud_watch_subject(const Json& settings);

// Cloud Logging filters.
std::string quote_filter_text(std::string_view text);
std::string resource_log_filter(const Json& settings);
std::string gcloud_log_filter(const Json& settings, std::string_view default_severity);
std::string log_filter_since(std::string_view filter, std::int64_t since_ms);

// The read budget: at most 30 entries:list calls per key in any minute, for
// the whole program. True, and counted, when one more is allowed.
bool take_logging_read(std::string_view key, std::int64_t now_ms);
// The failure of a read the budget refused: retryable after a minute.
StepError logging_budget_error(std::string_view project);
// Defined only by the test support library: a new value gives a fresh table.
[[gnu::weak, gnu::visibility("hidden")]] std::uint64_t logging_budget_epoch();

struct LogEntryPage {
  std::vector<Json> entries;
  std::optional<std::string> next_page;
};
std::expected<LogEntryPage, HttpError> list_log_entries(PipelineHost& host, std::string_view account,
                                                        std::string_view project, std::string_view filter,
                                                        std::uint32_t page_size, bool newest_first,
                                                        const std::optional<std::string>& page_token);

std::string log_entry_resource(const Json& entry);
std::string log_entry_text(const Json& entry);
std::string log_entry_link(std::string_view project, const Json& entry);
Json log_entry_record(std::string_view project, const Json& entry);
std::string logs_query_link(std::string_view project, std::string_view filter);
std::expected<StepOutput, StepError> run_gcloud_read_logs(RunContext& context, const Json& settings,
                                                          const Json& input);

// Up to five pages; stops early, incomplete, when the budget says no.
struct LogPages {
  std::vector<Json> entries;
  bool complete = false;
};
std::expected<LogPages, HttpError> gcloud_read_log_pages(PipelineHost& host, std::string_view account,
                                                         std::string_view project, std::string_view filter,
                                                         bool newest_first, std::uint32_t page_size,
                                                         std::int64_t now_ms);
// The entries new since `pos` (oldest first); `pos` moves on only on success.
std::expected<std::vector<Json>, HttpError> gcloud_new_log_entries(PipelineHost& host, std::string_view account,
                                                                   std::string_view project,
                                                                   std::string_view filter, LogPos& pos,
                                                                   std::int64_t now_ms);

// Resource listings, sorted; at most 10 pages each.
struct RunService {
  std::string name, location, ready_status, ready_message;
};
struct VmInstance {
  std::string id, name, zone, status, status_message;
};
struct GkeCluster {
  std::string name, location, status, status_message;
};
std::expected<std::vector<RunService>, HttpError> cloud_run_services(PipelineHost& host, std::string_view account,
                                                                     std::string_view project);
std::expected<std::vector<VmInstance>, HttpError> compute_instances(PipelineHost& host, std::string_view account,
                                                                    std::string_view project);
std::expected<std::vector<GkeCluster>, HttpError> gke_clusters(PipelineHost& host, std::string_view account,
                                                               std::string_view project);
GkeCluster gke_cluster_record(const Json& cluster);

struct ResourceHealth {
  std::string key, name, location, status, detail, link, kind;
  bool healthy = true;
};
// None when the step doesn't watch `kind` ("run", "compute", "gke"); an empty
// id means all of them.
std::optional<std::string> gcloud_watch_target(const Json& settings, std::string_view kind);
std::expected<std::vector<ResourceHealth>, HttpError> gcloud_health_snapshot(PipelineHost& host,
                                                                             std::string_view account,
                                                                             const Json& settings);
Json gcloud_health_event(std::string_view project, const ResourceHealth& record, std::int64_t at_ms);

// Cloud Monitoring alerts.
struct AlertsPage {
  std::vector<Json> alerts;
  std::optional<std::string> next_page;
};
std::expected<AlertsPage, HttpError> list_alerts_page(PipelineHost& host, std::string_view account,
                                                      std::string_view project,
                                                      const std::optional<std::string>& page_token);
std::expected<std::vector<Json>, HttpError> list_alerts_since(PipelineHost& host, std::string_view account,
                                                              std::string_view project, std::int64_t start_ms);
bool alert_matches_settings(const Json& settings, const Json& alert);
Json gcloud_alert_item(std::string_view project, const Json& alert);
std::vector<std::string> unseen_open_alerts(const std::map<std::string, std::int64_t>& open,
                                            const std::vector<std::string>& listed);
// "projects/<project>/alerts/<id>", the id of letters, digits, ".", "_" and "-".
bool is_alert_name_of(std::string_view name, std::string_view project);
// One alert by its name, which must have passed is_alert_name_of.
std::expected<Json, HttpError> read_remembered_alert(PipelineHost& host, std::string_view account,
                                                     std::string_view name);

// Log-error triggers.
std::string gcloud_error_kind(const Json& entry);
std::vector<Json> group_log_lines(std::string_view project, const std::vector<Json>& entries);

// Factories and run operations of the kinds.
std::unique_ptr<NodeTrigger> make_gcloud_log_errors_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_gcloud_new_error_kind_trigger(const Json& settings,
                                                                const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_gcloud_alert_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_gcloud_health_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> run_gcloud_log_trigger(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> run_gcloud_alert_trigger(RunContext& context, const Json& settings,
                                                              const Json& input);
std::expected<StepOutput, StepError> run_gcloud_health_trigger(RunContext& context, const Json& settings,
                                                               const Json& input);

// A settings failure of a run: the message, never retried.
StepError gcloud_settings_error(HttpError error);

}  // namespace vantrel::nodes
