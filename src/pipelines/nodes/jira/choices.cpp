// The Jira drop-downs: projects, a project's sprints (its scrum boards'
// running and coming ones) and a project's statuses.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/choices/choices.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/asana/asana_choices.hpp"
#include "pipelines/nodes/jira/jira_client.hpp"

namespace vantrel {
namespace {
namespace jira_choice_detail {

constexpr std::size_t kJiraPageSize = 50;
constexpr std::size_t kJiraPages = 5;

const Json& values_of(const Json& page) {
  static const Json none = Json::array();
  const Json* values = nodes::find_member(page, "values");
  return values != nullptr && values->is_array() ? *values : none;
}

// Only an explicit "isLast": false after a page that held something goes on.
bool has_next_page(const Json& page) {
  const Json* last = nodes::find_member(page, "isLast");
  return last != nullptr && last->is_boolean() && !last->get<bool>() && !values_of(page).empty();
}

std::optional<std::uint64_t> whole_id(const Json& element) {
  const Json* id = nodes::find_member(element, "id");
  if (id == nullptr) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
  return std::nullopt;
}

nodes::TextPairs paged(nodes::TextPairs query, std::size_t page) {
  query.emplace_back("maxResults", std::to_string(kJiraPageSize));
  query.emplace_back("startAt", std::to_string(kJiraPageSize * page));
  return query;
}

ChoiceAnswer projects(PipelineHost& host, const std::string& account) {
  std::vector<Choice> choices;
  for (std::size_t page = 0; page < kJiraPages; ++page) {
    auto answer = nodes::jira_get(host, account, "rest/api/3/project/search", paged({}, page));
    if (!answer) return std::unexpected(std::move(answer.error().message));
    for (const Json& project : values_of(answer->json)) {
      auto key = choice_text(project, "key");
      if (!key) continue;
      std::string name = choice_text(project, "name").value_or(*key);
      choices.push_back({std::move(*key), std::move(name), std::nullopt});
    }
    if (!has_next_page(answer->json)) break;
  }
  return choices;
}

ChoiceAnswer sprints(PipelineHost& host, const std::string& account, const std::string& project) {
  std::vector<Choice> choices = {{"active", "Active sprints", std::nullopt}};
  auto boards = nodes::jira_get(host, account, "rest/agile/1.0/board",
                                {{"projectKeyOrId", project}, {"type", "scrum"}, {"maxResults", "50"}});
  if (!boards) return std::unexpected(std::move(boards.error().message));
  std::set<std::uint64_t> listed;
  for (const Json& board : values_of(boards->json)) {
    const auto board_id = whole_id(board);
    if (!board_id) continue;
    const std::string path = fmt::format("rest/agile/1.0/board/{}/sprint", *board_id);
    for (std::size_t page = 0; page < kJiraPages; ++page) {
      auto answer = nodes::jira_get(host, account, path, paged({{"state", "active,future"}}, page));
      if (!answer) return std::unexpected(std::move(answer.error().message));
      for (const Json& sprint : values_of(answer->json)) {
        const auto id = whole_id(sprint);
        if (!id || !listed.insert(*id).second) continue;
        const bool active = choice_text(sprint, "state") == "active";
        choices.push_back({std::to_string(*id),
                           fmt::format("{} ({})", choice_text(sprint, "name").value_or(""), active ? "active" : "next"),
                           std::nullopt});
      }
      if (!has_next_page(answer->json)) break;
    }
  }
  return choices;
}

}  // namespace jira_choice_detail
}  // namespace

ChoiceAnswer jira_choice_list(PipelineHost& host, const ChoiceRequest& request) {
  using namespace jira_choice_detail;
  if (!request.account_id) return std::unexpected(choices_need_account("a Jira"));
  const std::string& account = *request.account_id;
  if (request.what == "projects") return projects(host, account);
  if (request.what == "sprints") {
    // Sent as a query value, never as part of the path.
    const std::string& project = request.value("project");
    if (project.empty()) return std::unexpected(std::string(nodes::kChooseProjectFirst));
    return sprints(host, account, project);
  }
  if (request.what != "statuses") return std::unexpected(choices_none_of("Jira", request.what));
  const auto key = nodes::jira_project_key(Json{{"project", request.value("project")}});
  if (!key) return std::unexpected(std::string(nodes::kChooseProjectFirst));
  auto statuses = nodes::jira_project_statuses(host, account, *key);
  if (!statuses) return std::unexpected(std::move(statuses.error().message));
  std::vector<Choice> choices;
  for (auto& status : *statuses) {
    std::optional<std::string> detail;
    if (!status.category_name.empty()) detail = std::move(status.category_name);
    choices.push_back({std::move(status.status.key), std::move(status.status.label), std::move(detail)});
  }
  return choices;
}

}  // namespace vantrel
