// Linear's GraphQL endpoint behind the loopback fake of api.linear.app. It
// knows the documents the Linear steps may send, written out here from the
// published schema's field names; any other document gets the validation
// error Linear answers, so a typo in a query fails the test that sends it.
// Each test scripts the answers per document.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"

namespace vantrel::nodes::linear_test {

using testing::ReceivedRequest;
using testing::ServerReply;

inline ServerReply linear_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}
inline ServerReply linear_data(const Json& data) { return linear_reply({{"data", data}}); }

// The documents, by the name the tests use.
inline const std::map<std::string, std::string>& linear_documents() {
  static const std::map<std::string, std::string> documents = {
      {"states",
       "query($team: String!, $after: String) { team(id: $team) { states(first: 100, after: $after) { nodes { id name "
       "type position } pageInfo { hasNextPage endCursor } } } }"},
      {"issueCheck",
       "query($id: String!) { issue(id: $id) { id identifier trashed state { id name type } team { id } } "
       "organization { urlKey } }"},
      {"move", "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }"},
      {"issuesWithComments",
       "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: $filter, orderBy: "
       "createdAt) { nodes { id identifier title url dueDate createdAt completedAt canceledAt assignee { id name "
       "displayName url } state { name type } team { name } project { name } head: comments(first: 1, orderBy: "
       "createdAt) { nodes { createdAt } } tail: comments(last: 1, orderBy: createdAt) { nodes { createdAt } } } "
       "pageInfo { hasNextPage endCursor } } }"},
      {"issues",
       "query($filter: IssueFilter!, $after: String) { issues(first: 50, after: $after, filter: $filter, orderBy: "
       "createdAt) { nodes { id identifier title url dueDate createdAt completedAt canceledAt assignee { id name "
       "displayName url } state { name type } team { name } project { name }  } pageInfo { hasNextPage endCursor } "
       "} }"},
      {"oneIssue",
       "query($id: String!) { issue(id: $id) { id identifier title url dueDate createdAt completedAt canceledAt "
       "assignee { id name displayName url } state { name type } team { name } project { name } trashed head: "
       "comments(first: 1, orderBy: createdAt) { nodes { createdAt } } tail: comments(last: 1, orderBy: createdAt) { "
       "nodes { createdAt } } } organization { urlKey } }"},
      {"commentsForward",
       "query($id: String!, $after: String) { issue(id: $id) { comments(first: 50, after: $after, orderBy: createdAt) "
       "{ nodes { id createdAt user { id name displayName url } } pageInfo { hasNextPage endCursor } } } }"},
      {"commentsBackward",
       "query($id: String!, $before: String) { issue(id: $id) { comments(last: 50, before: $before, orderBy: "
       "createdAt) { nodes { id createdAt user { id name displayName url } } pageInfo { hasPreviousPage startCursor "
       "} } } }"},
      {"viewer", "query { viewer { id } }"},
      {"readIssue", "query($id: String!) { issue(id: $id) { id identifier title url } organization { urlKey } }"},
      {"readIssueWithAssignee",
       "query($id: String!) { issue(id: $id) { id identifier title url assignee { id name displayName url } } "
       "organization { urlKey } }"},
      {"commentCreate",
       "mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success comment { id url } } }"},
  };
  return documents;
}

class LinearFake {
 public:
  using Script = std::function<ServerReply(const Json& variables)>;

  LinearFake() {
    service.on("POST", "/graphql", [this](const ReceivedRequest& request) { return answer(request); });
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
    std::string document;  // the name, or the text when it is unknown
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
    const std::string text = (*body)["query"];
    std::string name = text;
    for (const auto& [known, document] : linear_documents()) {
      if (document == text) name = known;
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({name, (*body)["variables"]});
    if (name == text) {
      return linear_reply(
          {{"errors", {{{"message", "Cannot query this document"}, {"extensions", {{"code", "GRAPHQL_VALIDATION_FAILED"}}}}}}},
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
