// A host for node tests. Requests for an account are answered from a script
// or, after forward_requests(), sent unsigned to the fake services behind
// their routed hosts; approvals, the web fetch and the mailbox answer from
// scripts; memory and trigger state are plain maps. Everything node code
// asked for is recorded. Time is a FakeClock and local times use a fixed
// zone, so no test depends on the machine's clock or TZ. Every other
// operation is the real host's over a closed store with nothing bound.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_clock.hpp"

namespace vantrel::testing {

// Made before the host, which keeps a reference to it.
struct FakeHostClock {
  FakeClock clock;
};

class FakePipelineHost final : private FakeHostClock, public PipelineHost {
 public:
  FakePipelineHost() : PipelineHost(PipelinesStore::unavailable("no database in this test"), clock) {}

  struct SentRequest {
    std::string account;
    nodes::HttpRequest request;
  };

  HttpAnswer send_request(std::string_view account, nodes::HttpRequest request) override;
  ApprovalAnswer request_approval(ApprovalRequest request) override;
  std::optional<std::string> memory_get(std::string_view key) override;
  void memory_put(std::string_view key, std::string_view value) override;
  std::optional<std::string> trigger_state_get(std::string_view key) override;
  void trigger_state_put(std::string_view key, const std::optional<std::string>& value) override;
  WebFetchResult web_fetch(WebRequest request) override;
  MailAnswer mail_request(std::string_view account, Json operation) override;
  CloudSendOutcome cloud_send(const CloudSendRequest& request) override;
  const date::time_zone* time_zone() override { return zone; }
  std::optional<EmailList> email_list(std::string_view id) override;

  FakeClock& fake_clock() { return clock; }
  // From now on requests go out to the fake services, unsigned.
  void forward_requests() { forward_ = true; }
  // From now on requests take the program's road: the request sender a test
  // put in slots() (the real accounts service, say).
  void use_request_sender() { through_sender_ = true; }
  // From now on requests go to `sender`: the accounts service's own road, say.
  void send_through(std::function<HttpAnswer(std::string_view account, const nodes::HttpRequest& request)> sender) {
    sender_ = std::move(sender);
  }

  // Scripted answers, in order; with none left, a request fails with status 0.
  std::deque<HttpAnswer> replies;
  std::vector<SentRequest> sent;

  ApprovalAnswer approval_answer = ApprovalDeclined{};
  std::vector<ApprovalRequest> approvals;
  // Runs while an approval waits: what others do meanwhile.
  std::function<void()> while_asking;

  std::deque<WebFetchResult> web_replies;
  std::vector<WebRequest> web_requests;
  // When set, answers web fetches instead of web_replies (the real fetcher, say).
  std::function<WebFetchResult(const WebRequest& request)> web_handler;
  std::deque<MailAnswer> mail_replies;
  std::vector<std::pair<std::string, Json>> mail_requests;

  // Cloud sends: the scripted outcomes, in order; with none left, the real host's.
  std::deque<CloudSendOutcome> cloud_replies;
  std::vector<CloudSendRequest> cloud_requests;

  // The user's e-mail lists by id.
  std::map<std::string, EmailList, std::less<>> email_lists;

  std::map<std::string, std::string, std::less<>> memory;
  std::vector<std::pair<std::string, std::string>> memory_writes;
  // Kept in the clear here; the real host seals it.
  std::map<std::string, std::string, std::less<>> trigger_state;

  const date::time_zone* zone = date::locate_zone("Europe/Berlin");

 private:
  bool forward_ = false;
  bool through_sender_ = false;
  std::function<HttpAnswer(std::string_view, const nodes::HttpRequest&)> sender_;
};

}  // namespace vantrel::testing
