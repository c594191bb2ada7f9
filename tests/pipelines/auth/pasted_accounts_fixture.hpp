// The Accounts page's paste and choice commands as the page sends them:
// through the real dispatcher, over a real store, an account service on a
// fake keyring, and the run host whose requests go down the account road.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/loopback_server.hpp"
#include "support/page_commands.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::testing {

// A service's JSON answer.
inline ServerReply json_reply(const Json& body, int status = 200, HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return ServerReply{status, std::move(headers), body.dump()};
}

class PastedAccountsFixture {
 public:
  PastedAccountsFixture() {
    service_ = std::make_shared<AccountService>(store_.shared(), SecretStore(std::make_shared<Keychain>(backend_)),
                                                find_provider, [](std::string_view) { return std::optional<BuiltinClient>(); },
                                                keep_alive_client());
    // The page's account list event, as the program sends it.
    service_->set_accounts_changed(
        [this, send = accounts_changed_callback(app_, nullptr)](const std::vector<Account>& accounts) {
          ++accounts_events_;
          send(accounts);
        });
    host_ = std::make_shared<PipelineHost>(store_.shared(), system_clock());
    host_->slots().request_sender.set(account_request_sender(service_));
    pipelines_->store = store_.shared();
    pipelines_->accounts = service_;
    pipelines_->engine.host = host_;
    app_.manage(pipelines_);
    app_.add_window("main");
  }

  // Every event the page got, also from threads a command left running.
  ~PastedAccountsFixture() { expect_no_secret_in_events(0, "an event"); }

  // The answer as the page gets it, or "error " and the sentence. Neither it,
  // nor what the command printed, nor an event it sent may hold a secret.
  std::string call(std::string name, const Json& args = Json::object()) {
    const std::size_t events_before = app_.events_now().size();
    ::testing::internal::CaptureStderr();
    std::string answer = page_command_text(app_, name, args);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const auto& secret : secrets_) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << name << " answered a secret: " << answer;
      EXPECT_EQ(printed.find(secret), std::string::npos) << name << " printed a secret: " << printed;
    }
    expect_no_secret_in_events(events_before, name);
    return answer;
  }
  void expect_no_secret_in_events(std::size_t from, std::string_view by) {
    const auto events = app_.events_now();
    for (std::size_t i = from; i < events.size(); ++i) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(events[i].payload.find(secret), std::string::npos)
            << by << " sent a secret in " << events[i].event << ": " << events[i].payload;
      }
    }
  }
  // Never to be shown: checked in every answer and every line printed.
  void keep_secret(std::string secret) { secrets_.push_back(std::move(secret)); }
  Json json(std::string name, const Json& args = Json::object()) {
    const std::string text = call(std::move(name), args);
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
  }

  std::optional<std::string> item(std::string_view account_id) {
    return backend_->get(kKeychainService, account_item_name(account_id));
  }
  Json item_json(std::string_view account_id) {
    auto text = item(account_id);
    return text ? parse_json(*text).value_or(Json()) : Json();
  }
  std::vector<Account> accounts() { return list_accounts(*service_).value_or(std::vector<Account>{}); }
  Account account(std::string_view id) { return account_by_id(*service_, id).value(); }

  // A stored account and its keyring item, as an earlier paste left them.
  void add_account(const Account& account, const std::string& secret) {
    ASSERT_TRUE(store_account(*service_, account));
    backend_->put(kKeychainService, account_item_name(account.id), secret);
  }
  static Account bot_row(std::string id, std::string provider, std::string subject, std::string client_id) {
    Account a;
    a.id = std::move(id);
    a.provider = std::move(provider);
    a.subject = std::move(subject);
    a.display_name = "Old name";
    a.email = "old line";
    a.avatar = "data:image/png;base64,b2xk";
    a.scopes = {"old"};
    a.client_id = std::move(client_id);
    a.created_ms = 5;
    a.updated_ms = 6;
    return a;
  }

  StoreFixture store_;
  std::shared_ptr<FakeSecretBackend> backend_ = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<PipelineHost> host_;
  std::shared_ptr<Pipelines> pipelines_ = std::make_shared<Pipelines>();
  FakeApp app_;
  int accounts_events_ = 0;
  std::vector<std::string> secrets_;
};

}  // namespace vantrel::testing
