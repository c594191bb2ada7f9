// Log Analytics: the query target with its two process-wide workspace
// caches, the KQL text, the query itself, the entry made of one row, and the
// read-logs step.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/log_settings.hpp"

namespace vantrel::nodes {
namespace {

// Reads application logs from an Azure Log Analytics workspace. log_analytics_target checks the
// settings without any request, then finds the workspace's customer id and sorts the service's
// tables by billing plan, using caches shared by the whole process. azure_log_query turns the
// settings, the readable tables and a time window into one KQL text in which each table is
// reshaped to the same Fx columns. log_analytics_query posts that text and turns the answer's rows
// into objects keyed by those column names, which azure_log_entry reads back, so a renamed Fx
// column must change in both places. azure_read_logs_run chains these steps for a single read.
constexpr char kWorkspacesApi[] = "2023-09-01";
constexpr char kWorkspaceMark[] = "/providers/microsoft.operationalinsights/workspaces/";
// Six hours: 6 × 3,600,000 ms. Customer ids have no such limit and stay until the epoch changes.
constexpr std::int64_t kPlansFreshMs = 21'600'000;
constexpr std::size_t kQueryTextChars = 2000;
constexpr std::size_t kEntryTextChars = 2000;
constexpr std::int64_t kDefaultMinutes = 60;
constexpr std::uint64_t kDefaultLines = 50;
constexpr std::uint64_t kMostLines = 200;

// Table name to plan; none when the table isn't in the workspace.
using TablePlans = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Both maps are keyed by the lower-cased workspace id, so spellings that differ only in case share
// an entry. Each map has its own mutex, held just for the lookup or the store and not during a
// request.
struct WorkspaceCaches {
  std::mutex ids_mutex;
  std::unordered_map<std::string, std::string> customer_ids;
  std::mutex plans_mutex;
  std::unordered_map<std::string, std::pair<std::int64_t, TablePlans>> plans;
  std::mutex epoch_mutex;
  std::uint64_t epoch = 0;
};

// Compares the current epoch with the one the caches were filled under and empties both maps when
// they differ. scoped_lock takes the three mutexes together without risk of deadlock, but they are
// not recursive, so a caller must not hold one of them when calling this. They are released on
// return, and callers lock again for their own access.
WorkspaceCaches& workspace_caches() {
  static WorkspaceCaches caches;
  // The hook may be unset; the epoch then stays 0, equal to the initial value, and nothing is
  // cleared.
  const std::uint64_t epoch = workspace_cache_epoch ? workspace_cache_epoch() : 0;
  std::scoped_lock lock(caches.epoch_mutex, caches.ids_mutex, caches.plans_mutex);
  if (epoch != caches.epoch) {
    caches.customer_ids.clear();
    caches.plans.clear();
    caches.epoch = epoch;
  }
  return caches;
}

// Fills in nothing but the message; status and the other fields keep HttpError's defaults.
HttpError retryable_failure(std::string message) {
  HttpError error;
  error.message = std::move(message);
  return error;
}

// Answers from the cache or asks Azure Resource Manager for the workspace and keeps its
// customerId. The request uses the workspace as written, the cache its lower-cased key. No lock is
// held while the request runs, so two threads may both fetch the same id; the later store simply
// overwrites the earlier one. Failures are not cached.
std::expected<std::string, HttpError> customer_id_of(PipelineHost& host, std::string_view account,
                                                     std::string_view tenant, const std::string& workspace,
                                                     const std::string& key) {
  WorkspaceCaches& caches = workspace_caches();
  {
    std::lock_guard lock(caches.ids_mutex);
    if (auto found = caches.customer_ids.find(key); found != caches.customer_ids.end()) return found->second;
  }
  HttpRequest request;
  request.url = arm_url(workspace);
  request.query = {{"api-version", kWorkspacesApi}};
  auto answer = azure_request_json(host, account, with_tenant(std::move(request), tenant));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* properties = find_member(*answer, "properties");
  const std::string id = properties ? azure_text(*properties, "customerId") : std::string();
  // An answer without properties leaves the id empty and goes through this same check. The
  // resource group check serves here as a test of the id's form, before the id is cached and later
  // put in the query URL.
  if (!is_azure_resource_group(id)) return std::unexpected(retryable_failure(kAzureNoCustomerId));
  std::lock_guard lock(caches.ids_mutex);
  caches.customer_ids[key] = id;
  return id;
}

// Starts from the cached plans if they are fresh and requests just the wanted tables that are
// missing from them, one request per table. The result may hold more tables than were wanted,
// since the cached list is shared by all services reading this workspace.
std::expected<TablePlans, HttpError> table_plans_of(PipelineHost& host, std::string_view account,
                                                    std::string_view tenant, const std::string& workspace,
                                                    const std::string& key, const std::vector<std::string>& wanted,
                                                    std::int64_t now_ms) {
  WorkspaceCaches& caches = workspace_caches();
  TablePlans plans;
  {
    std::lock_guard lock(caches.plans_mutex);
    if (auto found = caches.plans.find(key); found != caches.plans.end()) {
      // A saved time later than now_ms, as after a clock set back, counts as age 0 and not as a
      // negative age.
      const std::int64_t age = std::max<std::int64_t>(0, now_ms - found->second.first);
      // A list saved at 0 is still used at 21,599,999 ms and dropped at 21,600,000. When it is too
      // old, plans stays empty and the loop below asks for each wanted table again.
      if (age < kPlansFreshMs) plans = found->second.second;
    }
  }
  bool fetched = false;
  for (const std::string& table : wanted) {
    // A table known to be absent is in the list too, with no plan, so its absence is remembered
    // and not asked for again while the list is fresh.
    if (std::any_of(plans.begin(), plans.end(), [&](const auto& known) { return known.first == table; })) continue;
    HttpRequest request;
    request.url = arm_url(workspace + "/tables/" + table);
    request.query = {{"api-version", kWorkspacesApi}};
    auto answer = azure_request_json(host, account, with_tenant(std::move(request), tenant));
    // Stays empty only on a 404, which is how a missing table is told apart from one whose answer
    // names no plan; the latter is taken to be "Analytics".
    std::optional<std::string> plan;
    if (answer) {
      const Json* properties = find_member(*answer, "properties");
      const Json* named = properties ? find_member(*properties, "plan") : nullptr;
      plan = named && named->is_string() ? named->get<std::string>() : std::string("Analytics");
    } else if (answer.error().status != 404) {
      // Any failure but a 404 ends the whole lookup, and plans fetched earlier in this call are
      // not stored.
      return std::unexpected(std::move(answer.error()));
    }
    plans.emplace_back(table, std::move(plan));
    fetched = true;
  }
  if (fetched) {
    std::lock_guard lock(caches.plans_mutex);
    // Stores the full list, earlier entries included, under one timestamp. Without the fetched
    // flag, a call answered wholly from the cache would also renew that time and the list would
    // never age.
    caches.plans[key] = {now_ms, plans};
  }
  return plans;
}

std::string datetime_of(std::int64_t ms) { return "datetime(" + iso_time_from_ms(ms) + ")"; }

// An ordinary window tests when a line was generated. An arrival window tests when it was
// ingested, so a line delivered late is still found, and uses generated_from to limit how far back
// generation times are searched. Both bounds are inclusive, so a line exactly at the start matches
// again on the next read.
std::string time_filter(const LogWindow& window) {
  if (!window.arrived) return "TimeGenerated >= " + datetime_of(window.start);
  return "TimeGenerated >= " + datetime_of(window.generated_from) + " and ingestion_time() >= " +
         datetime_of(window.start);
}

// Builds a KQL expression that maps a text column to one of the five level names. =~ ignores case,
// so 'Warn' gives WARNING, and a value not listed, or an empty one, gives DEBUG. The argument is
// put in unescaped and must be a column name from this code, never text from the settings.
std::string text_level(std::string_view c) {
  return fmt::format(
      "case({0} =~ 'critical' or {0} =~ 'crit' or {0} =~ 'fatal', 'CRITICAL', {0} =~ 'error' or {0} =~ 'err', "
      "'ERROR', {0} =~ 'warning' or {0} =~ 'warn', 'WARNING', {0} =~ 'information' or {0} =~ 'informational' or "
      "{0} =~ 'info', 'INFO', 'DEBUG')",
      c);
}

// For tables whose SeverityLevel is a number: 3 gives ERROR, 4 and above CRITICAL, 0 falls through
// to DEBUG.
constexpr char kNumberLevel[] =
    "case(SeverityLevel >= 4, 'CRITICAL', SeverityLevel == 3, 'ERROR', SeverityLevel == 2, 'WARNING', "
    "SeverityLevel == 1, 'INFO', 'DEBUG')";

// Keeps the given level and those above it, relying on kLevels being ordered from lowest to
// highest: "WARNING" gives in ('WARNING', 'ERROR', 'CRITICAL'). The names must be the same as
// those text_level and kNumberLevel produce.
std::string level_clause(std::string_view level) {
  static constexpr std::string_view kLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  const auto* from = std::find(std::begin(kLevels), std::end(kLevels), level);
  // An unknown level, or one not in capitals, starts at DEBUG and so lets all five levels through.
  if (from == std::end(kLevels)) from = std::begin(kLevels);
  std::vector<std::string> quoted;
  for (const auto* at = from; at != std::end(kLevels); ++at) quoted.push_back(kql_string(*at));
  return fmt::format("| where FxLevel in ({})", fmt::join(quoted, ", "));
}

std::string workspace_logs_link(const LogTarget& target) {
  return azure_portal_link(target.tenant, target.workspace) + "/logs";
}

// Accepts only a string of digits with at most one sign in front: "90" gives 90, "-5" gives -5,
// while "1h", "" and a JSON number give the default of 60. A negative value puts the start of the
// window after now.
std::int64_t read_minutes(const Json& settings) {
  const Json* value = find_member(settings, "minutes");
  if (!value || !value->is_string()) return kDefaultMinutes;
  std::string_view text = value->get_ref<const std::string&>();
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultMinutes;
  }
  std::int64_t minutes = 0;
  // Beyond a lifetime of minutes the window is everything anyway.
  if (std::from_chars(text.data(), text.data() + text.size(), minutes).ec != std::errc() ||
      minutes > 100'000'000) {
    // On overflow from_chars leaves minutes at 0, so the cap must be set explicitly or a huge
    // number would read as no time at all. The cap also keeps the caller's conversion to
    // milliseconds in range: 100,000,000 × 60,000 is 6,000,000,000,000.
    minutes = 100'000'000;
  }
  return negative ? -minutes : minutes;
}

// Numbers are held between 1 and 200, so 0 gives 1 and 500 gives 200. A negative number, a
// fraction, a string or a missing value gives 50.
std::uint64_t read_max_lines(const Json& settings) {
  const Json* value = find_member(settings, "max");
  if (!value) return kDefaultLines;
  if (value->is_number_unsigned()) return std::clamp<std::uint64_t>(value->get<std::uint64_t>(), 1, kMostLines);
  // Parsed non-negative integers are stored as unsigned, but a Json made from a signed C++ integer
  // is not, so a positive value can arrive here too. The sign is tested before the cast, which
  // would otherwise turn -1 into a huge number and then into 200.
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? kDefaultLines : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(n), 1, kMostLines);
  }
  return kDefaultLines;
}

}  // namespace

