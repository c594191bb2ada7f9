// The host object node code calls for everything outside itself. Only the
// operations the shared node helpers use are declared here; the run engine
// implements them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "pipelines/nodes/requests.hpp"

namespace vantrel {

// Makes the link shown with an approval from its (possibly edited) data.
using ApprovalLink = std::function<std::optional<std::string>(const Json& data)>;

struct ApprovalRequest {
  std::string run_id;
  std::string pipeline_id;
  std::string pipeline_name;
  std::string node_id;
  std::string title;    // the question
  std::string message;  // the longer text under it
  Json data;            // what the user may edit
  std::chrono::milliseconds answer_limit{0};
  std::shared_ptr<const ApprovalLink> link;  // absent for most callers
  bool notify = false;  // raise a desktop notice
};

struct ApprovalApproved {
  Json data;  // as the user left it
};
struct ApprovalDeclined {};
struct ApprovalNoAnswer {};
using ApprovalAnswer = std::variant<ApprovalApproved, ApprovalDeclined, ApprovalNoAnswer>;

class PipelineHost {
 public:
  virtual ~PipelineHost() = default;

  // Blocks until the accounts service answers.
  virtual std::expected<nodes::HttpResponse, nodes::HttpError> send_request(std::string_view account,
                                                                            nodes::HttpRequest request) = 0;
  // Blocks until the user decides or the answer limit passes.
  virtual ApprovalAnswer request_approval(ApprovalRequest request) = 0;
  // Trigger memory: texts kept between runs under a key.
  virtual std::optional<std::string> memory_get(std::string_view key) = 0;
  virtual void memory_put(std::string_view key, std::string_view value) = 0;
};

}  // namespace vantrel
