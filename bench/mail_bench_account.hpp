// The rig's mail account for the mail benchmarks, kept as the program keeps
// it: a row in a pipelines database under $XDG_DATA_HOME, the password in
// the keyring (the benchmarks run under scripts/with-keyring), the Dovecot
// reached on 127.0.0.1 pinned by its certificate, and a host whose mailbox
// requests go through the real pool.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/store.hpp"

namespace vantrel::bench {

inline std::string rig_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A shell command's standard output; empty when it can't be run.
inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct RigMailAccount {
  MailSettings settings;
  std::shared_ptr<PipelinesStore> store;
  std::shared_ptr<MailboxPool> pool;
  std::shared_ptr<PipelineHost> host;
};

// The account "bench" in the data folder `data_name`; `certificate_der` is
// the rig's server certificate.
inline std::expected<RigMailAccount, std::string> rig_mail_account(const std::string& data_name,
                                                                   const std::string& certificate_der) {
  const std::filesystem::path data = std::filesystem::path(rig_env("XDG_DATA_HOME")) / data_name;
  std::filesystem::create_directories(data);
  auto opened = open_pipelines_database(data);
  if (!opened) return std::unexpected(opened.error());
  auto store = PipelinesStore::open(std::move(opened->db), std::nullopt);
  {
    auto access = store->access();
    if (!access || !access->db().exec("INSERT INTO accounts (id, provider, subject, display_name, email, scopes, "
                                      "status, client_id, created_ms, updated_ms) VALUES ('bench', 'mail', "
                                      "'mailtest@vantrel.test|127.0.0.1', 'Rig', 'mailtest@vantrel.test', "
                                      "'mail:custom', 'connected', 'mail-password', 1, 1)")) {
      return std::unexpected("the account row wasn't stored");
    }
  }
  const std::string port = rig_env("VANTREL_MAIL_RIG_IMAPS_PORT");
  MailSettings settings{"custom",
                        "mailtest@vantrel.test",
                        Server{"127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), MailSecurity::tls},
                        Server{"127.0.0.1", 25, MailSecurity::tls},
                        rig_env("VANTREL_MAIL_RIG_USER"),
                        rig_env("VANTREL_MAIL_RIG_USER"),
                        base64_encode(certificate_der)};
  MailCredential credential{OAuthCredential{kMailPassword, rig_env("VANTREL_MAIL_RIG_PASSWORD"), std::nullopt,
                                            UINT64_MAX, "mail:custom", settings.address, std::nullopt},
                            settings};
  auto accounts = make_account_service(store, SecretStore());
  if (!accounts->secrets().set(account_item_name("bench"), mail_credential_json(credential))) {
    return std::unexpected("the keyring didn't take the password");
  }
  auto pool = std::make_shared<MailboxPool>(accounts, shared_system_clock());
  auto host = std::make_shared<PipelineHost>(store, system_clock());
  host->slots().mailbox_sender.set(mailbox_sender(pool));
  return RigMailAccount{std::move(settings), std::move(store), std::move(pool), std::move(host)};
}

}  // namespace vantrel::bench
