// Resource Health and the activity log: what the watched resources'
// availability says, the failed operations since the last check, the health
// trigger built on both, and its test run.
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kHealthApi[] = "2025-05-01";
constexpr char kActivityApi[] = "2015-04-01";
// Kept in lower case because parse_availability looks for it in a lowercased id.
constexpr char kCurrentStatus[] = "/providers/microsoft.resourcehealth/availabilitystatuses/current";
constexpr std::size_t kHealthPages = 5;
constexpr std::size_t kActivityPages = 3;
constexpr std::size_t kHealthItemsPerCheck = 10;
// Each activity query reaches back 20 minutes before the last check, so an event that turns up
// late in the log is still found.
constexpr std::int64_t kActivityOverlapMs = 1'200'000;
// 21 minutes, one more than the overlap. It must stay longer than kActivityOverlapMs: an id
// forgotten while the next query can still return its event would be reported twice.
constexpr std::int64_t kEventsKeptMs = 1'260'000;
constexpr std::size_t kAzureSummaryChars = 2000;

// A missing member gives a reference to one static null value, so the result never dangles for
// that reason. A found member is a reference into the object, which must outlive it.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json none;
  const Json* value = find_member(object, key);
  return value ? *value : none;
}

// Empty, "*" and "everything" all mean that no single resource was picked, which sends the callers
// to the group or the whole subscription.
bool names_one_resource(const std::string& resource) {
  return !resource.empty() && resource != "*" && resource != "everything";
}

// "/providers/<namespace>/<type>/" and, for each further type, one name
// segment and "/<type>/".
bool is_of_type(std::string_view id, std::string_view resource_type) {
  // Both sides are compared in lower case, so the casing of an id doesn't matter.
  const std::string lower_id = ascii_lower(id);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto slash = resource_type.find('/', at);
    parts.push_back(ascii_lower(resource_type.substr(at, slash == std::string_view::npos ? slash : slash - at)));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  // A type needs a namespace and at least one type name; the empty type of "everything" splits
  // into one empty part and matches nothing.
  if (parts.size() < 2) return false;
  const std::string head = "/providers/" + parts[0] + "/" + parts[1] + "/";
  // Tries each place where the head occurs, since an id can hold more than one "/providers/" and
  // the first may not lead to the full type.
  for (auto found = lower_id.find(head); found != std::string::npos; found = lower_id.find(head, found + 1)) {
    std::size_t at = found + head.size();
    bool whole = true;
    for (std::size_t i = 2; i < parts.size() && whole; ++i) {
      const auto slash = lower_id.find('/', at);
      const std::string next = "/" + parts[i] + "/";
      // For Microsoft.Sql/servers/databases, ".../servers/s1/databases/db1" matches: the name s1
      // is skipped and "/databases/" follows. ".../servers/s1" fails because no slash follows the
      // name. What comes after the last type isn't checked, so resources nested below also match.
      if (slash == std::string::npos || slash == at || lower_id.compare(slash, next.size(), next) != 0) {
        whole = false;
      } else {
        at = slash + next.size();
      }
    }
    if (whole) return true;
  }
  return false;
}

// Used for portal links; a setting without a slash has no tenant, and azure_portal_link then
// leaves that part out.
std::string tenant_in_setting(const Json& settings) {
  const std::string subscription = azure_text(settings, "subscription");
  const auto slash = subscription.find('/');
  return slash == std::string::npos ? std::string() : subscription.substr(0, slash);
}

std::string failure_text(const Json& event) {
  const Json& properties = member_or_null(event, "properties");
  const std::string status_message = azure_text(properties, "statusMessage");
  // statusMessage is a string that may itself hold JSON, so it is parsed a second time. If it
  // doesn't parse or holds no message, the text falls back to subStatus and then to "Failed".
  if (auto parsed = parse_json(status_message)) {
    const Json* whole = &*parsed;
    // The nested form comes first: {"error":{"message":"Quota exceeded"}} gives "Quota exceeded".
    // A top-level message is read only when the nested one is missing or isn't a string; an empty
    // message ends the search with "Failed".
    for (const Json* holder : {find_member(*parsed, "error"), whole}) {
      const Json* message = holder ? find_member(*holder, "message") : nullptr;
      if (message && message->is_string()) {
        const std::string& text = message->get_ref<const std::string&>();
        return text.empty() ? "Failed" : text;
      }
    }
  }
  const std::string sub_status = azure_text(member_or_null(event, "subStatus"), "localizedValue");
  return sub_status.empty() ? "Failed" : sub_status;
}

