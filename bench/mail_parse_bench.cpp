// Reading one 56 KB message (text and HTML alternatives and a 12 KB
// attachment, made by a real mail library) into an email record, the whole
// path a mail trigger takes per message. Last line:
// "raw message reading: <n> messages/s".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/mail/raw_message.hpp"

int main() {
  std::ifstream in(VANTREL_MAIL_BENCH_MESSAGE, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string raw = bytes.str();
  const vantrel::nodes::RawMessageContext context{.received_at = 1'700'000'000'000, .account = "me@example.com",
                                                  .folder = "INBOX", .flags = {"\\Seen"}, .uid = 1,
                                                  .uid_validity = 1, .size = static_cast<std::uint32_t>(raw.size())};
  // Warm up, and check the message reads as it should.
  const auto record = vantrel::nodes::parse_raw_email(raw, context);
  if (record["attachments"].size() != 1 || record["text"].get<std::string>().size() < 10'000) {
    std::fprintf(stderr, "the bench message did not read as expected\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::size_t messages = 0;
  std::size_t sink = 0;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    sink += vantrel::nodes::parse_raw_email(raw, context)["text"].get_ref<const std::string&>().size();
    ++messages;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("message: %zu bytes, text %zu\n", raw.size(), sink / messages);
  std::printf("raw message reading: %.0f messages/s\n", static_cast<double>(messages) / seconds);
  return 0;
}
