// The Google Cloud kinds' settings: validation, scopes, what a step watches,
// the Cloud Logging filters, the read budget, and the six records as the
// registry hands them on (their schemas under a general validator).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/nodes/gcloud/gcloud.hpp"
#include "support/ajv.hpp"
#include "support/logging_budget.hpp"

namespace vantrel::nodes {
namespace {

// Checks the settings side of the Google Cloud steps, where fixed settings give fixed messages,
// scopes, subjects and filters without any request. The table tests name the settings at hand
// through SCOPED_TRACE, so a failing row can be found. The budget test works on counts that
// outlive a single test, which is why it clears them first. The last test takes the registered
// records by position, so the order it checks at the start is what its later indexes rest on.
const std::string kGoogleAuth = "https://www.googleapis.com/auth/";

TEST(GcloudSettings, ValidateNamesWhatIsMissingAndUnknownServicesAsStored) {
  // Problems come in the order project, service, resource. Blank text and values that aren't
  // strings count as missing, so a service of 3 asks for a choice, while " run" isn't trimmed into
  // a known one and is quoted with its space.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {Json{{"project", "p1"}, {"service", "project"}, {"resource", "*"}}, {}},
      {Json::object(), {"Choose a project", "Choose a service", "Choose a resource"}},
      {Json{{"project", "  "}, {"service", "   "}, {"resource", "x"}}, {"Choose a project", "Choose a service"}},
      {Json{{"project", "p1"}, {"service", " run"}, {"resource", "x"}},
       {"Vantrel doesn't know the service \u201c run\u201d"}},
      {Json{{"project", "p1"}, {"service", 3}, {"resource", "x"}}, {"Choose a service"}},
  };
  for (const auto& [settings, problems] : cases) {
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(validate_gcloud_step(settings), problems);
  }
  // The alert kind needs only a project, so even an unknown service adds no problem.
  EXPECT_EQ(validate_gcloud_alert(Json{{"service", "nonsense"}}), std::vector<std::string>{"Choose a project"});
  EXPECT_TRUE(validate_gcloud_alert(Json{{"project", "p1"}}).empty());
}

TEST(GcloudSettings, ScopesFollowTheService) {
  // Each row holds the service, the plain scopes and the health scopes. They differ only for
  // "project": plain steps need nothing extra there, while health has to read Cloud Run, Compute
  // Engine and GKE alike.
  const std::vector<std::tuple<Json, std::vector<std::string>, std::vector<std::string>>> cases = {
      {"run", {kGoogleAuth + "run.readonly"}, {kGoogleAuth + "run.readonly"}},
      {"compute", {kGoogleAuth + "compute.readonly"}, {kGoogleAuth + "compute.readonly"}},
      {"gke", {kGoogleAuth + "container.read-only"}, {kGoogleAuth + "container.read-only"}},
      {"project", {}, {kGoogleAuth + "run.readonly", kGoogleAuth + "compute.readonly", kGoogleAuth + "container.read-only"}},
      {" run", {}, {}},
      {Json(), {}, {}},
  };
  for (const auto& [service, plain, health] : cases) {
    SCOPED_TRACE(service.dump());
    Json settings = Json::object();
    // A null row leaves the key out, which covers settings with no service chosen yet.
    if (!service.is_null()) settings["service"] = service;
    EXPECT_EQ(gcloud_service_scopes(settings), plain);
    EXPECT_EQ(gcloud_health_scopes(settings), health);
  }
}

TEST(GcloudSettings, WatchSubjectInPlainWords) {
  // The stored resource name wins over the id, but an empty name falls back to it, as in "VM 123".
  // A service that isn't text, or settings that aren't an object, read as "everything", while an
  // unknown service is shown as stored.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"service", "run"}, {"resource", "*"}}, "all Cloud Run services"},
      {Json{{"service", "gke"}, {"resource", "*"}}, "all GKE clusters"},
      {Json{{"service", "compute"}, {"resource", "*"}}, "all VMs"},
      {Json{{"service", "run"}, {"resource", "europe-west1/api"}, {"resourceName", "api (europe-west1)"}},
       "Cloud Run service api (europe-west1)"},
      {Json{{"service", "run"}, {"resource", "europe-west1/api"}}, "Cloud Run service europe-west1/api"},
      {Json{{"service", "compute"}, {"resource", "123"}, {"resourceName", ""}}, "VM 123"},
      {Json{{"service", "project"}}, "everything"},
      {Json{{"service", 4}}, "everything"},
      {Json{{"service", " run"}, {"resource", "api"}}, " run api"},
      {Json("run"), "everything"},
  };
  for (const auto& [settings, subject] : cases) {
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(gcloud_watch_subject(settings), subject);
  }
}