Json operation_item(const Json& settings, const Json& event, std::uint64_t count) {
  const Json& operation = member_or_null(event, "operationName");
  std::string label = azure_text(operation, "localizedValue");
  // The readable label is preferred, then the raw operation value, so the item's name never starts
  // blank.
  if (label.empty()) label = azure_text(operation, "value");
  if (label.empty()) label = "An operation";
  const std::string resource_id = azure_text(event, "resourceId");
  const std::string resource = resource_name_of(resource_id);
  const std::string level = azure_text(event, "level");
  Json item = Json::object();
  item["cloud"] = "azure";
  item["where"] = azure_subscription_label(settings);
  item["resource"] = resource;
  item["resourceGroup"] = member_or_null(event, "resourceGroupName");
  item["name"] = fmt::format("{} failed on {}", label, resource);
  item["state"] = "firing";
  item["severity"] = level.empty() ? "Error" : level;
  item["kind"] = "operation";
  item["startedAt"] = member_or_null(event, "eventTimestamp");
  item["summary"] = truncate_with_ellipsis(failure_text(event), kAzureSummaryChars);
  item["count"] = count;
  item["link"] = azure_portal_link(tenant_in_setting(settings), resource_id);
  return item;
}

// One item per resource and operation, in the order they first failed.
std::vector<Json> operation_items(const Json& settings, const std::vector<Json>& events) {
  // Holds pointers into events, which must stay unchanged until the items are built.
  std::vector<std::pair<std::string, const Json*>> groups;
  std::map<std::string, std::uint64_t> counts;
  for (const Json& event : events) {
    // The resource id is lowercased so that the same resource written in different casing falls
    // into one group.
    const std::string key = ascii_lower(azure_text(event, "resourceId")) + "|" +
                            azure_text(member_or_null(event, "operationName"), "value");
    // Only the first event of a key opens a group, and later ones just raise the count: A, B, A
    // gives groups A and B with counts 2 and 1. The item takes its time, level and text from that
    // first event.
    if (counts[key]++ == 0) groups.emplace_back(key, &event);
  }
  std::vector<Json> items;
  for (const auto& [key, event] : groups) items.push_back(operation_item(settings, *event, counts[key]));
  return items;
}

// Failed operations are reported unless the setting turns them off.
bool operations_wanted(const Json& settings) { return bool_member(settings, "operations").value_or(true); }

// Takes the starting picture without producing items. A resource that is already down is stored as
// down, so the first check stays silent about it until it changes.
std::expected<HealthPos, HttpError> start_azure_health(const CursorCall& call) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  auto records = azure_availability_statuses(call.host, call.account, call.settings);
  if (!records) return std::unexpected(std::move(records.error()));
  HealthPos pos;
  for (const auto& record : *records) pos.healthy[record.key] = record.healthy;
  pos.logs.hw = now;
  // Events stamped before this moment are never reported, though the overlap makes the first
  // queries return them.
  pos.logs.since = now;
  if (operations_wanted(call.settings)) {
    // Only fills `seen` with the last 20 minutes' events.
    auto events = azure_failed_operations(call.host, call.account, call.settings, pos.logs, now);
    if (!events) return std::unexpected(std::move(events.error()));
  }
  return pos;
}

// Compares the present health with the saved one, adds the new failed operations and returns both
// with the updated memory. pos is a copy, so when either request fails no half-updated memory is
// handed back and changes already found are dropped with it.
std::expected<CursorFetch<HealthPos>, HttpError> fetch_azure_health(const CursorCall& call, HealthPos pos) {
  const auto now = static_cast<std::int64_t>(call.now_ms);
  const bool recovered = bool_member(call.settings, "recovered").value_or(true);
  auto records = azure_availability_statuses(call.host, call.account, call.settings);
  if (!records) return std::unexpected(std::move(records.error()));
  CursorFetch<HealthPos> fetched;
  std::map<std::string, bool> healthy;
  for (const auto& record : *records) {
    const auto saved = pos.healthy.find(record.key);
    const bool was_known = saved != pos.healthy.end();
    // Known healthy to down fires, and so does a resource first seen down. Down to healthy is
    // reported only with the recovered setting on; down to down and first seen healthy stay
    // silent.
    const bool changed = record.healthy ? (was_known && !saved->second && recovered)
                                        : (!was_known || saved->second);
    if (changed) fetched.records.push_back(health_change_item(call.settings, record, now));
    healthy[record.key] = record.healthy;
  }
  // The map is replaced, not merged, so a resource missing from this answer is forgotten and
  // counts as new if it returns: down, it fires again.
  pos.healthy = std::move(healthy);
  if (operations_wanted(call.settings)) {
    // Updates pos.logs in place, so this call must come before pos is moved into the result.
    auto events = azure_failed_operations(call.host, call.account, call.settings, pos.logs, now);
    if (!events) return std::unexpected(std::move(events.error()));
    for (Json& item : operation_items(call.settings, *events)) fetched.records.push_back(std::move(item));
  }
  fetched.memory = std::move(pos);
  return fetched;
}

