// The Todoist drop-downs: projects, and a project's sections as statuses.
#include <nlohmann/json.hpp>

#include "pipelines/choices/choices.hpp"
#include "pipelines/nodes/asana/asana_choices.hpp"
#include "pipelines/nodes/todoist/todoist_client.hpp"

namespace vantrel {

ChoiceAnswer todoist_choice_list(PipelineHost& host, const ChoiceRequest& request) {
  if (!request.account_id) return std::unexpected(choices_need_account("a Todoist"));
  const std::string& account = *request.account_id;
  if (request.what == "projects") {
    auto projects = nodes::todoist_projects(host, account);
    if (!projects) return std::unexpected(std::move(projects.error().message));
    std::vector<Choice> choices;
    for (auto& project : *projects) choices.push_back({std::move(project.id), std::move(project.name), std::nullopt});
    return choices;
  }
  if (request.what != "sections" && request.what != "statuses") {
    return std::unexpected(choices_none_of("Todoist", request.what));
  }
  // Only an id Todoist could have made goes out, so the page can't steer the request.
  const std::string& project = request.value("project");
  if (!nodes::is_todoist_id(project)) return std::unexpected(std::string(nodes::kChooseProjectFirst));
  auto sections = nodes::todoist_project_sections(host, account, project);
  if (!sections) return std::unexpected(std::move(sections.error().message));
  std::vector<Choice> choices;
  for (const Json& section : *sections) {
    auto id = choice_text(section, "id");
    // A section with no readable id is left out, because there would be no value to store for it.
    // One with no name stays, with an empty label.
    if (id) choices.push_back({std::move(*id), choice_text(section, "name").value_or(""), std::nullopt});
  }
  return choices;
}

}  // namespace vantrel
