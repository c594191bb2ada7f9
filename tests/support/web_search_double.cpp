/*
 * Answers web-search requests on a loopback server from a small state that tests change while it
 * runs. Each request is checked for its route, then the key, then the query, and the first failure
 * decides the status. The setters and the handler take the same mutex, so a change applies whole
 * to the next request handled.
 */
#include "support/web_search_double.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

namespace vantrel::testing {

struct WebSearchDouble::State {
  std::mutex mutex;
  std::string key = "sk-test";
  Json results = Json::array();
  std::optional<std::string> raw;
};

namespace {

ServerReply json_reply(int status, const Json& body) {
  return ServerReply{status, {{"content-type", "application/json; charset=utf-8"}}, write_json(body)};
}

}  // namespace

WebSearchDouble::WebSearchDouble(bool tls) : state_(std::make_shared<State>()) {
  LoopbackServerOptions options;
  options.tls = tls;
  options.dns_names = {"ollama.com"};
  // The handler shares ownership of the state instead of capturing `this`, so the state lives as
  // long as the handler does.
  server_ = std::make_unique<LoopbackServer>(
      [state = state_](const ReceivedRequest& request) -> ServerReply {
        std::lock_guard held(state->mutex);
        if (request.method != "POST" || request.target != "/api/web_search") {
          return ServerReply{404, {{"content-type", "text/plain"}}, "404 page not found"};
        }
        if (request.header("authorization") != "Bearer " + state->key) {
          return json_reply(401, Json{{"error", "unauthorized"}});
        }
        auto body = parse_json(request.body);
        if (!body || !body->is_object() || !body->contains("query") || !(*body)["query"].is_string()) {
          return json_reply(400, Json{{"error", "query is required"}});
        }
        // Comes after the checks, so a bad request still gets its 404, 401 or 400.
        if (state->raw) return ServerReply{200, {{"content-type", "application/json"}}, *state->raw};
        // A copy, so that cutting it short leaves the stored results whole for later requests.
        Json results = state->results;
        if (body->contains("max_results") && (*body)["max_results"].is_number_unsigned()) {
          const auto limit = (*body)["max_results"].get<std::size_t>();
          // With five results and a limit of 2, those from index 2 on go; a limit of 9 leaves all
          // five.
          if (results.size() > limit) results.erase(results.begin() + static_cast<std::ptrdiff_t>(limit), results.end());
        }
        return json_reply(200, Json{{"results", std::move(results)}});
      },
      options);
}

void WebSearchDouble::accept_key(std::string key) {
  std::lock_guard held(state_->mutex);
  state_->key = std::move(key);
}

void WebSearchDouble::answer_results(Json results) {
  std::lock_guard held(state_->mutex);
  state_->results = std::move(results);
}

void WebSearchDouble::answer_raw(std::optional<std::string> body) {
  std::lock_guard held(state_->mutex);
  state_->raw = std::move(body);
}

void WebSearchDouble::hang(bool on) { server_->set_hang(on); }

}  // namespace vantrel::testing