// Gathers all that a query needs: tenant, subscription, workspace, customer id and the tables
// split by plan. Settings are checked before the first request, so a bad workspace or service is
// refused without network traffic. On success readable holds at least one table, which
// azure_log_query needs for its union.
std::expected<LogTarget, HttpError> log_analytics_target(PipelineHost& host, std::string_view account,
                                                         const Json& settings, std::int64_t now_ms) {
  auto subscription = azure_subscription_setting(settings);
  if (!subscription) return std::unexpected(std::move(subscription.error()));
  LogTarget target;
  target.tenant = std::move(subscription->tenant);
  target.subscription = std::move(subscription->subscription);
  target.workspace = std::string(trim_unicode_space(azure_text(settings, "workspace")));
  // Azure resource ids ignore case. Lower-casing lets the search for the lower-case kWorkspaceMark
  // succeed for any spelling and gives the caches one key per workspace.
  const std::string key = ascii_lower(target.workspace);
  if (!is_azure_resource_id(target.workspace) || key.find(kWorkspaceMark) == std::string::npos) {
    return std::unexpected(local_refusal(kAzureNoWorkspace));
  }
  const AzureResourceKind* kind = azure_resource_kind(azure_text(settings, "service"));
  if (!kind || kind->tables.empty()) return std::unexpected(local_refusal(kAzureNoLogKind));
  const std::vector<std::string> wanted(kind->tables.begin(), kind->tables.end());

  auto customer_id = customer_id_of(host, account, target.tenant, target.workspace, key);
  if (!customer_id) return std::unexpected(std::move(customer_id.error()));
  target.customer_id = std::move(*customer_id);
  auto plans = table_plans_of(host, account, target.tenant, target.workspace, key, wanted, now_ms);
  if (!plans) return std::unexpected(std::move(plans.error()));
  for (const std::string& table : wanted) {
    const auto found = std::find_if(plans->begin(), plans->end(), [&](const auto& p) { return p.first == table; });
    // No plan means the table does not exist in this workspace; it goes into neither list.
    if (found == plans->end() || !found->second) continue;
    // Other plans are billed per GB searched.
    (*found->second == "Analytics" ? target.readable : target.left_out).push_back(table);
  }
  // One readable table is enough. left_out still travels with the target, so the step can report
  // which tables were not searched.
  if (!target.readable.empty()) return target;
  std::string message = fmt::format("The workspace {} has none of the tables Vantrel reads for this ({}).",
                                    resource_name_of(target.workspace), fmt::join(wanted, ", "));
  // Tables that exist but were skipped for their plan need another explanation than tables that
  // are not there at all.
  if (!target.left_out.empty()) {
    message += fmt::format(" {} are on a plan Azure bills per GB searched, so Vantrel leaves them out.",
                           fmt::join(target.left_out, ", "));
  } else {
    message += " Is the app sending its logs there?";
  }
  return std::unexpected(retryable_failure(std::move(message)));
}

