// The Notion drop-downs: a database's properties of one kind, and the
// options of its Status or Select property with their groups.
#include <nlohmann/json.hpp>

#include "pipelines/choices/choices.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/notion/notion_client.hpp"

namespace vantrel {
namespace {
namespace notion_choice_detail {

constexpr char kWhichKind[] = "Which kind of property?";
constexpr char kPropertyGone[] = "That property isn't in the database any more.";

// The property types a kind of property setting offers; none for an unknown kind.
std::optional<std::vector<std::string_view>> kind_types(std::string_view kind) {
  if (kind == "date") return std::vector<std::string_view>{"date"};
  if (kind == "people") return std::vector<std::string_view>{"people"};
  if (kind == "status") return std::vector<std::string_view>{"status", "select"};
  return std::nullopt;
}

// An unknown kind is an error, while a known kind that matches no property gives an empty list.
ChoiceAnswer properties_of_kind(const Json& properties, std::string_view kind) {
  const auto types = kind_types(kind);
  if (!types) return std::unexpected(std::string(kWhichKind));
  std::vector<Choice> choices;
  // nlohmann's objects keep their members in byte order of the names.
  for (const auto& [name, property] : properties.items()) {
    // The choice's value is the property's id, or its name when it has no text id;
    // property_options accepts either one back.
    nodes::NotionPropertyRef ref = nodes::notion_property_ref(name, property);
    if (std::find(types->begin(), types->end(), ref.type) == types->end()) continue;
    std::optional<std::string> detail;
    // Only the "status" kind mixes two property types, so only its choices need a detail to tell
    // them apart.
    if (kind == "status") detail = ref.type == "status" ? "Status" : "Select";
    choices.push_back({std::move(ref.id), name, std::move(detail)});
  }
  return choices;
}

// Gives the name of the first group that lists the option. Ids are compared as JSON values, so a
// text id matches only text. Groups of an unexpected shape are passed over.
std::optional<std::string> group_holding(const Json* groups, const Json& option_id) {
  if (groups == nullptr || !groups->is_array()) return std::nullopt;
  for (const Json& group : *groups) {
    const Json* ids = group.is_object() ? nodes::find_member(group, "option_ids") : nullptr;
    if (ids == nullptr || !ids->is_array()) continue;
    if (std::find(ids->begin(), ids->end(), option_id) != ids->end()) return choice_text(group, "name");
  }
  return std::nullopt;
}

// Id and name are tested together on each property in key order, so an earlier property with this
// name wins over a later one with this id. Only a missing property is an error; one without
// options gives an empty list.
ChoiceAnswer property_options(const Json& properties, const std::string& wanted) {
  const Json* chosen = nullptr;
  for (const auto& [name, property] : properties.items()) {
    if (choice_text(property, "id") == wanted || name == wanted) {
      chosen = &property;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected(std::string(kPropertyGone));
  const std::string type = choice_text(*chosen, "type").value_or("");
  // A property keeps its settings in a member named after its type, as in {"type": "status",
  // "status": {"options": [], "groups": []}}.
  const Json* settings = nodes::find_member(*chosen, type);
  std::vector<Choice> choices;
  if (settings == nullptr || !settings->is_object()) return choices;
  const Json* options = nodes::find_member(*settings, "options");
  if (options == nullptr || !options->is_array()) return choices;
  const Json* groups = nodes::find_member(*settings, "groups");
  for (const Json& option : *options) {
    auto id = choice_text(option, "id");
    auto name = choice_text(option, "name");
    // An option needs both an id to store and a name to show. The id read here is also what lets
    // the lookup below be dereferenced.
    if (!id || !name) continue;
    // The group name becomes the choice's detail; without a groups array it stays empty.
    choices.push_back({*id, std::move(*name), group_holding(groups, *nodes::find_member(option, "id"))});
  }
  return choices;
}

}  // namespace notion_choice_detail
}  // namespace

// Resolves the database setting to a data source, fetches that and builds the list from its
// "properties". Failures come back as the message text alone, without the HTTP status.
ChoiceAnswer notion_choice_list(PipelineHost& host, const ChoiceRequest& request) {
  using namespace notion_choice_detail;
  if (!request.account_id) return std::unexpected(choices_need_account("a Notion"));
  const std::string& account = *request.account_id;
  // Checked before any request is made. "options" and "statuses" then take the same path.
  if (request.what != "properties" && request.what != "options" && request.what != "statuses") {
    return std::unexpected(choices_none_of("Notion", request.what));
  }
  // Only an id read out of the text goes into the address, in its dashed form.
  auto source = nodes::notion_data_source(host, account, request.value("database"));
  if (!source) return std::unexpected(std::move(source.error().message));
  auto url = nodes::notion_url("data_sources", *source);
  if (!url) return std::unexpected(std::string(nodes::kNotionOddId));
  auto answer = nodes::notion_get(host, account, std::move(*url));
  if (!answer) return std::unexpected(std::move(answer.error().message));
  const Json* found = nodes::find_member(*answer, "properties");
  // An answer without a properties object is treated as having none: a known kind then gives an
  // empty list, and an options request says the property is gone.
  const Json properties = found != nullptr && found->is_object() ? *found : Json::object();
  if (request.what == "properties") return properties_of_kind(properties, request.value("kind"));
  return property_options(properties, request.value("statusProperty"));
}

}  // namespace vantrel
