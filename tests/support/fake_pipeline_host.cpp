#include "support/fake_pipeline_host.hpp"

#include <nlohmann/json.hpp>

namespace vantrel::testing {

std::expected<nodes::HttpResponse, nodes::HttpError> FakePipelineHost::send_request(std::string_view account,
                                                                                    nodes::HttpRequest request) {
  sent.push_back({std::string(account), std::move(request)});
  if (replies.empty()) {
    nodes::HttpError error;
    error.message = "no scripted reply";
    return std::unexpected(error);
  }
  auto reply = std::move(replies.front());
  replies.pop_front();
  return reply;
}

ApprovalAnswer FakePipelineHost::request_approval(ApprovalRequest request) {
  approvals.push_back(std::move(request));
  return approval_answer;
}

std::optional<std::string> FakePipelineHost::memory_get(std::string_view key) {
  auto it = memory.find(key);
  if (it == memory.end()) return std::nullopt;
  return it->second;
}

void FakePipelineHost::memory_put(std::string_view key, std::string_view value) {
  memory.insert_or_assign(std::string(key), std::string(value));
  memory_writes.emplace_back(key, value);
}

}  // namespace vantrel::testing