TEST(GcloudSettings, ProjectIsTrimmedAndNeverADotSegment) {
  EXPECT_EQ(gcloud_project(Json{{"project", "  acme-prod "}}).value(), "acme-prod");
  // "." and ".." are refused even after trimming, because in a URL path they mean the current and
  // the parent segment and would point the request elsewhere.
  for (const Json& settings : {Json::object(), Json{{"project", "   "}}, Json{{"project", 5}}, Json{{"project", "."}},
                               Json{{"project", " .. "}}}) {
    SCOPED_TRACE(settings.dump());
    auto project = gcloud_project(settings);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().message, "Choose a project in this step's settings.");
    // The refusal comes from the settings alone, so there is no HTTP status to report.
    EXPECT_EQ(project.error().status, 0);
  }
}

TEST(GcloudFilters, FiltersByteForByte) {
  const std::int64_t since = 1'793'100'600'000;  // 2026-10-27T11:30:00.000Z
  const std::string bound = R"(timestamp>="2026-10-27T11:30:00.000Z")";
  // Clauses keep one order: resource, severity, text, then time. "europe-west1/api" gives a name
  // and a location clause, a bare "api" only the name, and "*" neither. The unknown severity LOUD
  // falls back to the given default, and DEFAULT adds no clause. Quotes and backslashes in the
  // text are escaped so they can't end the quoted string early.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"service", "project"}, {"severity", "DEFAULT"}}, bound},
      {Json{{"service", "project"}, {"severity", "NOTICE"}}, "severity>=NOTICE AND " + bound},
      {Json{{"service", "project"}, {"severity", "LOUD"}}, bound},
      {Json{{"service", "project"}, {"severity", "DEFAULT"}, {"contains", "   "}}, bound},
      {Json{{"service", "project"}, {"severity", "DEFAULT"}, {"contains", R"(say "hi" \ now)"}},
       R"("say \"hi\" \\ now" AND )" + bound},
      {Json{{"service", "run"}, {"resource", "api"}, {"severity", "DEFAULT"}},
       R"(resource.type="cloud_run_revision" AND resource.labels.service_name="api" AND )" + bound},
      {Json{{"service", "run"}, {"resource", "*"}, {"severity", "DEFAULT"}},
       R"(resource.type="cloud_run_revision" AND )" + bound},
      {Json{{"service", "run"}, {"resource", "europe-west1/api"}, {"severity", "ERROR"}, {"contains", "timeout"}},
       R"(resource.type="cloud_run_revision" AND resource.labels.service_name="api" AND )"
       R"(resource.labels.location="europe-west1" AND severity>=ERROR AND "timeout" AND )" +
           bound},
      {Json{{"service", "gke"}, {"resource", "us-central1/prod"}, {"severity", "DEFAULT"}},
       R"(resource.type=("k8s_container" OR "k8s_pod" OR "k8s_node" OR "k8s_cluster") AND )"
       R"(resource.labels.cluster_name="prod" AND resource.labels.location="us-central1" AND )" +
           bound},
      {Json{{"service", "compute"}, {"resource", "4242"}, {"severity", "DEFAULT"}},
       R"(resource.type="gce_instance" AND resource.labels.instance_id="4242" AND )" + bound},
  };
  for (const auto& [settings, filter] : cases) {
    SCOPED_TRACE(settings.dump());
    // The filter is built in two steps, with the time bound added last, so the same settings can
    // be reused with a new bound at each check.
    EXPECT_EQ(log_filter_since(gcloud_log_filter(settings, "DEFAULT"), since), filter);
  }
  // The triggers' default asks for errors and worse.
  EXPECT_EQ(gcloud_log_filter(Json{{"service", "project"}}, "ERROR"), "severity>=ERROR");
}