// Makes a single-quoted KQL literal, so that text from the settings can't end the string and
// become part of the query. For example it's becomes 'it\'s'. Whatever goes into a query from
// settings or ids has to pass through here.
std::string kql_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      // The backslash needs escaping as well: a value ending in one would otherwise escape the
      // closing quote.
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      // A raw line break would end the literal unterminated.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "'";
}

// Filters one table by time and projects it to the shared Fx columns, so that tables with
// different schemas can be united and handled alike. The time filter comes before the projection
// because it uses TimeGenerated, which is then renamed. Only the names compared below reach the
// query, so the table name needs no escaping. A new table needs a branch here that sets FxName,
// FxLevel, FxText and FxGroup.
std::optional<std::string> kql_table_piece(std::string_view table, std::string_view filter) {
  std::string columns;
  if (table == "AppServiceConsoleLogs") {
    // The name is left empty here, and azure_log_entry then derives one from the resource id.
    columns = "FxName='', FxLevel=" + text_level("Level") + ", FxText=ResultDescription, FxGroup=''";
  } else if (table == "FunctionAppLogs") {
    columns = "FxName=AppName, FxLevel=" + text_level("Level") +
              ", FxText=iff(isnotempty(ExceptionMessage), strcat(Message, ' ', ExceptionMessage), Message), "
              "FxGroup=''";
  } else if (table == "AppExceptions") {
    // An exception without a severity counts as ERROR; the other levels come from the number. This
    // is the one table that fills FxGroup, which azure_error_kind prefers to a hash of the text.
    columns = std::string("FxName=AppRoleName, FxLevel=iff(isnull(SeverityLevel), 'ERROR', ") + kNumberLevel +
              "), FxText=iff(isnotempty(OuterMessage), strcat(OuterType, ': ', OuterMessage), coalesce(Message, "
              "OuterType)), FxGroup=ProblemId";
  } else if (table == "AppTraces") {
    columns = std::string("FxName=AppRoleName, FxLevel=") + kNumberLevel + ", FxText=Message, FxGroup=''";
  } else if (table == "ContainerAppConsoleLogs") {
    // No level column is used for this table, so the output stream decides: stderr is ERROR, all
    // else INFO.
    columns = "FxName=ContainerAppName, FxLevel=iff(Stream == 'stderr', 'ERROR', 'INFO'), FxText=Log, FxGroup=''";
  } else if (table == "ContainerLogV2") {
    // The line's own level wins when it is set and not 'UNKNOWN'; otherwise the stream decides.
    // tostring is needed because LogMessage is a dynamic column, and FxText must be text like that
    // of the other tables.
    columns = "FxName=PodName, FxLevel=case(isnotempty(LogLevel) and LogLevel != 'UNKNOWN', " + text_level("LogLevel") +
              ", LogSource == 'stderr', 'ERROR', 'INFO'), FxText=tostring(LogMessage), FxGroup=''";
  } else if (table == "Syslog") {
    // SeverityLevel is a word in this table, not a number as in the App tables, so kNumberLevel
    // can't be used.
    columns =
        "FxName=Computer, FxLevel=case(SeverityLevel in ('emerg', 'alert', 'crit'), 'CRITICAL', SeverityLevel == "
        "'err', 'ERROR', SeverityLevel == 'warning', 'WARNING', SeverityLevel in ('notice', 'info'), 'INFO', "
        "'DEBUG'), FxText=SyslogMessage, FxGroup=''";
  } else if (table == "Event") {
    columns = "FxName=Computer, FxLevel=" + text_level("EventLevelName") +
              ", FxText=coalesce(RenderedDescription, Message), FxGroup=''";
  } else {
    return std::nullopt;
  }
  return fmt::format(
      "({} | where {} | project FxTime=TimeGenerated, FxArrived=ingestion_time(), FxId=_ItemId, "
      "FxResource=_ResourceId, FxTable=Type, {})",
      table, filter, columns);
}

