// Azure for a connected Microsoft account: Resource Manager requests and
// listings, the settings the Azure steps share, Log Analytics queries with
// their two process-wide workspace caches, and the log-error, alert and
// health triggers with the read-logs step. Every request goes out through
// the host for the step's account.
#pragma once

#include <cstdint>
#include <expected>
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

inline constexpr char kArmBase[] = "https://management.azure.com/";
inline constexpr char kLogAnalyticsBase[] = "https://api.loganalytics.azure.com/v1/";
inline constexpr char kAzurePortal[] = "https://portal.azure.com";
// Names the directory whose token a request needs; the accounts service
// reads it and never sends it on.
inline constexpr char kTenantHeader[] = "x-vantrel-tenant";

inline constexpr char kAzureNoAccountStep[] = "Connect this step to a Microsoft account's Azure node.";
inline constexpr char kAzureNoAccountTrigger[] = "No Microsoft account is connected to this trigger.";
inline constexpr char kAzureNoSubscription[] = "Choose a subscription in this step's settings.";
inline constexpr char kAzureNoWorkspace[] = "Choose a Log Analytics workspace in this step's settings.";
inline constexpr char kAzureNoLogKind[] = "Vantrel doesn't read logs for this service yet. Choose Everything.";
inline constexpr char kAzureNoCustomerId[] = "Azure didn't say this workspace's id.";
inline constexpr char kAzureResourceAgain[] = "Choose the resource again in this step's settings.";
inline constexpr char kLogAnalyticsRole[] =
    "Your account can't read this workspace's logs. In Azure, give it the Log Analytics Reader role on the "
    "workspace (or Reader on its resource group).";
inline constexpr char kArmRole[] =
    "Your account can't read this in Azure. Give it the Reader role on the subscription or resource group (Access "
    "control (IAM) in the Azure portal).";

// Resource Manager.
bool is_azure_resource_id(std::string_view text);
std::vector<std::string> encode_path_segments(std::string_view path);
std::string arm_url(std::string_view path);
// The request for `tenant`'s directory; unchanged when the tenant is empty.
HttpRequest with_tenant(HttpRequest request, std::string_view tenant);
// request_json with Azure's missing-role refusals in plain words.
std::expected<Json, HttpError> azure_request_json(PipelineHost& host, std::string_view account, HttpRequest request);
// Every page's "value" items, following "nextLink" on the ARM base only, up
// to `max_pages`; a failed page fails the whole listing.
std::expected<std::vector<Json>, HttpError> arm_list_all(PipelineHost& host, std::string_view account,
                                                         std::string_view tenant, HttpRequest first,
                                                         std::size_t max_pages);
// The portal page of a resource id, in the directory when one is named.
std::string azure_portal_link(std::string_view tenant, std::string_view id);

// Settings pieces.
Json azure_choice_setting(std::string_view title, std::string_view what, const std::vector<std::string>& after);
Json azure_resource_group_setting();
Json azure_resource_setting();
Json azure_min_level_setting(const std::vector<std::string>& values, const std::vector<std::string>& labels);
Json azure_check_every_setting();

struct AzureResourceKind {
  std::string_view key, label, resource_type, noun;
  std::vector<std::string_view> tables;
};
const AzureResourceKind* azure_resource_kind(std::string_view key);

struct AzureSubscription {
  std::string tenant;  // empty: the account's own directory
  std::string subscription;
};
// "tenant/subscription" or a bare subscription id; fails with kAzureNoSubscription.
std::expected<AzureSubscription, HttpError> azure_subscription_setting(const Json& settings);
bool is_azure_resource_group(std::string_view text);
std::string resource_group_of(std::string_view id);
std::string resource_name_of(std::string_view id);
std::string azure_subscription_label(const Json& settings);
// What a step watches in plain words: "all apps in group prod-rg", "VM web01"…
std::string azure_watch_subject(const Json& settings);
// A text member, or "" for anything else.
std::string azure_text(const Json& object, std::string_view key);

