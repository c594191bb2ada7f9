// Azure Resource Manager on the account's road: resource ids, addresses,
// the request with its missing-role sentences and the nextLink listing; and
// the readers of the settings every Azure step shares.
#include <unicode/uchar.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"

namespace vantrel::nodes {
namespace {

// "/subscriptions/" is itself 15 characters long, so a shorter text can't even hold the prefix.
// These limits are compared with string sizes, so they count bytes.
constexpr std::size_t kShortestId = 15;
constexpr std::size_t kLongestId = 1000;
constexpr std::size_t kLongestGroup = 90;

// A 403 counts as a missing role only when error.code in the body is one of the three codes below;
// any other 403 keeps the message it came with.
bool is_role_refusal(const HttpError& error) {
  if (error.status != 403) return false;
  const Json* inner = find_member(error.body, "error");
  if (!inner || !inner->is_object()) return false;
  const std::string code = azure_text(*inner, "code");
  return code == "Forbidden" || code == "InsufficientAccessError" || code == "AuthorizationFailed";
}

// An empty text passes too, since it holds nothing but dots; callers rule out empty names first.
bool only_dots(std::string_view text) { return text.find_first_not_of('.') == std::string_view::npos; }

// The group as it appears in sentences: its display name when there is one.
std::string shown_group(const Json& settings) {
  const std::string named = azure_text(settings, "resourceGroupName");
  return named.empty() ? azure_text(settings, "resourceGroup") : named;
}

}  // namespace

// A missing member and one that isn't a string both come back empty, so callers can chain
// fallbacks but can't tell the two cases apart.
std::string azure_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_azure_resource_id(std::string_view text) {
  if (text.size() < kShortestId || text.size() > kLongestId) return false;
  if (!text.starts_with("/subscriptions/")) return false;
  // ".." is refused anywhere, even inside a name such as "a..b", and "//" because it makes an
  // empty segment.
  if (text.find("..") != std::string_view::npos || text.find("//") != std::string_view::npos) return false;
  for (char32_t c : utf8_scalars(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    // In an address "?" and "#" end the path and "%" opens an escape, so an id holding one could
    // come to mean another resource.
    if (c == U' ' || c == U'#' || c == U'%' || c == U'?' || c == U'\\') return false;
  }
  return true;
}

// Splits before encoding so that the slashes stay separators: "a/b c" gives "a" and "b%20c". An
// empty path gives one empty piece, and a trailing slash adds an empty last one.
std::vector<std::string> encode_path_segments(std::string_view path) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (true) {
    const auto slash = path.find('/', at);
    pieces.push_back(percent_encode(path.substr(at, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - at)));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return pieces;
}

// kArmBase already ends in a slash, so leading slashes go first; otherwise the split would begin
// with an empty segment and the address would hold "//".
std::string arm_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}{}", kArmBase, fmt::join(encode_path_segments(path), "/"));
}

HttpRequest with_tenant(HttpRequest request, std::string_view tenant) {
  if (tenant.empty()) return request;
  return with_header(std::move(request), kTenantHeader, tenant);
}

std::expected<Json, HttpError> azure_request_json(PipelineHost& host, std::string_view account, HttpRequest request) {
  // Decided here because the request is moved away on the next line and its address can't be read
  // afterwards.
  const bool log_analytics = request.url.starts_with(kLogAnalyticsBase);
  auto answer = request_json(host, account, std::move(request));
  if (answer) return answer;
  HttpError error = std::move(answer.error());
  // Only the message is swapped; the rest of the error reaches the caller unchanged.
  if (is_role_refusal(error)) error.message = log_analytics ? kLogAnalyticsRole : kArmRole;
  return std::unexpected(std::move(error));
}

