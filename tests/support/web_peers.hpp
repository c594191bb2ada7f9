// Reference answers from the npm packages under tests/web (installed by
// scripts/bootstrap): ipaddr.js for address ranges, robots-parser for
// robots.txt verdicts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

std::filesystem::path web_peers_dir();
// Whether tests/web/node_modules is there.
bool web_peers_installed();
// ipaddr.js's range() of each address ("unicast", "private", ...); none when node fails.
std::optional<std::vector<std::string>> ipaddr_ranges(const std::vector<std::string>& addresses);
// robots-parser's isAllowed for the agent "Vantrel/0.1.1", per (robots.txt, path).
std::optional<std::vector<bool>> robots_parser_allows(const std::vector<std::pair<std::string, std::string>>& cases);

}  // namespace vantrel::testing
