#include "pipelines/nodes/asana/asana_choices.hpp"

#include <fmt/format.h>

#include "pipelines/auth/token_checks.hpp"
#include "pipelines/nodes/asana/asana_client.hpp"

namespace vantrel::nodes {
namespace {
namespace asana_choices_detail {

bool is_gid(std::string_view text) { return !text.empty() && is_all_digits(text); }

HttpRequest named_list(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.query = {{"opt_fields", "name"}};
  return request;
}

}  // namespace asana_choices_detail
}  // namespace

std::expected<HttpRequest, std::string> asana_choices(std::string_view what, std::string_view parent) {
  using namespace asana_choices_detail;
  if (what == "workspaces") return named_list(fmt::format("{}/workspaces", kAsanaApiBase));
  if (what == "projects") {
    if (!is_gid(parent)) return std::unexpected(kChooseWorkspaceFirst);
    HttpRequest request = named_list(fmt::format("{}/projects", kAsanaApiBase));
    request.query.emplace_back("workspace", std::string(parent));
    request.query.emplace_back("archived", "false");
    return request;
  }
  if (what == "sections") {
    if (!is_gid(parent)) return std::unexpected(kChooseProjectFirst);
    return named_list(fmt::format("{}/projects/{}/sections", kAsanaApiBase, parent));
  }
  return std::unexpected(kUnknownChoiceList);
}

}  // namespace vantrel::nodes