std::shared_ptr<const CursorService<HealthPos>> azure_health_service() {
  auto service = std::make_shared<CursorService<HealthPos>>();
  service->service = "Azure";
  service->diagnostic = "Azure health";
  service->no_account = kAzureNoAccountTrigger;
  service->memory_word = "azure-health";
  service->per_check = kHealthItemsPerCheck;
  // Memory that can't be read gives nullopt rather than an empty position, against which each
  // resource now down would look new and fire.
  service->read = [](std::string_view text) -> std::optional<HealthPos> {
    auto pos = health_pos_from_json(text);
    if (!pos) return std::nullopt;
    return std::move(*pos);
  };
  service->write = health_pos_to_json;
  service->start = start_azure_health;
  service->fetch = fetch_azure_health;
  // The fetch already builds finished items, so nothing is left to convert or drop here.
  service->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  return service;
}

}  // namespace

// Serves as both the noun for sentences and the type filter: nullopt means the id isn't of the
// chosen kind. With no kind, or "everything", there is always a noun, at worst "resource".
std::optional<std::string> azure_resource_noun(std::string_view id, const AzureResourceKind* kind) {
  if (kind && kind->key != "everything") {
    if (is_of_type(id, kind->resource_type)) return std::string(kind->noun);
    return std::nullopt;
  }
  // These keys must exist in the table of azure_resource_kind, because the pointer it returns is
  // used without a null check.
  for (std::string_view key : {"web", "containerapp", "vm", "aks", "sql"}) {
    const AzureResourceKind* known = azure_resource_kind(key);
    if (is_of_type(id, known->resource_type)) return std::string(known->noun);
  }
  return "resource";
}

std::optional<AvailabilityRecord> parse_availability(const Json& status, const AzureResourceKind* kind,
                                                     bool skip_own) {
  const Json* id_value = find_member(status, "id");
  if (!id_value || !id_value->is_string()) return std::nullopt;
  const std::string& full = id_value->get_ref<const std::string&>();
  // The position is found in the lowercased copy but applied to the original, which works because
  // lowering ASCII letters doesn't change the length. Cutting the suffix leaves the id of the
  // resource itself.
  const auto current = ascii_lower(full).find(kCurrentStatus);
  const std::string id = current == std::string::npos ? full : full.substr(0, current);
  auto noun = azure_resource_noun(id, kind);
  if (!noun) return std::nullopt;
  const Json& properties = member_or_null(status, "properties");
  std::string state = azure_text(properties, "availabilityState");
  // The member must be known to exist before operator[] is used, as a const JSON object can't add
  // a missing key. A missing or non-string state becomes "Unknown", which doesn't count as down.
  if (!find_member(properties, "availabilityState") || !properties["availabilityState"].is_string()) state = "Unknown";
  const std::string reason = ascii_lower(azure_text(properties, "reasonType"));
  const bool by_owner = reason.find("customer") != std::string::npos || reason.find("user") != std::string::npos;
  const bool down = state == "Degraded" || state == "Unavailable";

  AvailabilityRecord record;
  // With skipOwn on, an Unavailable resource whose reason names the customer or user counts as
  // healthy and shows as "Unavailable (by you)". With it off, the same resource is down and its
  // state is shown plain.
  record.healthy = !down || (skip_own && by_owner);
  record.state = record.healthy && by_owner ? fmt::format("{} (by you)", state) : state;
  // The key is what the saved memory is compared by, so it is lowercased to survive a change of
  // casing; id keeps the original spelling for links.
  record.key = ascii_lower(id);
  record.id = id;
  record.name = resource_name_of(id);
  record.location = azure_text(status, "location");
  record.summary = azure_text(properties, "summary");
  if (record.summary.empty()) record.summary = azure_text(properties, "detailedStatus");
  record.noun = std::move(*noun);
  return record;
}

