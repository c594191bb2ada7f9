// A loopback server that speaks Ollama's hosted web-search API
// (POST /api/web_search with a bearer key), with fault switches and a log of
// what it was asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

class WebSearchDouble {
 public:
  // With TLS it stands for the hosted service (route "ollama.com" to it).
  explicit WebSearchDouble(bool tls = true);

  const LoopbackServer& server() const { return *server_; }
  std::string url() const { return server_->url(""); }

  // The key it accepts; any other bearer key gets 401.
  void accept_key(std::string key);
  // The results it answers, in order ({"title","url","content"} objects).
  void answer_results(Json results);
  // This raw body (status 200) instead.
  void answer_raw(std::optional<std::string> body);
  // Requests are read and never answered.
  void hang(bool on);

  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace vantrel::testing