// Builds the query as one operator per line, each working on the output of the one before, so
// their order matters. Tables without a piece are dropped silently. The caller must pass at least
// one table that kql_table_piece knows, or the union has nothing to unite.
std::string azure_log_query(const Json& settings, std::string_view subscription,
                            const std::vector<std::string>& tables, const LogWindow& window, std::string_view level,
                            std::size_t row_limit) {
  const std::string filter = time_filter(window);
  std::vector<std::string> pieces;
  for (const std::string& table : tables) {
    if (auto piece = kql_table_piece(table, filter)) pieces.push_back(std::move(*piece));
  }
  std::vector<std::string> lines;
  // isfuzzy lets the query run when one of the tables can't be resolved, for instance because a
  // cached plan outlived its table.
  lines.push_back(fmt::format("union isfuzzy=true {}", fmt::join(pieces, ", ")));
  const std::string resource = azure_text(settings, "resource");
  const std::string group = azure_text(settings, "resourceGroup");
  // A named resource takes precedence over the group. "everything" and "*" set no resource filter,
  // and the group, if there is one, applies instead.
  if (!resource.empty() && resource != "everything" && resource != "*") {
    // Matches on the id or the name, so the setting may hold either one. Both comparisons ignore
    // case.
    lines.push_back(fmt::format("| where (FxResource =~ {} or FxName =~ {})", kql_string(resource),
                                kql_string(resource_name_of(resource))));
  } else if (!group.empty() && group != "*") {
    // The closing slash keeps group "shop" from also matching "shop-test". startswith ignores
    // case, so the lower-case path matches ids in any spelling.
    lines.push_back("| where FxResource startswith " +
                    kql_string(fmt::format("/subscriptions/{}/resourcegroups/{}/", subscription, group)));
  } else {
    lines.push_back("| where FxResource startswith " + kql_string(fmt::format("/subscriptions/{}/", subscription)));
  }
  // DEBUG is the lowest level and would let everything through, so its clause is left out.
  if (level != "DEBUG") lines.push_back(level_clause(level));
  const std::string contains(trim_unicode_space(azure_text(settings, "contains")));
  // Must come before the projection that shortens FxText, so that a match beyond the first 2000
  // characters still counts.
  if (!contains.empty()) lines.push_back("| where FxText contains " + kql_string(contains));
  lines.push_back(fmt::format(
      "| project FxTime, FxArrived, FxId, FxResource, FxName, FxTable, FxLevel, FxText=substring(FxText, 0, {}), "
      "FxGroup",
      kQueryTextChars));
  // An arrival window reads oldest first, so a full page leaves only later arrivals unread and a
  // saved position can go on from there; FxId settles the order of equal times. Other windows read
  // newest first, so the row limit drops the oldest lines.
  lines.push_back(window.arrived ? "| order by FxArrived asc, FxId asc" : "| order by FxTime desc");
  lines.push_back(fmt::format("| take {}", row_limit));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Runs the KQL and returns each row as an object. Columns FxLevel and FxText with the row
// ["ERROR", "disk full"] give {"FxLevel": "ERROR", "FxText": "disk full"}. An answer with neither
// tables nor an error message counts as no rows, not as a failure.
std::expected<std::vector<Json>, HttpError> log_analytics_query(PipelineHost& host, std::string_view account,
                                                                const LogTarget& target, std::string_view kql) {
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}workspaces/{}/query", kLogAnalyticsBase, percent_encode(target.customer_id));
  request.body = JsonBody{Json{{"query", kql}}};
  auto answer = azure_request_json(host, account, with_tenant(std::move(request), target.tenant));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* tables = find_member(*answer, "tables");
  const bool has_tables = tables && tables->is_array() && !tables->empty();
  // The service can answer with an error and tables together. Those rows are kept and the message
  // goes to the diagnostics; it becomes a failure only when there are no tables.
  if (const Json* error = find_member(*answer, "error"); error && find_member(*error, "message") &&
                                                          (*error)["message"].is_string()) {
    const std::string message = (*error)["message"].get<std::string>();
    diag("pipelines", "Log Analytics answered part of a query: " + message);
    if (!has_tables) return std::unexpected(retryable_failure("Log Analytics said: " + message));
  }
  std::vector<Json> rows;
  if (!has_tables) return rows;
  const Json& first = tables->front();
  std::vector<std::string> names;
  if (const Json* columns = find_member(first, "columns"); columns && columns->is_array()) {
    for (const Json& column : *columns) names.push_back(azure_text(column, "name"));
  }
  const Json* listed = find_member(first, "rows");
  if (!listed || !listed->is_array()) return rows;
  for (const Json& row : *listed) {
    if (!row.is_array()) continue;
    Json object = Json::object();
    // Stops at the shorter of the two lists, so a short row lacks its last keys and a long one
    // loses the values that have no column name.
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) object[names[i]] = row[i];
    rows.push_back(std::move(object));
  }
  return rows;
}