// Follows nextLink page by page and joins the "value" arrays in the order received. An error on a
// later page discards the items gathered so far.
std::expected<std::vector<Json>, HttpError> arm_list_all(PipelineHost& host, std::string_view account,
                                                         std::string_view tenant, HttpRequest first,
                                                         std::size_t max_pages) {
  std::vector<Json> items;
  HttpRequest request = with_tenant(std::move(first), tenant);
  // Pages count from 1 and the limit is tested after a page is read, so even a max_pages of 0
  // reads one page.
  for (std::size_t page = 1;; ++page) {
    auto answer = azure_request_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (const Json* value = find_member(*answer, "value"); value && value->is_array()) {
      items.insert(items.end(), value->begin(), value->end());
    }
    // A next page anywhere else would carry the account's token there.
    const std::string next = azure_text(*answer, "nextLink");
    // Reaching the limit is a success too: the caller gets the items so far with no sign that more
    // pages existed.
    if (page >= max_pages || !next.starts_with(kArmBase)) return items;
    // The old request was moved into the call above. The new one gets no query of its own, because
    // nextLink is a complete address, but the tenant header has to be set again for each page.
    request = HttpRequest{};
    request.url = next;
    request = with_tenant(std::move(request), tenant);
  }
}

// The id is appended as it stands and is expected to begin with its own slash, so
// "/subscriptions/s1" ends the link as "#resource/subscriptions/s1".
std::string azure_portal_link(std::string_view tenant, std::string_view id) {
  if (tenant.empty()) return fmt::format("{}/#resource{}", kAzurePortal, id);
  return fmt::format("{}/#@{}/resource{}", kAzurePortal, tenant, id);
}

// The returned pointer leads into a static table, so it stays valid for the life of the program
// and callers neither copy nor free it. Keys match exactly, case included; an unknown key gives
// null.
const AzureResourceKind* azure_resource_kind(std::string_view key) {
  // Two rows are special: "sql" has no log tables, which azure_log_validate reports, and
  // "everything" has neither type nor noun, so code that matches types or builds sentences must
  // handle it first.
  static const std::vector<AzureResourceKind> kinds = {
      {"web", "App Service and Functions", "Microsoft.Web/sites", "app",
       {"AppServiceConsoleLogs", "FunctionAppLogs", "AppExceptions", "AppTraces"}},
      {"containerapp", "Container Apps", "Microsoft.App/containerApps", "container app",
       {"ContainerAppConsoleLogs", "AppExceptions", "AppTraces"}},
      {"vm", "Virtual machines", "Microsoft.Compute/virtualMachines", "VM", {"Syslog", "Event"}},
      {"aks", "Kubernetes (AKS)", "Microsoft.ContainerService/managedClusters", "AKS cluster", {"ContainerLogV2"}},
      {"sql", "SQL databases", "Microsoft.Sql/servers/databases", "database", {}},
      {"everything", "Everything", "", "",
       {"AppServiceConsoleLogs", "FunctionAppLogs", "AppExceptions", "AppTraces", "ContainerAppConsoleLogs",
        "ContainerLogV2", "Syslog", "Event"}},
  };
  for (const auto& kind : kinds) {
    if (kind.key == key) return &kind;
  }
  return nullptr;
}

// Also used for subscription and tenant ids. A slash isn't among the accepted characters, so a
// text that passes is a single path segment, though it may still be "." or "..".
bool is_azure_resource_group(std::string_view text) {
  if (text.empty() || text.size() > kLongestGroup) return false;
  for (char32_t c : utf8_scalars(text)) {
    if (c == U'-' || c == U'.' || c == U'_' || c == U'(' || c == U')') continue;
    const auto point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) continue;
    // Takes in digits of other scripts and also characters with a numeric value that aren't
    // decimal digits.
    if (u_getIntPropertyValue(point, UCHAR_NUMERIC_TYPE) != U_NT_NONE) continue;
    return false;
  }
  return true;
}

// Reads "tenant/subscription" or a bare subscription: "t1/s1" gives tenant t1 and subscription s1,
// while "s1" leaves the tenant empty. The split is at the first slash, so "t1/s1/x" leaves "s1/x"
// as the subscription, which the character check then refuses.
std::expected<AzureSubscription, HttpError> azure_subscription_setting(const Json& settings) {
  const std::string text(trim_unicode_space(azure_text(settings, "subscription")));
  AzureSubscription pair;
  const auto slash = text.find('/');
  if (slash == std::string::npos) {
    pair.subscription = text;
  } else {
    pair.tenant = text.substr(0, slash);
    pair.subscription = text.substr(slash + 1);
  }
  // Both ids become path segments or a directory name: "." and ".." would
  // climb out of the subscription.
  const bool usable = is_azure_resource_group(pair.subscription) && !only_dots(pair.subscription) &&
                      (pair.tenant.empty() || (is_azure_resource_group(pair.tenant) && !only_dots(pair.tenant)));
  if (!usable) return std::unexpected(local_refusal(kAzureNoSubscription));
  return pair;
}

