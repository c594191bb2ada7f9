// One mailbox request through the real mailbox service, on the data folder
// and keyring of this environment, for trying the mail layer by hand:
//   mailbox_probe ACCOUNT REQUEST-JSON
// e.g. mailbox_probe 3f2a… '{"kind":"newMail","folder":"INBOX","limit":5,"sinceUid":0}'
// Prints the reply, or {"message", "status", "wait"}. Message bytes are
// printed as text. Never shipped.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/store.hpp"

namespace {

// Bytes as text, so the answer prints as JSON.
void unbinary(vantrel::Json& value) {
  if (value.is_binary()) {
    value = std::string(value.get_binary().begin(), value.get_binary().end());
  } else if (value.is_structured()) {
    for (auto& item : value) unbinary(item);
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "mailbox_probe: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  if (argc != 3) return fail("usage: mailbox_probe ACCOUNT REQUEST-JSON");
  auto request = parse_json(argv[2]);
  if (!request) return fail("the request isn't JSON: " + request.error());
  auto dir = ensure_data_dir();
  if (!dir) return fail(dir.error());
  auto opened = open_pipelines_database(*dir);
  if (!opened) return fail(opened.error());
  auto store = PipelinesStore::open(std::move(opened->db), std::nullopt);
  auto accounts = make_account_service(store, SecretStore());
  auto pool = std::make_shared<MailboxPool>(accounts, shared_system_clock());
  PipelineHost host(store, system_clock());
  host.slots().mailbox_sender.set(mailbox_sender(pool));
  auto answer = host.mail_request(argv[1], *request);
  Json out;
  if (answer) {
    out = std::move(*answer);
    unbinary(out);
  } else {
    out = {{"message", answer.error().message}, {"status", answer.error().status}};
    out["wait"] = answer.error().wait_ms ? Json(*answer.error().wait_ms) : Json();
  }
  std::printf("%s\n", out.dump().c_str());
  return answer ? 0 : 1;
}
