// Google Cloud behind its own addresses, on loopback: Cloud Logging's
// entries:list, Cloud Monitoring's alert list and single alerts, the Cloud Run
// (Knative) services list, Compute Engine's aggregated instances and GKE's
// clusters of all locations, each answering in its published shape from the
// records a test puts in. Requests reach it through the test routing only.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/fake_service.hpp"

namespace vantrel::testing {

// Answers Google Cloud calls from records held in memory, so a test can set up projects, failures
// and long lists without a network. The GcloudFake constructor ties each API path to a handler; a
// handler takes the mutex, gives the set failure where its service has one, and otherwise builds
// its answer from the records. In the paged lists of entries, alerts and services, the next-page
// token is the offset of the first record not yet sent, written as text, and the next request
// brings it back in its query or JSON body. Handlers keep a pointer to the GcloudFake, so it must
// outlive the requests.
inline std::map<std::string, std::string> gcloud_query_of(const std::string& target) {
  std::map<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  std::string rest = target.substr(mark + 1);
  std::size_t at = 0;
  // The bound includes the end so that an empty rest passes once and stops: at 0 the piece is
  // empty, and at then becomes 1. For "a=1&b=2" the pieces start at 0 and 4, and at ends on 8.
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(at, amp - at);
    const auto eq = pair.find('=');
    // Values stay percent-encoded, a repeated key keeps its last value, and a piece without "=" is
    // dropped.
    if (eq != std::string::npos) query[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = amp + 1;
  }
  return query;
}

inline ServerReply gcloud_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// Only 429 gets the status word RESOURCE_EXHAUSTED; other codes get a plain ERROR. Retry-After is
// sent only when a value is given.
inline ServerReply gcloud_error_reply(int status, std::string_view message, std::optional<std::string> retry_after = {}) {
  ServerReply reply = gcloud_json_reply(
      Json{{"error", {{"code", status}, {"message", message}, {"status", status == 429 ? "RESOURCE_EXHAUSTED" : "ERROR"}}}},
      status);
  if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
  return reply;
}

class GcloudFake {
 public:
  // The routes are fixed to project p1, so a step set to another project finds no list here.
  GcloudFake() {
    logging.on("POST", "/v2/entries:list", [this](const ReceivedRequest& r) { return entries_list(r); });
    monitoring.on("GET", "/v3/projects/p1/alerts", [this](const ReceivedRequest& r) { return alerts_list(r); });
    run.on("GET", "/apis/serving.knative.dev/v1/namespaces/p1/services",
           [this](const ReceivedRequest& r) { return run_services(r); });
    compute.on("GET", "/compute/v1/projects/p1/aggregated/instances",
               [this](const ReceivedRequest& r) { return instances(r); });
    // The "-" stands for all locations. The clusters go out in a single answer, without paging.
    container.on("GET", "/v1/projects/p1/locations/-/clusters", [this](const ReceivedRequest&) {
      std::lock_guard lock(mutex);
      if (fail_container) return *fail_container;
      return gcloud_json_reply(Json{{"clusters", clusters}});
    });
  }

  // One alert, also readable on its own at its name.
  void put_alert(Json alert) {
    std::lock_guard lock(mutex);
    // The name serves as both key and path: the single alert is read at "/v3/" plus this name, so
    // it has to be a string in the full projects/... form.
    const std::string name = alert["name"].get<std::string>();
    // Dropping the old record first keeps one alert per name, so putting it again works as an
    // update.
    std::erase_if(alerts, [&](const Json& a) { return a["name"] == name; });
    alerts.push_back(alert);
    // The route is added once per name. Its handler searches alerts on each request, so later
    // updates and removals show without a new route.
    if (!routed_alerts.contains(name)) {
      routed_alerts[name] = true;
      monitoring.on("GET", "/v3/" + name, [this, name](const ReceivedRequest&) {
        // This lock is taken when a request arrives, not while put_alert is holding its own.
        std::lock_guard lock(mutex);
        if (fail_single_alert) return *fail_single_alert;
        for (const auto& a : alerts) {
          if (a["name"] == name) return gcloud_json_reply(a);
        }
        return gcloud_error_reply(404, "Alert not found.");
      });
    }
  }
  // The route stays in place, so reading the alert afterwards gives the 404 "Alert not found."
  // until it is put again.
  void forget_alert(const std::string& name) {
    std::lock_guard lock(mutex);
    std::erase_if(alerts, [&](const Json& a) { return a["name"] == name; });
  }

  std::vector<ReceivedRequest> logging_requests() const { return logging.requests(); }

  FakeService logging{"logging.googleapis.com"};
  FakeService monitoring{"monitoring.googleapis.com"};
  FakeService run{"run.googleapis.com"};
  FakeService compute{"compute.googleapis.com"};
  FakeService container{"container.googleapis.com"};

