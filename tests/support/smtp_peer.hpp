// npm smtp-server (tests/smtp/send_peer.js) behind smtp.peer.test:465 over
// TLS, behaving as its config says, and the events it printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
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
  bool ready() const { return failure_.empty(); }
  // Why it isn't ready; empty while it answers.
  const std::string& failure() const { return failure_; }

  // Every event of the client's connection, once it is closed.
  std::vector<Json> events();

 private:
  static constexpr char kName[] = "npm smtp-server (tests/smtp)";

  TempDir dir_;
  std::optional<mcp::ChildProcess> peer_;
  std::unique_ptr<mcp::LineReader> events_;
  std::string failure_;
};

}  // namespace vantrel::testing
