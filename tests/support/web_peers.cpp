/*
 * Puts questions to a node script and turns its answers into C++ vectors. Both askers go through
 * ask_peers, which hands over one JSON object by way of a file in a scratch folder, and both
 * answer nullopt when the command gives nothing or its output isn't a JSON array.
 */
#include "support/web_peers.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

std::optional<Json> ask_peers(const Json& request) {
  TempDir dir;
  // The unnamed stream closes at the end of this statement, so the file is complete before node
  // reads it.
  std::ofstream(dir.path() / "request.json") << request.dump();
  auto out = run_command("node '" + (web_peers_dir() / "peers.js").string() + "' < '" +
                         (dir.path() / "request.json").string() + "'");
  if (!out) return std::nullopt;
  // Parses without exceptions: output that isn't JSON gives a discarded value, which fails the
  // callers' is_array test.
  return Json::parse(*out, nullptr, false);
}

}  // namespace

std::filesystem::path web_peers_dir() { return std::filesystem::path(VANTREL_TESTS_DIR) / "web"; }

bool web_peers_installed() {
  return std::filesystem::exists(web_peers_dir() / "node_modules" / "ipaddr.js") &&
         std::filesystem::exists(web_peers_dir() / "node_modules" / "robots-parser");
}

std::optional<std::vector<std::string>> ipaddr_ranges(const std::vector<std::string>& addresses) {
  auto answer = ask_peers(Json{{"ranges", addresses}});
  if (!answer || !answer->is_array()) return std::nullopt;
  return answer->get<std::vector<std::string>>();
}

std::optional<std::vector<bool>> robots_parser_allows(const std::vector<std::pair<std::string, std::string>>& cases) {
  Json list = Json::array();
  for (const auto& [txt, path] : cases) list.push_back({{"txt", txt}, {"path", path}});
  auto answer = ask_peers(Json{{"robots", list}});
  if (!answer || !answer->is_array()) return std::nullopt;
  return answer->get<std::vector<bool>>();
}

}  // namespace vantrel::testing
