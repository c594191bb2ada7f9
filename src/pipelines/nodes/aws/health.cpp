// The health trigger: EC2 instances and RDS databases compared with the last
// check, Lambda and ECS crashes as the failure probes find them; the step's
// look at the last hour when it runs on its own, and its settings check.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/accounts/aws_signing.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/aws/aws.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"
#include "pipelines/nodes/kit/cursor_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Handed to the service as per_check in aws_health_service; nothing in the fetch below cuts the
// list to this number itself.
constexpr std::size_t kHealthPerCheck = 20;
constexpr std::int64_t kHourMs = 3'600'000;
// Five minutes, the same stretch that the log fetch in logs.cpp steps back from its high mark, and
// used here to place the marks of a one-off look.
constexpr std::int64_t kLookOverlapMs = 300'000;

// A missing or non-string service gives an empty string, which matches no known service, so
// aws_look ends in its unknown-service error instead of picking a default.
std::string aws_service_setting_of(const Json& settings) {
  const Json* value = find_member(settings, "service");
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Recoveries are reported unless the setting is the boolean false. A missing value, or one of
// another type such as the text "false", counts as yes.
bool aws_wants_recovered(const Json& settings) {
  const Json* value = find_member(settings, "recovered");
  return !value || !value->is_boolean() || value->get<bool>();
}

HttpError aws_unknown_service(std::string_view service) {
  return aws_settings_failure("Vantrel doesn't know the service \u201c" + std::string(service) + "\u201d.");
}

// One successful look fills one side. The optional matters: an empty list in resources means the
// account was read and held nothing, while nullopt means the service reports failures as items and
// has no states to compare.
struct AwsHealthLook {
  std::vector<Json> items;  // Lambda and ECS
  std::optional<std::vector<aws::ResourceHealth>> resources;  // EC2 and RDS
};

// Only pos.logs is passed on to the Lambda and ECS probes. The EC2 and RDS branch leaves pos
// alone, so pos.healthy still holds the previous check's states when this returns, and the caller
// must compare before replacing it.
std::expected<AwsHealthLook, HttpError> aws_look(const CursorCall& call, const std::string& region, HealthPos& pos) {
  const AwsTransport transport{call.host, call.account};
  const std::string service = aws_service_setting_of(call.settings);
  const auto now = static_cast<std::int64_t>(call.now_ms);
  AwsHealthLook out;
  if (service == "lambda" || service == "ecs") {
    auto items = service == "lambda" ? lambda_failures(transport, region, call.settings, pos.logs, now)
                                     : ecs_task_failures(transport, region, call.settings, pos.logs, now);
    if (!items) return std::unexpected(std::move(items.error()));
    out.items = std::move(*items);
    return out;
  }
  if (service == "ec2" || service == "rds") {
    auto resources = service == "ec2" ? ec2_health(transport, region, call.settings)
                                      : rds_health(transport, region, call.settings);
    if (!resources) return std::unexpected(std::move(resources.error()));
    out.resources = std::move(*resources);
    return out;
  }
  return std::unexpected(aws_unknown_service(service));
}

// Both log marks begin at the present moment, so the position claims no history from before the
// trigger was started.
HealthPos aws_fresh_health_pos(std::int64_t now) {
  HealthPos pos;
  pos.logs.hw = now;
  pos.logs.since = now;
  return pos;
}

// Clearing first drops resources that no longer appear in the answer. If i-1 was unhealthy,
// vanishes for one check and comes back unhealthy, it counts as unseen and is reported again.
void aws_remember_health(HealthPos& pos, const std::vector<aws::ResourceHealth>& resources) {
  pos.healthy.clear();
  for (const aws::ResourceHealth& resource : resources) pos.healthy[resource.id] = resource.healthy;
}

// Takes a baseline without reporting: items found by this first look are dropped and only the
// position is returned. An instance that is already unhealthy is remembered as such, so the next
// fetch sees no change. A bad region, an unknown service or a failed call stops the start.
std::expected<HealthPos, HttpError> aws_start_health(const CursorCall& call) {
  auto region = aws_region_setting(call.settings);
  if (!region) return std::unexpected(std::move(region.error()));
  HealthPos pos = aws_fresh_health_pos(static_cast<std::int64_t>(call.now_ms));
  auto seen = aws_look(call, *region, pos);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (seen->resources) aws_remember_health(pos, *seen->resources);
  return pos;
}

// Works on its own copy of pos and hands it back as memory only on success, so an error in the
// region or the look returns no half-updated state. Lambda and ECS items go out as found; EC2 and
// RDS states are turned into items when they differ from the remembered ones.
std::expected<CursorFetch<HealthPos>, HttpError> aws_fetch_health(const CursorCall& call, HealthPos pos) {
  auto region = aws_region_setting(call.settings);
  if (!region) return std::unexpected(std::move(region.error()));
  auto seen = aws_look(call, *region, pos);
  if (!seen) return std::unexpected(std::move(seen.error()));
  CursorFetch<HealthPos> fetched;
  fetched.records = std::move(seen->items);
  if (seen->resources) {
    const std::string service = aws_service_setting_of(call.settings);
    const bool recovered = aws_wants_recovered(call.settings);
    for (const aws::ResourceHealth& resource : *seen->resources) {
      const auto before = pos.healthy.find(resource.id);
      // An unseen resource is taken as healthy before. A new instance that first shows up
      // unhealthy is therefore reported, while one that first shows up healthy is not, because the
      // recovery branch also needs a remembered unhealthy state.
      const bool was_healthy = before == pos.healthy.end() || before->second;
      if (was_healthy && !resource.healthy) {
        fetched.records.push_back(
            health_transition_item(*region, service, resource, static_cast<std::int64_t>(call.now_ms)));
      } else if (before != pos.healthy.end() && !before->second && resource.healthy && recovered) {
        fetched.records.push_back(
            health_transition_item(*region, service, resource, static_cast<std::int64_t>(call.now_ms)));
      }
    }
    // Must follow the loop, since it empties the map that the loop compares against. Resources
    // whose state did not change are stored again too, otherwise they would look unseen next time.
    aws_remember_health(pos, *seen->resources);
  }
  fetched.memory = std::move(pos);
  return fetched;
}

std::shared_ptr<const CursorService<HealthPos>> aws_health_service() {
  auto service = std::make_shared<CursorService<HealthPos>>();
  service->service = "AWS";
  service->diagnostic = "AWS health";
  service->no_account = kAwsNoAccountTrigger;
  service->memory_word = "aws-health";
  service->per_check = kHealthPerCheck;
  // Memory that can't be read becomes nullopt here, without any detail of what was wrong with it.
  service->read = [](std::string_view text) -> std::optional<HealthPos> {
    auto pos = health_pos_from_json(text);
    if (!pos) return std::nullopt;
    return std::move(*pos);
  };
  service->write = health_pos_to_json;
  service->start = aws_start_health;
  service->fetch = aws_fetch_health;
  // The fetch has already built complete items, so each record passes through unchanged and none
  // is filtered out at this stage.
  service->item = [](const CursorCall&, const Json& record) -> std::optional<Json> { return record; };
  return service;
}

std::string aws_health_noun(std::string_view service) { return service == "rds" ? "database" : "instance"; }

// Speaks up only for a non-empty text that isn't a region. A missing or empty region is left to
// the required-settings check that aws_health_validate runs first.
std::vector<std::string> aws_region_problem(const Json& settings) {
  const Json* region = find_member(settings, "region");
  if (region && region->is_string() && !region->get_ref<const std::string&>().empty() &&
      !is_aws_region(region->get_ref<const std::string&>())) {
    return {"\u201c" + region->get<std::string>() + "\u201d isn't an AWS region"};
  }
  return {};
}

}  // namespace

