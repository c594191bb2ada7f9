// The Asana drop-downs: workspaces, projects, a project's dropdown fields,
// and a field's options or the project's sections as statuses.
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/choices/choices.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/nodes/asana/asana_choices.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"

namespace vantrel {
namespace {
namespace asana_choice_detail {

// Fills the Asana drop-downs by fetching a list and turning it into pairs of id and name.
// asana_choice_list picks the route: workspaces and projects go through named_list, while fields
// and statuses first need a project gid. Entries without a gid or a name are left out of the
// fetched workspace, project and field lists, and failures come back as message text for the
// drop-down.
ChoiceAnswer named_list(PipelineHost& host, const std::string& account, std::string_view what,
                        std::string_view parent) {
  auto request = nodes::asana_choices(what, parent);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer = nodes::request_json(host, account, std::move(*request));
  if (!answer) return std::unexpected(std::move(answer.error().message));
  std::vector<Choice> choices;
  for (const Json& entry : nodes::asana_data_array(*answer)) {
    auto gid = choice_text(entry, "gid");
    auto name = choice_text(entry, "name");
    if (gid && name) choices.push_back({std::move(*gid), std::move(*name), std::nullopt});
  }
  return choices;
}

}  // namespace asana_choice_detail
}  // namespace

ChoiceAnswer asana_choice_list(PipelineHost& host, const ChoiceRequest& request) {
  using namespace asana_choice_detail;
  // Must come first: the account is dereferenced right after, and every route below needs it.
  if (!request.account_id) return std::unexpected(choices_need_account("an Asana"));
  const std::string& account = *request.account_id;
  if (request.what == "workspaces") return named_list(host, account, "workspaces", "");
  if (request.what == "projects") return named_list(host, account, "projects", request.value("workspace"));
  // Unknown kinds are turned away before the project is looked at, so they don't get the message
  // about choosing a project.
  if (request.what != "fields" && request.what != "statuses") {
    return std::unexpected(choices_none_of("Asana", request.what));
  }
  // A gid is all digits, so it can only ever be one path segment.
  const auto project = nodes::asana_gid(request.value("project"), "project");
  if (!project) return std::unexpected(std::string(nodes::kChooseProjectFirst));
  if (request.what == "fields") {
    auto fields = nodes::asana_custom_field_settings(host, account, *project);
    if (!fields) return std::unexpected(std::move(fields.error().message));
    // Section isn't a custom field, so it is added by hand and comes first. Its id "section" is
    // the word the statuses branch tests for.
    std::vector<Choice> choices = {{"section", "Section", std::nullopt}};
    for (const Json& field : *fields) {
      auto gid = choice_text(field, "gid");
      auto name = choice_text(field, "name");
      if (gid && name) choices.push_back({std::move(*gid), std::move(*name), std::nullopt});
    }
    return choices;
  }
  const std::string field(trim_unicode_space(request.value("field")));
  // An empty field and "section" both become nullopt, which asks for the project's sections; any
  // other text is passed on as the field's gid.
  const auto chosen = field.empty() || field == "section" ? std::nullopt : std::optional<std::string>(field);
  auto options = nodes::asana_enum_options(host, account, *project, chosen);
  if (!options) return std::unexpected(std::move(options.error().message));
  std::vector<Choice> choices;
  for (nodes::AsanaOption& option : *options) {
    // Disabled options are dropped, so only those that are enabled can be picked.
    if (option.enabled) choices.push_back({std::move(option.id), std::move(option.name), std::nullopt});
  }
  return choices;
}

}  // namespace vantrel
