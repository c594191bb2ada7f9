// A host that answers requests, approvals and memory from scripts and records
// what node code asked; every other operation is the real host's over a
// closed store with nothing bound.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/engine/host.hpp"
#include "pipelines/store.hpp"

namespace vantrel::testing {

class FakePipelineHost final : public PipelineHost {
 public:
  FakePipelineHost() : PipelineHost(PipelinesStore::unavailable("no database in this test"), system_clock()) {}

  struct SentRequest {
    std::string account;
    nodes::HttpRequest request;
  };

  std::expected<nodes::HttpResponse, nodes::HttpError> send_request(std::string_view account,
                                                                    nodes::HttpRequest request) override;
  ApprovalAnswer request_approval(ApprovalRequest request) override;
  std::optional<std::string> memory_get(std::string_view key) override;
  void memory_put(std::string_view key, std::string_view value) override;

  // Answers in order; with none left, a request fails with status 0.
  std::deque<std::expected<nodes::HttpResponse, nodes::HttpError>> replies;
  std::vector<SentRequest> sent;

  ApprovalAnswer approval_answer = ApprovalDeclined{};
  std::vector<ApprovalRequest> approvals;

  std::map<std::string, std::string, std::less<>> memory;
  std::vector<std::pair<std::string, std::string>> memory_writes;
};

}  // namespace vantrel::testing
