// npm smtp-server (tests/smtp/send_peer.js) behind smtp.peer.test:465 over
// TLS, behaving as its config says, and the events it printed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.hpp"
#include "mcp/child_process.hpp"
#include "mcp/line_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::testing {

// The certificate the peer presents for smtp.peer.test.
const TestCertificate& smtp_peer_certificate();

class SmtpPeer {
 public:
  explicit SmtpPeer(const Json& config);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;
  bool ready() const { return ready_; }

  Json next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every event until none comes for `quiet`.
  std::vector<Json> events(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));

 private:
  TempDir dir_;
  std::optional<mcp::ChildProcess> peer_;
  std::unique_ptr<mcp::LineReader> events_;
  bool ready_ = false;
};

}  // namespace vantrel::testing