// Builds the same item for a real change and for the sample of a step run alone. The resource's
// present state decides everything: healthy gives "resolved" and "info", unhealthy gives "firing"
// and "error". It knows nothing of the earlier state, so the caller decides whether there was a
// change.
Json health_transition_item(std::string_view region, std::string_view service, const aws::ResourceHealth& resource,
                            std::int64_t now) {
  const std::string title = aws_health_noun(service) + " " + resource.name;
  Json item = Json::object();
  item["cloud"] = "aws";
  item["where"] = region;
  item["resource"] = resource.name;
  item["resourceId"] = resource.id;
  item["name"] = title + (resource.healthy ? " recovered" : " is unhealthy");
  item["state"] = resource.healthy ? "resolved" : "firing";
  item["severity"] = resource.healthy ? "info" : "error";
  item["kind"] = "status";
  item["status"] = resource.status;
  // This is the time of the check that noticed the state, not the moment the resource itself
  // changed.
  item["startedAt"] = iso_time_from_ms(now);
  if (resource.healthy) {
    item["summary"] = fmt::format("{} is {} again", title, resource.status);
  } else if (!resource.reason.empty()) {
    item["summary"] = fmt::format("{} is {}: {}", title, resource.status, resource.reason);
  } else {
    item["summary"] = fmt::format("{} is {}", title, resource.status);
  }
  const std::string console = aws_console_url(region);
  item["link"] = service == "rds"
                     ? fmt::format("{}rds/home?region={}#database:id={}", console, region, resource.id)
                     : fmt::format("{}ec2/home?region={}#InstanceDetails:instanceId={}", console, region, resource.id);
  return item;
}