// One picked resource is asked for directly; otherwise the group or subscription is listed and
// narrowed by kind. An empty result is a success, so callers must handle it.
std::expected<std::vector<AvailabilityRecord>, HttpError> azure_availability_statuses(PipelineHost& host,
                                                                                      std::string_view account,
                                                                                      const Json& settings) {
  auto subscription = azure_subscription_setting(settings);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  const AzureResourceKind* kind = azure_resource_kind(azure_text(settings, "service"));
  const bool skip_own = bool_member(settings, "skipOwn").value_or(false);
  const std::string resource = azure_text(settings, "resource");
  const std::string group = azure_text(settings, "resourceGroup");
  std::vector<AvailabilityRecord> records;

  if (names_one_resource(resource)) {
    // Checked before the id goes into an address, so a malformed one ends here without a request.
    if (!is_azure_resource_id(resource)) {
      HttpError error;
      error.message = kAzureResourceAgain;
      return std::unexpected(std::move(error));
    }
    HttpRequest request;
    request.url = arm_url(resource + "/providers/Microsoft.ResourceHealth/availabilityStatuses/current");
    request.query = {{"api-version", kHealthApi}};
    auto answer = azure_request_json(host, account, with_tenant(std::move(request), subscription->tenant));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The kind is left out because the resource was picked by id, so its type must not filter it
    // away.
    if (auto record = parse_availability(*answer, nullptr, skip_own)) records.push_back(std::move(*record));
    return records;
  }

  std::string path = "subscriptions/" + percent_encode(subscription->subscription);
  if (!group.empty() && group != "*") {
    // "." or ".." would read another scope than the group.
    auto segment = encode_path_segment(group);
    if (!segment) return std::unexpected(local_refusal(segment.error().message));
    path += "/resourceGroups/" + *segment;
  }
  HttpRequest request;
  // Joined by hand instead of through arm_url, because the pieces are already encoded and a second
  // pass would turn their "%" into "%25".
  request.url = std::string(kArmBase) + path + "/providers/Microsoft.ResourceHealth/availabilityStatuses";
  request.query = {{"api-version", kHealthApi}};
  auto listed = arm_list_all(host, account, subscription->tenant, std::move(request), kHealthPages);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const Json& status : *listed) {
    if (auto record = parse_availability(status, kind, skip_own)) records.push_back(std::move(*record));
  }
  return records;
}

// Builds the item for one change: "VM web-1 is Unavailable: <summary>" when down, "VM web-1 is
// Available again" when healthy. It trusts the caller that a change took place and compares
// nothing itself.
Json health_change_item(const Json& settings, const AvailabilityRecord& record, std::int64_t at_ms) {
  const std::string subject = fmt::format("{} {}", record.noun, record.name);
  std::string summary;
  if (record.healthy) {
    summary = fmt::format("{} is {} again", subject, record.state);
  } else if (!record.summary.empty()) {
    summary = fmt::format("{} is {}: {}", subject, record.state, record.summary);
  } else {
    summary = fmt::format("{} is {}", subject, record.state);
  }
  Json item = Json::object();
  item["cloud"] = "azure";
  item["where"] = azure_subscription_label(settings);
  item["resource"] = record.name;
  item["resourceGroup"] = resource_group_of(record.id);
  item["location"] = record.location;
  item["name"] = fmt::format("{} {}", subject, record.healthy ? "recovered" : "is unhealthy");
  item["state"] = record.healthy ? "resolved" : "firing";
  item["severity"] = record.healthy ? "info" : "error";
  item["kind"] = "status";
  item["status"] = record.state;
  // This is the time the caller passes in, so for a health check it tells when the change was
  // noticed, not when it began.
  item["startedAt"] = iso_time_from_ms(at_ms);
  item["summary"] = std::move(summary);
  item["link"] = azure_portal_link(tenant_in_setting(settings), record.id);
  return item;
}