// Turns an Fx row into the entry that steps and triggers hand on. Missing columns are tolerated:
// the name falls back to the one in the resource id, and the link to the workspace's log page when
// the row has no valid resource id.
Json azure_log_entry(const LogTarget& target, const Json& row) {
  const std::string resource_id = azure_text(row, "FxResource");
  std::string name = azure_text(row, "FxName");
  if (name.empty()) name = resource_name_of(resource_id);
  const std::string group = azure_text(row, "FxGroup");
  Json entry = Json::object();
  entry["cloud"] = "azure";
  entry["subscription"] = target.subscription;
  entry["workspace"] = resource_name_of(target.workspace);
  entry["resource"] = name;
  entry["resourceId"] = resource_id;
  entry["resourceType"] = azure_text(row, "FxTable");
  entry["time"] = azure_text(row, "FxTime");
  entry["severity"] = azure_text(row, "FxLevel");
  entry["text"] = truncate_with_ellipsis(trim_unicode_space(azure_text(row, "FxText")), kEntryTextChars);
  entry["table"] = azure_text(row, "FxTable");
  // Null, not an empty string, marks a line that has no group of its own.
  entry["errorGroup"] = group.empty() ? Json() : Json(group);
  entry["itemId"] = azure_text(row, "FxId");
  entry["link"] = is_azure_resource_id(resource_id) ? azure_portal_link(target.tenant, resource_id)
                                                    : workspace_logs_link(target);
  return entry;
}

