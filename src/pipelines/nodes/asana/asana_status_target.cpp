// The Asana side of the status move: a task's status is its section in the
// step's project, or its option of one of the project's dropdown fields.
// Sections have no order Asana gives, so under "Only move forward" a task
// leaves only the sections marked as before; dropdown options go by index.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"
#include "pipelines/nodes/asana/asana_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/set_status_kinds.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel::nodes {
namespace {

// Reads and writes a task's status in one of two modes, section or dropdown, picked by the "field"
// setting. Reading starts in current_status, which first finds the task's membership of the step's
// project, then takes the section or the dropdown value; for a dropdown it also calls
// container_check to learn the value's rank. A task outside the project comes back as a marker
// status, not an error, and same_container_check turns that marker into a message. move_to writes
// the target's key by the same mode, so reading and writing must be given the same settings.
constexpr char kAsanaChooseProjectStep[] = "Choose a project in this step's settings.";
constexpr char kAsanaOtherProject[] = "This task is in another project, so Vantrel left it.";
constexpr char kAsanaNoSection[] = "Asana didn't say which section of the step's project this task is in.";
constexpr char kAsanaNoField[] = "This task doesn't have the step's field. Is the field still on the project?";
// Only names are asked for, though current_status also reads gids: Asana returns the gid of each
// object it includes without being asked.
constexpr char kAsanaCurrentFields[] =
    "memberships.project.name,memberships.section.name,custom_fields.name,custom_fields.enum_value.name";

// None: the task's section; else the dropdown field's gid.
std::optional<std::string> asana_status_field(const Json& settings) {
  std::string field(trim_unicode_space(member_text(settings, "field")));
  // Blank text and the word "section" both mean section mode. Other text is taken as a field gid
  // unchecked, so a wrong one shows up later, as kAsanaNoField in current_status.
  if (field.empty() || field == "section") return std::nullopt;
  return field;
}

std::expected<std::string, HttpError> asana_step_project(const Json& settings) {
  auto project = asana_gid(member_text(settings, "project"), "project");
  if (!project) return std::unexpected(http_problem(400, kAsanaChooseProjectStep));
  return std::move(*project);
}

// The result points into the list, so it's valid only as long as that Json lives. A missing list,
// a non-array or a gid that isn't a string gives null or no match, not an exception.
const Json* asana_first_with_gid(const Json* list, std::string_view gid) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& element : *list) {
    const Json* found = find_member(element, "gid");
    if (found != nullptr && found->is_string() && found->get_ref<const std::string&>() == gid) return &element;
  }
  return nullptr;
}

// Has no fields, and its methods are const: what a call needs arrives as arguments, which lets one
// shared object serve every caller.
class AsanaStatusTarget final : public StatusTarget {
 public:
  std::string service_id() const override { return "asana"; }
  std::string item_noun() const override { return "task"; }

  TargetAnswer<std::vector<StatusEntry>> container_check(PipelineHost& host, std::string_view account,
                                                         const Json& settings) const override {
    auto project = asana_step_project(settings);
    if (!project) return std::unexpected(std::move(project.error()));
    auto options = asana_enum_options(host, account, *project, asana_status_field(settings));
    if (!options) return std::unexpected(std::move(options.error()));
    std::vector<StatusEntry> entries;
    for (const AsanaOption& option : *options) {
      // An option at position 2 becomes ranked with rank 2. One without a position becomes
      // unranked with rank 0, and that 0 is only filler, so check ranked before comparing ranks.
      entries.push_back({option.position.has_value(), option.position.value_or(0), option.id, option.name});
    }
    return entries;
  }