  // Guards the records and failures against handlers at work. Code that writes the fields directly
  // while requests may be arriving has to take it too.
  std::mutex mutex;
  std::vector<Json> entries;    // Cloud Logging entries, any order
  std::vector<Json> alerts;     // Cloud Monitoring alerts
  std::vector<Json> services;   // Knative services
  std::map<std::string, std::vector<Json>> zones;  // "zones/<zone>" to instances
  std::vector<Json> clusters;   // GKE clusters
  // Services per answer, whatever page size the request asks for.
  std::size_t run_page = 500;
  // Upper bound on the page size a request may ask for; lowering it forces several pages from few
  // alerts.
  std::size_t alert_page_limit = 100;
  bool endless_pages = false;   // every answer names a next page
  // A reply set here goes out for every matching request until it is reset, ahead of the records.
  std::optional<ServerReply> fail_logging, fail_monitoring, fail_single_alert, fail_run, fail_container;

 private:
  ServerReply entries_list(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    if (fail_logging) return *fail_logging;
    auto body = parse_json(request.body);
    if (!body) return gcloud_error_reply(400, "Invalid JSON payload received.");
    const std::string filter = body->value("filter", "");
    std::vector<Json> matching;
    std::smatch since;
    // Only the timestamp clause is applied. Severity, resource and text clauses don't narrow the
    // entries, so a test has to put in just the ones it expects back.
    const std::regex since_clause(R"re(timestamp>="([^"]+)")re");
    std::string bound;
    // ISO times of the same form sort as text just as they do in time, so plain string comparison
    // is enough. With no clause the bound stays empty and every entry passes.
    if (std::regex_search(filter, since, since_clause)) bound = since[1];
    for (const auto& entry : entries) {
      if (entry.value("timestamp", "") >= bound) matching.push_back(entry);
    }
    const bool desc = body->value("orderBy", "") == "timestamp desc";
    // A stable sort keeps entries with equal timestamps in the order the test added them, in both
    // directions.
    std::stable_sort(matching.begin(), matching.end(), [desc](const Json& a, const Json& b) {
      return desc ? a.value("timestamp", "") > b.value("timestamp", "") : a.value("timestamp", "") < b.value("timestamp", "");
    });
    const std::size_t size = body->value("pageSize", 50);
    const std::size_t from = body->contains("pageToken") ? std::stoul((*body)["pageToken"].get<std::string>()) : 0;
    Json answer = Json::object();
    Json page = Json::array();
    for (std::size_t i = from; i < matching.size() && i < from + size; ++i) page.push_back(matching[i]);
    // An empty page leaves the field out altogether, so a reader has to cope with its absence.
    if (!page.empty()) answer["entries"] = page;
    // With 45 matches and a page size of 20 the tokens are "20" and "40"; the third page holds 5
    // and names no next one, since 60 is past the end. With endless_pages the offsets keep growing
    // over empty pages.
    if (endless_pages || from + size < matching.size()) answer["nextPageToken"] = std::to_string(from + size);
    return gcloud_json_reply(answer);
  }

  ServerReply alerts_list(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    if (fail_monitoring) return *fail_monitoring;
    auto query = gcloud_query_of(request.target);
    // Sorting a copy leaves the stored alerts in the order they were put in.
    std::vector<Json> sorted = alerts;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
      return a.value("openTime", "") > b.value("openTime", "");
    });
    // A missing pageSize counts as 100, and the limit then cuts it: asking for 50 under a limit of
    // 2 gives 2.
    const std::size_t size = std::min<std::size_t>(std::stoul(query.count("pageSize") ? query["pageSize"] : "100"),
                                                   alert_page_limit);
    const std::size_t from = query.count("pageToken") ? std::stoul(query["pageToken"]) : 0;
    Json page = Json::array();
    for (std::size_t i = from; i < sorted.size() && i < from + size; ++i) page.push_back(sorted[i]);
    Json answer = Json::object();
    if (!page.empty()) answer["alerts"] = page;
    if (endless_pages || from + size < sorted.size()) answer["nextPageToken"] = std::to_string(from + size);
    return gcloud_json_reply(answer);
  }

  ServerReply run_services(const ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    if (fail_run) return *fail_run;
    auto query = gcloud_query_of(request.target);
    const std::size_t from = query.count("continue") ? std::stoul(query["continue"]) : 0;
    Json items = Json::array();
    for (std::size_t i = from; i < services.size() && i < from + run_page; ++i) items.push_back(services[i]);
    Json answer{{"apiVersion", "serving.knative.dev/v1"}, {"kind", "ServiceList"}, {"items", items},
                {"metadata", Json::object()}};
    // The Knative form carries its token inside metadata, under "continue", and not at the top
    // level.
    if (endless_pages || from + run_page < services.size()) {
      answer["metadata"]["continue"] = std::to_string(from + run_page);
    }
    return gcloud_json_reply(answer);
  }

  ServerReply instances(const ReceivedRequest&) {
    std::lock_guard lock(mutex);
    Json items = Json::object();
    for (const auto& [zone, list] : zones) {
      // A zone without instances still appears, holding a warning in place of a list, so readers
      // can't count on "instances" in each zone.
      items[zone] = list.empty() ? Json{{"warning", {{"code", "NO_RESULTS_ON_PAGE"}}}} : Json{{"instances", list}};
    }
    Json answer{{"items", items}};
    // The token isn't an offset here: the request is ignored and every answer repeats all zones.
    if (endless_pages) answer["nextPageToken"] = "more";
    return gcloud_json_reply(answer);
  }

  // Names that already have a route. Entries stay after forget_alert, because the route does.
  std::map<std::string, bool> routed_alerts;
};

}  // namespace vantrel::testing