// Reads the latest lines of the last so many minutes and returns them oldest first, as entries and
// as plain text with one "time severity resource: text" item each.
std::expected<StepOutput, StepError> azure_read_logs_run(RunContext& context, const Json& settings, const Json&) {
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAzureNoAccountStep));
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  auto target = log_analytics_target(*context.host, *context.account, settings, now);
  if (!target) return std::unexpected(http_error_to_step_error(std::move(target.error())));
  const std::uint64_t max = read_max_lines(settings);
  const LogWindow window = LogWindow::recent(now - read_minutes(settings) * 60'000);
  // Asks for one row more than wanted to learn whether there are others: with a maximum of 50 it
  // requests 51, and only a 51st row sets truncated.
  const std::string query = azure_log_query(settings, target->subscription, target->readable, window,
                                            severity_setting(settings, "DEBUG"), max + 1);
  auto rows = log_analytics_query(*context.host, *context.account, *target, query);
  if (!rows) return std::unexpected(http_error_to_step_error(std::move(rows.error())));
  const bool truncated = rows->size() > max;
  // Rows are still newest first here, so the cut removes the oldest one. Reversing first would
  // drop the newest line instead.
  if (truncated) rows->resize(max);
  std::reverse(rows->begin(), rows->end());

  Json entries = Json::array();
  std::string text;
  for (const Json& row : *rows) {
    Json entry = azure_log_entry(*target, row);
    if (!text.empty()) text += '\n';
    text += fmt::format("{} {} {}: {}", azure_text(entry, "time"), azure_text(entry, "severity"),
                        azure_text(entry, "resource"), azure_text(entry, "text"));
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["cloud"] = "azure";
  out["subscription"] = target->subscription;
  out["resource"] = azure_watch_subject(settings);
  out["count"] = static_cast<std::uint64_t>(entries.size());
  out["truncated"] = truncated;
  out["entries"] = std::move(entries);
  out["text"] = std::move(text);
  out["query"] = query;
  out["leftOut"] = target->left_out;
  out["link"] = workspace_logs_link(*target);
  return StepOutput{StepOutput::Output{std::move(out)}};
}

}  // namespace vantrel::nodes