std::vector<std::string> azure_alert_validate(const Json& settings);
std::vector<std::string> azure_health_validate(const Json& settings);
std::vector<std::string> azure_log_validate(const Json& settings);

// Log Analytics.
struct LogTarget {
  std::string tenant, subscription, workspace, customer_id;
  std::vector<std::string> readable, left_out;
};
struct LogWindow {
  bool arrived = false;           // recent: newest first from `start`
  std::int64_t start = 0;         // generation start (recent) or arrival start
  std::int64_t generated_from = 0;  // arrived only
  static LogWindow recent(std::int64_t start_ms) { return LogWindow{false, start_ms, 0}; }
  static LogWindow arrival(std::int64_t arrival_ms, std::int64_t generated_ms) {
    return LogWindow{true, arrival_ms, generated_ms};
  }
};
std::expected<LogTarget, HttpError> log_analytics_target(PipelineHost& host, std::string_view account,
                                                         const Json& settings, std::int64_t now_ms);
std::string kql_string(std::string_view text);
std::optional<std::string> kql_table_piece(std::string_view table, std::string_view time_filter);
std::string azure_log_query(const Json& settings, std::string_view subscription,
                            const std::vector<std::string>& tables, const LogWindow& window, std::string_view level,
                            std::size_t row_limit);
std::expected<std::vector<Json>, HttpError> log_analytics_query(PipelineHost& host, std::string_view account,
                                                                const LogTarget& target, std::string_view kql);
Json azure_log_entry(const LogTarget& target, const Json& row);
std::expected<StepOutput, StepError> azure_read_logs_run(RunContext& context, const Json& settings,
                                                         const Json& input);
// Defined only by the test support library: a new value empties both caches.
[[gnu::weak, gnu::visibility("hidden")]] std::uint64_t workspace_cache_epoch();

// Log-error triggers.
std::string azure_error_kind(const Json& row);
std::expected<std::vector<Json>, HttpError> azure_new_log_lines(PipelineHost& host, std::string_view account,
                                                                const LogTarget& target, const Json& settings,
                                                                LogPos& pos, std::int64_t now_ms);
std::expected<Json, StepError> azure_log_errors_sample(const std::optional<std::string>& account,
                                                       PipelineHost& host, std::int64_t now_ms,
                                                       const Json& settings);

// Alerts Management.
HttpRequest azure_alerts_request(std::string_view tenant, std::string_view subscription, const Json& settings,
                                 std::string_view time_range);
std::expected<std::vector<Json>, HttpError> azure_alerts_since(PipelineHost& host, std::string_view account,
                                                               std::string_view tenant,
                                                               std::string_view subscription, const Json& settings,
                                                               std::int64_t since_ms);
bool azure_alert_matches(const Json& settings, const Json& alert);
Json azure_alert_item(const Json& settings, const Json& alert);

// Resource Health and the activity log.
struct AvailabilityRecord {
  std::string key, id, name, location, state, summary, noun;
  bool healthy = true;
};
std::optional<std::string> azure_resource_noun(std::string_view id, const AzureResourceKind* kind);
std::optional<AvailabilityRecord> parse_availability(const Json& status, const AzureResourceKind* kind,
                                                     bool skip_own);
std::expected<std::vector<AvailabilityRecord>, HttpError> azure_availability_statuses(PipelineHost& host,
                                                                                      std::string_view account,
                                                                                      const Json& settings);
Json health_change_item(const Json& settings, const AvailabilityRecord& record, std::int64_t at_ms);
std::expected<std::vector<Json>, HttpError> azure_failed_operations(PipelineHost& host, std::string_view account,
                                                                    const Json& settings, LogPos& pos,
                                                                    std::int64_t now_ms);

// Factories and run operations of the kinds.
std::unique_ptr<NodeTrigger> azure_log_errors_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> azure_error_kinds_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> azure_alert_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> azure_health_factory(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> azure_log_trigger_run(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> azure_alert_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> azure_health_run(RunContext& context, const Json& settings,
                                                      const Json& input);

}  // namespace vantrel::nodes
