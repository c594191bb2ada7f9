// Linear's GraphQL endpoint for the Linear tests: npm graphql reads every
// request against the schema subset of tests/linear_js and answers what
// Linear would refuse with Linear's error, so a typo in a query fails the
// test that sends it; what it accepts reaches the loopback fake, where each
// test scripts the answers per document.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/child_process.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_peers.hpp"
#include "support/peer_waits.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::nodes::linear_test {

using testing::ReceivedRequest;
using testing::ServerReply;

inline ServerReply linear_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}
inline ServerReply linear_data(const Json& data) { return linear_reply({{"data", data}}); }

// The name the tests script a document by, from the fields it selects.
inline std::string linear_document_name(const std::set<std::string>& fields) {
  auto has = [&](const char* path) { return fields.contains(path); };
  if (has("team.states")) return "states";
  if (has("team.projects")) return "teamProjects";
  if (has("teams")) return "teams";
  if (has("issueUpdate")) return "move";
  if (has("commentCreate")) return "commentCreate";
  if (has("viewer")) return "viewer";
  if (has("teams")) return "teams";
  if (has("issues")) return has("issues.nodes.head") ? "issuesWithComments" : "issues";
  if (has("issue.comments.pageInfo.hasPreviousPage")) return "commentsBackward";
  if (has("issue.comments")) return "commentsForward";
  if (has("issue.head")) return "oneIssue";
  if (has("issue.trashed")) return "issueCheck";
  if (has("issue.assignee")) return "readIssueWithAssignee";
  if (has("issue")) return "readIssue";
  return "unknown";
}

// npm graphql as Linear's endpoint (tests/linear_js/linear_peer.mjs): one
// process for the test program, a TLS server behind api.linear.app that
// refuses what Linear's schema refuses and passes the rest to the current
// fake, naming the fields the document selects.
class LinearPeer {
 public:
  static LinearPeer& shared() {
    static LinearPeer peer;
    return peer;
  }
  // From now on the peer stands behind api.linear.app, in front of `fake`.
  void front(const testing::FakeService& fake) {
    if (!failure_.empty()) {
      ADD_FAILURE() << failure_;
      return;
    }
    ++pings_;
    child_->write_line(write_json(Json{{"upstream", {{"port", fake.port()}, {"ca", fake.ca_pem()}}}}));
    child_->write_line(write_json(Json{{"ping", pings_}}));
    auto pong = testing::next_peer_line(*child_, kName, [&](const std::string& line) {
      return peer_event(line, "pong") == pings_;
    });
    if (!pong) {
      failure_ = pong.error();
      ADD_FAILURE() << failure_;
      return;
    }
    testing::route_host("api.linear.app", 443, port_, certificate_.ca_pem);
  }

 private:
  static constexpr char kName[] = "the Linear GraphQL peer (tests/linear_js)";

  LinearPeer() : certificate_(testing::make_test_certificate({"api.linear.app"})) {
    const auto dir = std::filesystem::path(VANTREL_TESTS_DIR) / "linear_js";
    const auto peer = dir / "linear_peer.mjs";
    if (auto missing = testing::missing_install(kName, {testing::pinned_node(), dir / "node_modules" / "graphql"})) {
      failure_ = *missing;
      return;
    }
    const auto key = files_.path() / "key.pem";
    const auto cert = files_.path() / "cert.pem";
    std::ofstream(key) << certificate_.key_pem;
    std::ofstream(cert) << certificate_.cert_pem;
    auto started =
        testing::ChildProcess::start({testing::pinned_node().string(), peer.string(), key.string(), cert.string()});
    if (!started) {
      failure_ = fmt::format(testing::kPeerNotStarted, kName);
      return;
    }
    child_.emplace(std::move(*started));
    auto line = testing::next_peer_line(*child_, kName, [](const std::string& line) {
      return peer_event(line, "port").is_number_unsigned();
    });
    if (!line) {
      failure_ = line.error();
      return;
    }
    port_ = peer_event(*line, "port").get<std::uint16_t>();
  }
  // A member of one line the peer printed, or null.
  static Json peer_event(const std::string& line, const char* key) {
    auto event = parse_json(line);
    return event && event->is_object() && event->contains(key) ? event->at(key) : Json();
  }

  testing::TempDir files_;
  testing::TestCertificate certificate_;
  std::optional<testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
  std::string failure_;  // why the peer isn't there; empty while it answers
  int pings_ = 0;
};

class LinearFake {
 public:
  using Script = std::function<ServerReply(const Json& variables)>;

  LinearFake() {
    service.on("POST", "/graphql", [this](const ReceivedRequest& request) { return answer(request); });
    LinearPeer::shared().front(service);
  }

  // Answers every request of one document.
  void on(const std::string& document, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[document] = std::move(script);
  }
  void on(const std::string& document, const Json& data) {
    on(document, [data](const Json&) { return linear_data(data); });
  }
  // Answers the next requests of one document in order, then as `on` set.
  void then(const std::string& document, ServerReply reply) {
    std::lock_guard lock(mutex_);
    queued_[document].push_back(std::move(reply));
  }

  struct Call {
    std::string document;  // by linear_document_name
    Json variables;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> documents_sent() const {
    std::vector<std::string> out;
    for (const Call& call : calls()) out.push_back(call.document);
    return out;
  }
  std::size_t count(const std::string& document) const {
    std::size_t n = 0;
    for (const Call& call : calls()) n += call.document == document ? 1 : 0;
    return n;
  }

  testing::FakeService service{"api.linear.app"};

 private:
  ServerReply answer(const ReceivedRequest& request) {
    auto body = parse_json(request.body);
    if (!body || !body->is_object() || body->size() != 2 || !(*body)["query"].is_string() ||
        !(*body)["variables"].is_object()) {
      return linear_reply({{"errors", {{{"message", "Must provide query string."}}}}}, 400);
    }
    // Only what the GraphQL peer read and let through names its fields.
    std::set<std::string> fields;
    if (auto named = parse_json(request.header("x-linear-fields").value_or("")); named && named->is_array()) {
      for (const Json& field : *named) {
        if (field.is_string()) fields.insert(field.get<std::string>());
      }
    }
    const std::string name = linear_document_name(fields);
    std::lock_guard lock(mutex_);
    calls_.push_back({name, (*body)["variables"]});
    if (name == "unknown") {
      return linear_reply(
          {{"errors", {{{"message", "No step sends this document"}, {"extensions", {{"code", "GRAPHQL_VALIDATION_FAILED"}}}}}}},
          400);
    }
    if (auto queued = queued_.find(name); queued != queued_.end() && !queued->second.empty()) {
      ServerReply reply = std::move(queued->second.front());
      queued->second.pop_front();
      return reply;
    }
    auto script = scripts_.find(name);
    if (script == scripts_.end()) return linear_data(nullptr);
    return script->second((*body)["variables"]);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::deque<ServerReply>> queued_;
  std::vector<Call> calls_;
};

}  // namespace vantrel::nodes::linear_test