// Returns the segment after "resourceGroups", whatever its case:
// "/subscriptions/s1/resourceGroups/rg1/providers" gives "rg1". An id without that segment, or
// ending with it, gives an empty text.
std::string resource_group_of(std::string_view id) {
  bool next_is_group = false;
  std::size_t at = 0;
  while (true) {
    const auto slash = id.find('/', at);
    const std::string_view segment = id.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (next_is_group) return std::string(segment);
    if (ascii_lower(segment) == "resourcegroups") next_is_group = true;
    if (slash == std::string_view::npos) return {};
    at = slash + 1;
  }
}

// Trailing slashes are dropped first, so "/a/b/" gives "b" and not an empty name; a text without a
// slash is returned whole.
std::string resource_name_of(std::string_view id) {
  while (id.ends_with('/')) id.remove_suffix(1);
  const auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

std::string azure_subscription_label(const Json& settings) {
  const std::string named = azure_text(settings, "subscriptionName");
  if (!named.empty()) return named;
  const std::string subscription = azure_text(settings, "subscription");
  const auto slash = subscription.find('/');
  return slash == std::string::npos ? subscription : subscription.substr(slash + 1);
}

// For service "vm" this gives "all VMs in group rg1" without a single resource and "VM web-1" with
// one, where the group is left out. An unknown service reads as plain "everything".
std::string azure_watch_subject(const Json& settings) {
  const AzureResourceKind* kind = azure_resource_kind(azure_text(settings, "service"));
  if (!kind) return "everything";
  const std::string group = shown_group(settings);
  const std::string in_group = group.empty() || group == "*" ? std::string() : " in group " + group;
  if (kind->key == "everything") return "everything" + in_group;
  const std::string resource = azure_text(settings, "resource");
  // The plural is just an added "s", so a noun in the kinds table must form its plural that way.
  if (resource.empty() || resource == "*") return fmt::format("all {}s{}", kind->noun, in_group);
  std::string name = azure_text(settings, "resourceName");
  if (name.empty()) name = resource_name_of(resource);
  return fmt::format("{} {}", kind->noun, name);
}

std::vector<std::string> azure_alert_validate(const Json& settings) {
  return choose_setting_problems(settings, {{"subscription", "a subscription"}, {"resourceGroup", "a resource group"}});
}

std::vector<std::string> azure_health_validate(const Json& settings) {
  auto problems = choose_setting_problems(settings, {{"subscription", "a subscription"},
                                                     {"resourceGroup", "a resource group"},
                                                     {"service", "a service"},
                                                     {"resource", "a resource"}});
  const std::string service = azure_text(settings, "service");
  // A blank service adds no sentence here; only a filled-in key missing from the table does.
  if (!trim_unicode_space(service).empty() && !azure_resource_kind(service)) {
    problems.push_back("Vantrel doesn't know the service \u201c" + service + "\u201d");
  }
  return problems;
}

std::vector<std::string> azure_log_validate(const Json& settings) {
  auto problems = azure_health_validate(settings);
  auto workspace = choose_setting_problems(settings, {{"workspace", "a Log Analytics workspace"}});
  problems.insert(problems.end(), workspace.begin(), workspace.end());
  const AzureResourceKind* kind = azure_resource_kind(azure_text(settings, "service"));
  // An unknown service leaves kind null and was already reported by azure_health_validate, so it
  // draws no second sentence here.
  if (kind && kind->tables.empty()) {
    problems.push_back("Vantrel doesn't read SQL database logs yet: choose Everything, or watch its health");
  }
  return problems;
}

}  // namespace vantrel::nodes
