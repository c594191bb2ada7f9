// A host whose account requests reach an in-process AWS: CloudWatch Logs'
// FilterLogEvents, CloudWatch's alarm calls, EC2 and RDS (their XML already
// read into JSON the way the account road hands it over), Lambda's function
// list and ECS's lists and task descriptions, each paging the way AWS does.
// Failures can be scripted; every request is kept; the clock is a FakeClock.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"

namespace vantrel::testing {

struct AwsFakeClock {
  FakeClock clock;
};

struct AwsSent {
  std::string service;  // the host's first label: "logs", "ec2", ...
  std::string action;   // target's action, form Action, or "ListFunctions"
  nodes::HttpRequest request;
  Json body;            // the JSON body, or the form as an object
};

class AwsFakeHost final : private AwsFakeClock, public PipelineHost {
 public:
  AwsFakeHost() : PipelineHost(PipelinesStore::unavailable("no database in this test"), clock) {}

  HttpAnswer send_request(std::string_view, nodes::HttpRequest request) override {
    AwsSent sent{service_of(request.url), "", request, Json::object()};
    if (auto* bytes = std::get_if<nodes::BytesBody>(&request.body)) {
      sent.body = parse_json(bytes->bytes).value_or(Json());
      for (const auto& [name, value] : request.headers) {
        if (name == "x-amz-target") sent.action = value.substr(value.rfind('.') + 1);
      }
    } else if (auto* form = std::get_if<nodes::FormBody>(&request.body)) {
      for (const auto& [name, value] : form->pairs) sent.body[name] = value;
      sent.action = sent.body.value("Action", "");
    } else {
      sent.action = "ListFunctions";
      for (const auto& [name, value] : request.query) sent.body[name] = value;
    }
    sent_.push_back(sent);
    if (!failures.empty()) {
      nodes::HttpError error = failures.front();
      failures.pop_front();
      return std::unexpected(std::move(error));
    }
    if (auto found = routes.find(sent.action); found != routes.end()) {
      auto answer = found->second(sent.body);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return nodes::HttpResponse{{}, std::nullopt, std::move(*answer), 200};
    }
    nodes::HttpError none;
    none.message = "no route for " + sent.action;
    none.status = 400;
    return std::unexpected(std::move(none));
  }
  std::optional<std::string> memory_get(std::string_view key) override {
    auto it = memory.find(key);
    return it == memory.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void memory_put(std::string_view key, std::string_view value) override {
    memory.insert_or_assign(std::string(key), std::string(value));
  }
  std::optional<std::string> trigger_state_get(std::string_view key) override {
    auto it = state.find(key);
    return it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void trigger_state_put(std::string_view key, const std::optional<std::string>& value) override {
    if (value) {
      state.insert_or_assign(std::string(key), *value);
    } else if (auto it = state.find(key); it != state.end()) {
      state.erase(it);
    }
  }
  const date::time_zone* time_zone() override { return date::locate_zone("Europe/Berlin"); }

  std::int64_t now() { return static_cast<std::int64_t>(clock.now_ms()); }
  void advance(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
  std::vector<AwsSent> sent(std::string_view action = {}) const {
    std::vector<AwsSent> out;
    for (const auto& s : sent_) {
      if (action.empty() || s.action == action) out.push_back(s);
    }
    return out;
  }
  void forget_sent() { sent_.clear(); }

  using Route = std::function<std::expected<Json, nodes::HttpError>(const Json& body)>;
  std::map<std::string, Route> routes;  // by action
  std::deque<nodes::HttpError> failures;
  std::map<std::string, std::string, std::less<>> memory;
  std::map<std::string, std::string, std::less<>> state;

 private:
  static std::string service_of(const std::string& url) {
    const auto start = url.find("://") + 3;
    return url.substr(start, url.find('.', start) - start);
  }
  std::vector<AwsSent> sent_;
};

inline nodes::HttpError aws_http_error(std::uint16_t status, std::string message,
                                       std::optional<std::uint64_t> wait = std::nullopt) {
  nodes::HttpError error;
  error.status = status;
  error.message = std::move(message);
  error.wait = wait;
  return error;
}

}  // namespace vantrel::testing