TEST(GcloudBudget, ThirtyReadsAMinutePerProject) {
  testing::fresh_logging_budget();
  const std::int64_t t0 = 1'000'000;
  // Thirty reads from t0 to t0 + 2'900 use up the minute's allowance.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(take_logging_read("p1", t0 + i * 100));
  // One millisecond short of a minute, all thirty still count.
  EXPECT_FALSE(take_logging_read("p1", t0 + 59'999));
  // Each project has its own count, so p1 being full doesn't hold back p2.
  EXPECT_TRUE(take_logging_read("p2", t0 + 59'999));
  // The oldest counted read ages out after a minute; the refused one never counted.
  EXPECT_TRUE(take_logging_read("p1", t0 + 60'000));
  // Only the read at t0 has aged out, and the one at t0 + 60'000 took its place, so the count is
  // 30 again. The next frees up at t0 + 60'100.
  EXPECT_FALSE(take_logging_read("p1", t0 + 60'050));
  const StepError refused = logging_budget_error("p1");
  EXPECT_EQ(refused.message,
            "Vantrel has read p1's logs 30 times in the last minute (Google allows 60 a minute for everyone reading "
            "them). Try again in a minute.");
  // A full minute of waiting is enough for all counted reads to age out, and the error is marked
  // retryable so the step can try again.
  EXPECT_EQ(refused.wait, 60'000u);
  EXPECT_TRUE(refused.retryable);
  // The same moment was refused just before; after clearing, it passes, which shows that the
  // helper really empties the counts.
  testing::fresh_logging_budget();
  EXPECT_TRUE(take_logging_read("p1", t0 + 60'050));
}

TEST(GcloudRecords, SixKindsWithTheirSchemasAcceptingTheirDefaults) {
  const NodeSpecs specs = gcloud_node_specs();
  std::vector<std::string> ids;
  for (const auto& spec : specs) ids.push_back(spec.type_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"google.cloud", "gcloud.trigger.log_errors", "gcloud.trigger.new_error_kind",
                                           "gcloud.trigger.alert", "gcloud.trigger.health", "gcloud.action.read_logs"}));
  // The first record only stands for the service itself: it can't run, trigger or validate, and
  // its schema has no properties.
  const NodeSpec& service = specs[0];
  EXPECT_FALSE(service.run || service.make_trigger || service.validate || service.settings_scopes);
  EXPECT_TRUE(service.scopes.empty());
  EXPECT_EQ(service.config_schema, (Json{{"type", "object"}, {"properties", Json::object()}}));
  // These four can be pointed at Cloud Run, Compute Engine or GKE, so each lists three scopes it
  // may need. The alert trigger at index 3 lists none.
  for (std::size_t i : {1u, 2u, 4u, 5u}) EXPECT_EQ(specs[i].maybe_scopes.size(), 3u) << specs[i].type_id;
  EXPECT_TRUE(specs[3].maybe_scopes.empty());
  // The two log triggers and the health trigger carry a poll cost and the alert trigger a cost;
  // the service record and the read-logs action carry neither.
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].poll_cost.has_value(), i == 1 || i == 2 || i == 4) << specs[i].type_id;
    EXPECT_EQ(specs[i].cost.has_value(), i == 3) << specs[i].type_id;
  }

  // All schemas are checked in one batch, and verdicts come back in the order of the cases. The
  // broken settings go last, so indexes below specs.size() still match the specs.
  Json cases = Json::array();
  for (const auto& spec : specs) cases.push_back({{"schema", spec.config_schema}, {"settings", spec.default_config}});
  // A check interval outside the seven fails the schema and gives no interval.
  Json bad_every = specs[1].default_config;
  bad_every["every"] = "3";
  cases.push_back({{"schema", specs[1].config_schema}, {"settings", bad_every}});
  const auto verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), specs.size() + 1);
  for (std::size_t i = 0; i < specs.size(); ++i) EXPECT_TRUE(verdicts[i]) << specs[i].type_id;
  EXPECT_FALSE(verdicts.back());
  // An unknown interval gives no value rather than a default, so a bad setting can't quietly poll
  // at some other pace.
  EXPECT_FALSE(specs[1].poll_interval(bad_every));
  // By default alerts are checked every two minutes and log errors every five.
  EXPECT_EQ(specs[3].poll_interval(specs[3].default_config), 120'000u);
  EXPECT_EQ(specs[1].poll_interval(specs[1].default_config), 300'000u);
}

}  // namespace
}  // namespace vantrel::nodes
