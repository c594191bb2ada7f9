// A stand-in catalogue with the setting formats the export treats, and a
// pipeline that uses each of them.
#pragma once

#include "pipelines/exchange/export.hpp"

namespace vantrel::export_fixture {

inline constexpr char kHome[] = "/home/ana";

nodes::NodeCatalogue catalogue();
// Two steps on one Google account and one on another, an account box with
// none chosen, a list step with a list and one with none, two MCP steps on
// one server, a web-credential step, a feed step, a Slack channel pick, a
// folder under the home folder and a note.
Workflow pipeline();
std::vector<NamedFeed> feeds();
std::vector<FeedTag> tags();  // "t2" is gone
std::optional<std::string> origin_of(std::string_view credential_id);

}  // namespace vantrel::export_fixture