// Returns failed operations not seen before and moves pos forward. Errors return before pos is
// touched, so the next try covers the same stretch again.
std::expected<std::vector<Json>, HttpError> azure_failed_operations(PipelineHost& host, std::string_view account,
                                                                    const Json& settings, LogPos& pos,
                                                                    std::int64_t now_ms) {
  auto subscription = azure_subscription_setting(settings);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  const AzureResourceKind* kind = azure_resource_kind(azure_text(settings, "service"));
  const std::string resource = azure_text(settings, "resource");
  const std::string group = azure_text(settings, "resourceGroup");
  // With the last check at 12:00 and now 12:05, this asks for 11:40 to 12:05; the repeated part is
  // sorted out through pos.seen.
  std::string filter = fmt::format("eventTimestamp ge '{}' and eventTimestamp le '{}'",
                                   iso_time_from_ms(pos.hw - kActivityOverlapMs), iso_time_from_ms(now_ms));
  // A single resource takes precedence over the group, and with neither the whole subscription is
  // read.
  if (names_one_resource(resource)) {
    filter += " and resourceUri eq " + odata_string(resource);
  } else if (!group.empty() && group != "*") {
    filter += " and resourceGroupName eq " + odata_string(group);
  }
  HttpRequest request;
  request.url = fmt::format("{}subscriptions/{}/providers/Microsoft.Insights/eventtypes/management/values", kArmBase,
                            percent_encode(subscription->subscription));
  request.query = {{"api-version", kActivityApi}, {"$filter", filter}};
  auto events = arm_list_all(host, account, subscription->tenant, std::move(request), kActivityPages);
  if (!events) return std::unexpected(std::move(events.error()));

  std::vector<Json> kept;
  for (Json& event : *events) {
    // An event with an unreadable time is taken as happening now, so it isn't lost to the since
    // test.
    const std::int64_t at = parse_timestamp_ms(azure_text(event, "eventTimestamp")).value_or(now_ms);
    const Json* id = find_member(event, "eventDataId");
    // Without an id the event couldn't be recognised in the next overlapping query, so it is
    // skipped.
    if (!id || !id->is_string()) continue;
    // The id is stored before the tests below, so rejected events are remembered too. This is also
    // how start_azure_health fills seen while ignoring the returned list.
    const auto [it, added] = pos.seen.insert_or_assign(id->get<std::string>(), at);
    if (!added || at < pos.since) continue;
    const std::string level = azure_text(event, "level");
    if (azure_text(member_or_null(event, "status"), "value") != "Failed") continue;
    if (level != "Critical" && level != "Error") continue;
    // The query narrows by time and scope but not by kind, so resources of other kinds are dropped
    // here.
    if (!azure_resource_noun(azure_text(event, "resourceId"), kind)) continue;
    kept.push_back(std::move(event));
  }
  pos.hw = now_ms;
  // Runs after the loop so that the ids just read are judged as well. At 12:05 it drops those
  // before 11:44, while the next query starts at 11:45.
  std::erase_if(pos.seen, [&](const auto& entry) { return entry.second < now_ms - kEventsKeptMs; });
  return kept;
}

std::unique_ptr<NodeTrigger> azure_health_factory(const Json& settings, const TriggerContext& context) {
  // Built once on first use and shared by the triggers made here, so it must hold no state of a
  // single trigger.
  static const auto service = azure_health_service();
  return std::make_unique<CursorTrigger<HealthPos>>(service, settings, context);
}

// Input that isn't null is passed on without asking Azure. A null input makes a sample from live
// data, which needs an account.
std::expected<StepOutput, StepError> azure_health_run(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAzureNoAccountStep));
  auto records = azure_availability_statuses(*context.host, *context.account, settings);
  if (!records) return std::unexpected(http_error_to_step_error(std::move(records.error())));
  // Must come before the choice below, since front() on an empty list is undefined.
  if (records->empty()) return std::unexpected(nothing_to_watch_error());
  const auto unhealthy = std::find_if(records->begin(), records->end(), [](const auto& r) { return !r.healthy; });
  // Prefers the first unhealthy resource as the more telling sample. When none is down, the first
  // record is used and the sample reads as a recovery.
  const AvailabilityRecord& chosen = unhealthy != records->end() ? *unhealthy : records->front();
  return pass_on_or_sample(
      input, health_change_item(settings, chosen, static_cast<std::int64_t>(context.attempt_ms)));
}

}  // namespace vantrel::nodes
