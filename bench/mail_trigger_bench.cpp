// Run by build/bench/mail_trigger_bench inside the mail rig and a private
// keyring: a new-email trigger on a folder of the rig's Dovecot, then 25
// messages of 8 MB each arrive, and one check reads them all into records.
// Its last line is "mail trigger check: <x> MB peak for 25 emails of 8 MB":
// the process's peak memory during that check.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mail_bench_account.hpp"
#include "peak_memory.hpp"
#include "pipelines/kinds/catalogue.hpp"

namespace {

std::string env(const char* name) { return vantrel::bench::rig_env(name); }

using vantrel::bench::run_output;

int fail(const std::string& why) {
  std::fprintf(stderr, "mail_trigger_bench: %s\n", why.c_str());
  return 1;
}

using vantrel::bench::clear_peak;
using vantrel::bench::peak_mb;

}  // namespace

int main() {
  using namespace vantrel;
  const std::string rig = env("VANTREL_MAIL_RIG");
  if (rig.empty()) return fail("run build/bench/mail_trigger_bench (it starts the mail rig)");
  const std::string folder = "TriggerBench";
  const std::string user = env("VANTREL_MAIL_RIG_USER");

  auto account = bench::rig_mail_account("mail-trigger-bench", run_output(fmt::format(
                                                                 "openssl x509 -in '{}/tls/server.pem' -outform DER", rig)));
  if (!account) return fail(account.error());
  std::shared_ptr<PipelineHost> host = account->host;
  const std::filesystem::path data = std::filesystem::path(env("XDG_DATA_HOME")) / "mail-trigger-bench";

  const std::string doveadm = env("VANTREL_MAIL_RIG_DOVEADM");
  if (std::system(fmt::format("{} mailbox create -u {} {}", doveadm, user, folder).c_str()) != 0) {
    return fail("the folder wasn't made");
  }
  const auto* kind = nodes::node_catalogue()->find("mail.trigger.new_email");
  if (!kind) return fail("no mail.trigger.new_email kind");
  auto trigger = kind->make_trigger(Json{{"folder", folder}}, TriggerContext{"bench/trigger", "bench", host});
  if (auto first = trigger->check(system_clock().now_ms()); !first) return fail(first.error().message);

  // 25 messages of 8 MB, each with one attached file.
  const std::filesystem::path file = data / "big.eml";
  for (int i = 1; i <= 25; ++i) {
    std::string message = fmt::format(
        "From: Ana <ana@vantrel.test>\r\nTo: mailtest@vantrel.test\r\nSubject: Scan {}\r\nMessage-ID: "
        "<scan-{}@vantrel.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nThe scan.\r\n--b\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"scan{}.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
        i, i, i);
    const std::string line(76, 'A');
    while (message.size() < (8u << 20) - 100) message += line + "\r\n";
    message += "--b--\r\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << message;
    if (std::system(fmt::format("{} save -u {} -m {} < '{}'", doveadm, user, folder, file.string()).c_str()) != 0) {
      return fail("a message wasn't stored");
    }
  }

  clear_peak();
  const double before = peak_mb();
  auto found = trigger->check(system_clock().now_ms());
  const double peak = peak_mb();
  if (!found) return fail(found.error().message);
  if (found->size() != 25) return fail(fmt::format("the check found {} emails", found->size()));
  std::printf("before the check: %.1f MB\n", before);
  std::printf("mail trigger check: %.1f MB peak for 25 emails of 8 MB\n", peak);
  return 0;
}
