// An in-memory stream standing in for a mail server: a script answers each
// write, and what the client wrote is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pipelines/mailbox/transport.hpp"

namespace vantrel::testing {

class FakeMailTransport final : public MailTransport {
 public:
  // Bytes the server adds to what the client reads, given what the client
  // just wrote.
  using Responder = std::function<std::string(std::string_view written)>;

  explicit FakeMailTransport(std::string first_bytes = {}, Responder responder = {});

  // When nothing is left to read: the stream ends (0), or the deadline passes.
  void set_silent_when_empty(bool silent) { silent_ = silent; }
  // Reads hand out at most this many bytes at a time.
  void set_read_size(std::size_t size) { read_size_ = size; }
  const std::string& written() const { return written_; }
  std::size_t reads() const { return reads_; }

  std::expected<std::size_t, StreamFailure> read_some(std::span<char> buffer, MailDeadline deadline) override;
  std::expected<void, StreamFailure> write_all(std::string_view bytes, MailDeadline deadline) override;
  void shutdown(MailDeadline) override {}

 private:
  std::string pending_;
  std::size_t read_from_ = 0;  // what of pending_ was read already
  Responder responder_;
  std::string written_;
  bool silent_ = false;
  std::size_t read_size_ = SIZE_MAX;
  std::size_t reads_ = 0;
};

// The tag of a written command line ("A0001 LIST ..." gives "A0001").
std::string tag_of(std::string_view line);

}  // namespace vantrel::testing
