// The Notion side of the status move: a page's status is its option of the
// step's Status or Select property, and that property's options are the
// statuses. A Status property goes forward by its groups; a Select one only
// from the options the user marks as before.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"
#include "pipelines/nodes/notion/notion_operations.hpp"
#include "pipelines/nodes/set_status/set_status.hpp"
#include "pipelines/nodes/set_status/status_target.hpp"

namespace vantrel::nodes {
namespace {

constexpr char kNotionOtherDatabase[] = "This page is in another database, so Vantrel left it.";

// Gives a 400 refusal without sending a request when no page URL can be built from the given text.
// Reading and moving a page both go through it, so they refuse in the same words.
std::expected<std::string, HttpError> notion_page_url(std::string_view page) {
  auto url = notion_url("pages", page);
  if (!url) return std::unexpected(notion_refusal(400, kNotionNoPageHere));
  return std::move(*url);
}

// The class has no fields and its methods are const: whatever they need comes in as arguments, and
// the status property is looked up again on each call. That lets one shared instance serve all
// callers.
class NotionStatusTarget final : public StatusTarget {
 public:
  std::string service_id() const override { return "notion"; }
  std::string item_noun() const override { return "page"; }

  // Looking up the status property is itself the check: if it fails, that error is the answer,
  // otherwise the property's options are the statuses.
  TargetAnswer<std::vector<StatusEntry>> container_check(PipelineHost& host, std::string_view account,
                                                         const Json& settings) const override {
    auto status = notion_status_property(host, account, settings);
    if (!status) return std::unexpected(std::move(status.error()));
    return std::move(status->options);
  }

  TargetAnswer<StatusEntry> current_status(PipelineHost& host, std::string_view account, std::string_view item,
                                           const Json& settings) const override {
    auto status = notion_status_property(host, account, settings);
    if (!status) return std::unexpected(std::move(status.error()));
    auto url = notion_page_url(item);
    if (!url) return std::unexpected(std::move(url.error()));
    auto page = notion_get(host, account, std::move(*url));
    if (!page) return std::unexpected(std::move(page.error()));

    const NotionPropertyRef& property = status->property;
    const Json value = page_property_value(property, *page);
    // Notion nests the chosen option under the property's type, as in {"status": {"id": ...,
    // "name": ...}}. With nothing chosen there is no object there, and the page counts as having
    // no status yet.
    const Json* selected = find_member(value, property.type);
    StatusEntry current;
    if (selected != nullptr && selected->is_object()) {
      const std::string id = notion_text(*selected, "id");
      const std::string name = notion_text(*selected, "name");
      // Either the ID or the name is enough to match. Empty ones are ruled out, so a missing ID
      // can't match an entry with an empty key.
      auto known = std::find_if(status->options.begin(), status->options.end(), [&](const StatusEntry& entry) {
        return (!id.empty() && entry.key == id) || (!name.empty() && entry.label == name);
      });
      // An option missing from the list still gives an entry, but an unranked one, labelled with
      // its ID if it has no name.
      current = known != status->options.end() ? *known : StatusEntry{false, 0, id, name.empty() ? id : name};
    } else {
      current = no_status_yet("no " + property.name);
    }
    const Json* parent = find_member(*page, "parent");
    const Json* source = parent != nullptr && parent->is_object() ? find_member(*parent, "data_source_id") : nullptr;
    // A page without a matching data source ID, including one with no parent object, gets the
    // elsewhere rank. Its key and label stay, so the status can still be shown.
    if (source == nullptr || !source->is_string() || source->get_ref<const std::string&>() != status->data_source_id) {
      current.ranked = true;
      current.rank = kElsewhereRank;
    }
    return current;
  }

  TargetAnswer<void> move_to(PipelineHost& host, std::string_view account, std::string_view item, const Json& settings,
                             const StatusEntry& target) const override {
    auto status = notion_status_property(host, account, settings);
    if (!status) return std::unexpected(std::move(status.error()));
    auto url = notion_page_url(item);
    if (!url) return std::unexpected(std::move(url.error()));
    const NotionPropertyRef& property = status->property;
    HttpRequest request;
    request.method = "PATCH";
    request.url = std::move(*url);
    // The option is sent by ID, for example {"properties": {"Status": {"status": {"id": "abc"}}}}.
    // No other property is named, so the rest of the page stays as it is. Which database the page
    // is in isn't checked here; same_container_check answers that.
    request.body = JsonBody{Json{{"properties", {{property.name, {{property.type, {{"id", target.key}}}}}}}}};
    auto answer = request_json(host, account, std::move(request));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
  }

  std::expected<std::string, StepError> item_from_input(const Json& settings, const Json& input) const override {
    // A routed page wins over the "task" setting. If its ID can't be read, the step fails instead
    // of falling back to the setting, which could move a different page.
    if (auto routed = find_task_in_input(input, "notion")) {
      if (auto id = notion_id(*routed)) return *id;
      return std::unexpected(step_problem(kNotionNoPageHere));
    }
    return notion_page_from_step(settings, "task", input);
  }

  // Sends no request: it relies on the rank that current_status has already put on the entry, so
  // it must be given that entry. An empty optional means there is no objection.
  TargetAnswer<std::optional<std::string>> same_container_check(PipelineHost&, std::string_view, std::string_view,
                                                                const Json&, const StatusEntry& current,
                                                                const StatusEntry&) const override {
    if (is_elsewhere(current)) return std::optional<std::string>(kNotionOtherDatabase);
    return std::optional<std::string>();
  }

  TargetAnswer<FetchedStatusItem> fetch_item(PipelineHost& host, std::string_view account, std::string_view item,
                                             const Json& settings) const override {
    auto current = current_status(host, account, item, settings);
    if (!current) return std::unexpected(std::move(current.error()));
    return FetchedStatusItem{std::move(*current), std::nullopt};
  }

  std::optional<std::string> item_link(std::string_view item, const Json& settings, const Json& input) const override {
    return notion_link_for_page(item, task_ref_candidates(settings, "task", input));
  }

  std::optional<Json> before_setting() const override { return notion_status_before_setting(); }
};

}  // namespace

// The target is built on the first call and lives until the program ends. Callers share it and
// must not delete it.
const StatusTarget* notion_status_target() {
  static const NotionStatusTarget target;
  return &target;
}

Json notion_status_before_setting() {
  return {{"title", "Options that come before it"},
          {"description",
           "Used only for a Select property, whose options have no order Vantrel can read: it moves a page only from "
           "the options you mark here. A Status property goes by its groups (To-do, In progress, Complete) instead."}};
}

// Gathers every problem instead of stopping at the first, so up to three can come back at once.
// The database must yield a Notion ID, while the other two only have to be filled in.
std::vector<std::string> validate_notion_set_status(const Json& settings) {
  std::vector<std::string> problems;
  if (!notion_id(notion_text(settings, "database"))) problems.emplace_back(kNotionBadDatabase);
  if (notion_setting(settings, "statusProperty").empty()) problems.emplace_back("Choose the status property");
  if (notion_setting(settings, "status").empty()) problems.emplace_back(kChooseTheStatus);
  return problems;
}

}  // namespace vantrel::nodes
