// A made-up service on https://<host>/ for node tests: a TLS loopback server
// that the test routing puts behind the service's own address, answering
// from a route table (method and path to an answer, or to no answer at all).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipelines/kinds/host.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

class FakeService {
 public:
  explicit FakeService(std::string host);
  // Lets hanging requests go, then stops the server and forgets every route.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // `path` is matched without the query. A later route for the same method
  // and path replaces the earlier one. Unrouted requests get a JSON 404.
  void on(std::string method, std::string path, ServerReply reply);
  void on(std::string method, std::string path, RequestHandler handler);
  // Requests to this route are read and never answered.
  void hang(std::string method, std::string path);
  // Answers unrouted requests in place of the JSON 404, as the service itself would.
  void otherwise(RequestHandler handler);

  // "https://<host><path>"
  std::string url(std::string_view path) const;
  const std::string& host() const { return host_; }
  // Where a peer outside this process reaches it: https://127.0.0.1:<port>/.
  std::uint16_t port() const { return server_->port(); }
  const std::string& ca_pem() const { return server_->ca_pem(); }
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

  // What was answered from now on, in order, kept for tests that hold the
  // answers against the service's own description.
  struct Answered {
    std::string method;
    std::string target;
    int status = 0;
    std::string body;
  };
  void keep_answers();
  std::vector<Answered> answers() const;

 private:
  struct Routes {
    std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, RequestHandler> handlers;
    RequestHandler unrouted;
    bool keeping = false;
    std::vector<Answered> answered;
  };

  ServerReply answer(const ReceivedRequest& request);

  std::string host_;
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::unique_ptr<LoopbackServer> server_;
};

// Sends a node's request to wherever its address leads (a FakeService behind
// its routed host) without any account's credentials, and reads the answer
// the way the accounts service does: 2xx as JSON, anything else as an error
// with the service's wait from Retry-After (seconds, fractions allowed).
HttpAnswer send_unsigned(const nodes::HttpRequest& request);

}  // namespace vantrel::testing
