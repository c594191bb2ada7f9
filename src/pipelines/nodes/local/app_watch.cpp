#include "pipelines/nodes/local/app_watch.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

bool app_is_named(const Json& settings) {
  const Json* app = find_member(settings, "app");
  return app && app->is_string() && !trim_unicode_space(app->get_ref<const std::string&>()).empty();
}

}  // namespace

std::vector<std::string> check_app_named(const Json& settings) {
  if (app_is_named(settings)) return {};
  return {kNameTheApp};
}

std::optional<std::uint64_t> app_watch_poll_interval(const Json& settings) {
  if (!app_is_named(settings)) return std::nullopt;
  return 5'000;
}

std::optional<std::uint64_t> connections_poll_interval(const Json& settings) {
  if (!app_is_named(settings)) return std::nullopt;
  return 10'000;
}

}  // namespace vantrel::nodes