std::unique_ptr<NodeTrigger> aws_health_trigger_factory(const Json& settings, const TriggerContext& context) {
  // Built once on first use and then shared by all triggers from this factory. It is const, so
  // per-trigger state has to live in the CursorTrigger and its position.
  static const auto service = aws_health_service();
  return std::make_unique<CursorTrigger<HealthPos>>(service, settings, context);
}

// With an input at hand the step needs neither an account nor a call to AWS. Without one it checks
// account, region and service in that order, before any request, and then fetches one item to
// stand for an event.
std::expected<StepOutput, StepError> aws_health_run(RunContext& context, const Json& settings, const Json& input) {
  if (!input.is_null()) return pass_on_or_sample(input, Json());
  if (!context.account || context.account->empty()) return std::unexpected(step_problem(kAwsNoAccountStep));
  auto region = aws_region_setting(settings);
  if (!region) return std::unexpected(aws_settings_error(std::move(region.error())));
  const Json* service_value = find_member(settings, "service");
  const std::string service = service_value && service_value->is_string() ? service_value->get<std::string>() : "";
  if (service != "ec2" && service != "ecs" && service != "rds" && service != "lambda") {
    return std::unexpected(step_problem("Choose a service in this step's settings."));
  }
  const AwsTransport transport{*context.host, *context.account};
  const auto now = static_cast<std::int64_t>(context.attempt_ms);
  // An error refused locally with status 0 never got an HTTP answer, so it is shown as a settings
  // problem. Everything else goes through the general HTTP mapping.
  auto failed = [](HttpError error) {
    return error.refused_locally && error.status == 0 ? aws_settings_error(std::move(error))
                                                      : http_error_to_step_error(std::move(error));
  };
  if (service == "lambda" || service == "ecs") {
    LogPos pos;
    // Puts hw 55 minutes back and since 60 minutes back. With now at 10,000,000 that is 6,700,000
    // and 6,400,000, so stepping back five minutes from hw lands exactly on since.
    pos.hw = now - kHourMs + kLookOverlapMs;
    pos.since = now - kHourMs;
    auto items = service == "lambda" ? lambda_failures(transport, *region, settings, pos, now)
                                     : ecs_task_failures(transport, *region, settings, pos, now);
    if (!items) return std::unexpected(failed(std::move(items.error())));
    if (items->empty()) return std::unexpected(nothing_failed_error());
    return pass_on_or_sample(input, std::move(items->front()));
  }
  auto resources = service == "ec2" ? ec2_health(transport, *region, settings) : rds_health(transport, *region, settings);
  if (!resources) return std::unexpected(failed(std::move(resources.error())));
  // Has to come before front() is taken below, which is undefined on an empty list.
  if (resources->empty()) return std::unexpected(nothing_to_watch_error());
  // Starts with the first resource and switches to the first unhealthy one, if there is one. When
  // all are healthy, the sample is therefore a "recovered" item.
  const aws::ResourceHealth* chosen = &resources->front();
  for (const aws::ResourceHealth& resource : *resources) {
    if (!resource.healthy) {
      chosen = &resource;
      break;
    }
  }
  return pass_on_or_sample(input, health_transition_item(*region, service, *chosen, now));
}

// Gathers all the problems it finds rather than stopping at the first, as the run does.
std::vector<std::string> aws_health_validate(const Json& settings) {
  auto problems =
      choose_setting_problems(settings, {{"region", "a region"}, {"service", "a service"}, {"resource", "a resource"}});
  for (auto& problem : aws_region_problem(settings)) problems.push_back(std::move(problem));
  const Json* service = find_member(settings, "service");
  if (service && service->is_string()) {
    const std::string& text = service->get_ref<const std::string&>();
    // Trimming serves only to skip blank text. The comparison uses the raw value, as the run does,
    // so "ec2" with a space around it is unknown in both places.
    if (!trim_unicode_space(text).empty() && text != "ec2" && text != "ecs" && text != "rds" && text != "lambda") {
      problems.push_back("Vantrel doesn't know the service \u201c" + text + "\u201d");
    }
  }
  return problems;
}

}  // namespace vantrel::nodes
