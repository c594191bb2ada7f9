// One check of a Fastmail new-email trigger that finds 25 new emails of 8 MB
// each on a loopback Fastmail, over the real accounts road. The server makes
// each message as it is asked for, so the figure is the check's own. Its
// last line is "fastmail trigger check: <x> MB peak for 25 emails of 8 MB":
// the process's peak memory during that check.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "peak_memory.hpp"
#include "pipelines/nodes/fastmail/fastmail_checks.hpp"
#include "support/jmap_fake.hpp"

namespace {

using vantrel::bench::clear_peak;
using vantrel::bench::peak_mb;

// A message of about `size` bytes: headers, then lines of text.
std::string big_message(int n, std::size_t size) {
  std::string text = vantrel::nodes::jmap_test::jmap_message("bo@example.com", fmt::format("Report {}", n), "");
  const std::string line = fmt::format("Line of report {} with numbers 0123456789 and more words here.\r\n", n);
  while (text.size() + line.size() <= size) text += line;
  return text;
}

}  // namespace

int main() {
  using namespace vantrel;
  using namespace vantrel::nodes;
  constexpr int kEmails = 25;
  constexpr std::size_t kSize = 8u << 20;

  jmap_test::JmapFake fake;
  auto host = std::make_shared<testing::FakePipelineHost>();
  fake.serve(*host);
  auto trigger = fastmail_trigger_new(Json{{"folder", "Inbox"}}, TriggerContext{"bench/step", "fm-ann", host},
                                      FastmailTriggerKind::new_email);
  if (auto first = trigger->check(host->fake_clock().now_ms()); !first) {
    std::fprintf(stderr, "fastmail_trigger_bench: %s\n", first.error().message.c_str());
    return 1;
  }
  for (int i = 0; i < kEmails; ++i) {
    const std::string id = fake.add_email(jmap_test::jmap_message("bo@example.com", fmt::format("Report {}", i)),
                                          1'800'000'000 + i);
    std::lock_guard lock(fake.mutex);
    Json& email = fake.emails[id];
    email["size"] = kSize;
    const std::string blob = email["blobId"];
    fake.blobs.erase(blob);
    fake.service.on("GET", fmt::format("/jmap/download/{}/{}/message.eml", jmap_test::kAccountId, blob),
                    [i](const testing::ReceivedRequest&) {
                      return testing::ServerReply{200, {{"Content-Type", "message/rfc822"}}, big_message(i, kSize)};
                    });
  }
  clear_peak();
  const double before = peak_mb();
  auto found = trigger->check(host->fake_clock().now_ms());
  const double peak = peak_mb();
  if (!found || found->size() != kEmails) {
    std::fprintf(stderr, "fastmail_trigger_bench: the check found %zu emails: %s\n", found ? found->size() : 0,
                 found ? "" : found.error().message.c_str());
    return 1;
  }
  std::printf("memory before the check: %.1f MB\n", before);
  std::printf("fastmail trigger check: %.1f MB peak for %d emails of 8 MB\n", peak, kEmails);
  return 0;
}