  TargetAnswer<StatusEntry> current_status(PipelineHost& host, std::string_view account, std::string_view item,
                                           const Json& settings) const override {
    auto project = asana_step_project(settings);
    if (!project) return std::unexpected(std::move(project.error()));
    auto answer = asana_get(host, account, {"tasks", item}, {{"opt_fields", kAsanaCurrentFields}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    const Json* task = find_member(*answer, "data");
    const Json* memberships = task != nullptr ? find_member(*task, "memberships") : nullptr;
    const Json* membership = nullptr;
    if (memberships != nullptr && memberships->is_array()) {
      // A task can be in several projects at once, each with its own section, so only the
      // membership of the step's project counts.
      for (const Json& candidate : *memberships) {
        const Json* gid = member_at(candidate, {"project", "gid"});
        if (gid != nullptr && gid->is_string() && gid->get_ref<const std::string&>() == *project) {
          membership = &candidate;
          break;
        }
      }
    }
    // A reply without data or memberships ends here too. Past this point task can't be null, since
    // membership was found inside it, and the dropdown branch relies on that.
    if (membership == nullptr) return elsewhere_status("another project");

    const auto field = asana_status_field(settings);
    if (!field) {
      const Json* section = find_member(*membership, "section");
      const Json* gid = section != nullptr ? find_member(*section, "gid") : nullptr;
      if (gid == nullptr || !gid->is_string()) return std::unexpected(http_problem(400, kAsanaNoSection));
      return StatusEntry{false, 0, gid->get<std::string>(), member_text(*section, "name")};
    }
    const Json* value_field = asana_first_with_gid(find_member(*task, "custom_fields"), *field);
    if (value_field == nullptr) return std::unexpected(http_problem(400, kAsanaNoField));
    const Json* value = find_member(*value_field, "enum_value");
    const Json* value_gid = value != nullptr ? find_member(*value, "gid") : nullptr;
    // A dropdown with nothing chosen has a null enum_value. That's an answer, not a failure: a
    // field named Priority reads as "no Priority".
    if (value_gid == nullptr || !value_gid->is_string()) {
      const Json* name = find_member(*value_field, "name");
      return no_status_yet(name != nullptr && name->is_string() ? "no " + name->get<std::string>() : "no value");
    }
    // Its place among the options the field lists now.
    auto listed = container_check(host, account, settings);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const std::string& id = value_gid->get_ref<const std::string&>();
    // Matched by gid rather than name, so two options with the same name aren't confused.
    auto known = std::find_if(listed->begin(), listed->end(), [&](const StatusEntry& entry) { return entry.key == id; });
    StatusEntry current{false, 0, id, member_text(*value, "name")};
    // A value that isn't in the list, or has no position there, keeps its id and name but stays
    // unranked.
    if (known != listed->end() && known->ranked) {
      current.ranked = true;
      current.rank = known->rank;
    }
    return current;
  }

  // target.key must be an option gid in dropdown mode and a section gid in section mode. With
  // field "12" and key "34", the body is {"custom_fields": {"12": "34"}}. The project setting
  // isn't read here, so in section mode the key alone decides where the task goes.
  TargetAnswer<void> move_to(PipelineHost& host, std::string_view account, std::string_view item,
                             const Json& settings, const StatusEntry& target) const override {
    const auto field = asana_status_field(settings);
    auto moved = field ? asana_send(host, account, "PUT", {"tasks", item}, {},
                                    Json{{"custom_fields", {{*field, target.key}}}})
                       : asana_send(host, account, "POST", {"sections", target.key, "addTask"}, {},
                                    Json{{"task", std::string(item)}});
    if (!moved) return std::unexpected(std::move(moved.error()));
    return {};
  }

  // A task found in the input wins over the settings. If its reference doesn't yield a gid, the
  // lookup falls through to the settings instead of failing.
  std::expected<std::string, StepError> item_from_input(const Json& settings, const Json& input) const override {
    if (auto routed = find_task_in_input(input, "asana")) {
      if (auto gid = asana_gid(*routed, "task")) return std::move(*gid);
    }
    return asana_task_from_settings(settings, input);
  }

  // Judges only the current status and sends no request, so current must come from current_status,
  // which sets the marker.
  TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost&, std::string_view, std::string_view,
                                                                const Json&, const StatusEntry& current,
                                                                const StatusEntry&) const override {
    if (is_elsewhere(current)) return std::optional<std::string>(kAsanaOtherProject);
    return std::optional<std::string>();
  }

  TargetAnswer<FetchedStatusItem> fetch_item(PipelineHost& host, std::string_view account, std::string_view item,
                                             const Json& settings) const override {
    auto current = current_status(host, account, item, settings);
    if (!current) return std::unexpected(std::move(current.error()));
    return FetchedStatusItem{std::move(*current), std::nullopt};
  }

  std::optional<std::string> item_link(std::string_view item, const Json& settings, const Json& input) const override {
    return asana_task_link(item, task_ref_candidates(settings, "task", input));
  }

  std::optional<Json> before_setting() const override { return asana_status_before_setting(); }
};

}  // namespace

// Built on the first call and kept until the program ends. Callers share the one object and must
// not delete it.
const StatusTarget* asana_status_target() {
  static const AsanaStatusTarget target;
  return &target;
}

Json asana_status_before_setting() {
  return {{"x-showIf", {{"field", "section"}}},
          {"title", "Sections that come before it"},
          {"description",
           "Asana doesn't say what order sections are in, so Vantrel moves a task only from the sections you mark "
           "here."}};
}

// Gathers both problems instead of stopping at the first: with project and status blank, the list
// holds two, project first. Nothing is sent to Asana, so a well-formed gid of a project that
// doesn't exist passes.
std::vector<std::string> asana_set_status_validate(const Json& settings) {
  std::vector<std::string> problems;
  if (!asana_gid(member_text(settings, "project"), "project")) problems.emplace_back(kChooseAProject);
  if (trim_unicode_space(member_text(settings, "status")).empty()) problems.emplace_back(kChooseTheStatus);
  return problems;
}

}  // namespace vantrel::nodes
