// Runs under scripts/with-keyring: the WhatsApp, Instagram and X kinds through
// the program's own accounts road, their tokens in a real GNOME Keyring.
// Meta's request limit and X's limit, missing credits and outage end the step
// or check with the road's sentence and never touch the sign-in: the keyring
// items and account rows stay as another program reads them, with no notice.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/nodes/instagram/instagram_trigger.hpp"
#include "pipelines/nodes/whatsapp/whatsapp_send.hpp"
#include "pipelines/nodes/x/x_actions.hpp"
#include "pipelines/nodes/x/x_trigger.hpp"
#include "pipelines/store/database.hpp"
#include "platform/keychain.hpp"
#include "platform/secret_service.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/fake_service.hpp"
#include "support/live_keyring.hpp"
#include "support/service_routes.hpp"
#include "support/sqlite_cli.hpp"
#include "support/step_context.hpp"
#include "support/store_fixture.hpp"

namespace vantrel::nodes {
namespace {

constexpr std::uint64_t kSocialRoadNow = 1'793'100'600'000;  // 2026-10-27T11:30:00Z

testing::ServerReply social_road_reply(int status, std::string body, testing::HeaderPairs headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return testing::ServerReply{status, std::move(headers), std::move(body)};
}

// Must name the same accounts as the map in the constructor. One missing here would go unchecked,
// and its item would stay in the keyring after the test.
const std::vector<std::string> kSocialRoadAccounts = {"wa-road", "ig-road", "x-road"};

// Puts the program's account service between the steps and three fake servers. A step hands its
// request to host_, which passes it to send_account_request together with the account id; the
// answer comes from the fake service for that host name. The accounts are written straight into
// the database and the keyring, so no sign-in has to run first.
class SocialRoad : public ::testing::Test {
 protected:
  SocialRoad() {
    service_ = std::make_shared<AccountService>(
        fixture_.shared(), SecretStore(std::make_shared<Keychain>(backend_)), find_provider,
        [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; }, keep_alive_client());
    // Both callbacks only count. The counts are never reset, so a zero in expect_sign_ins_kept
    // covers all that happened in the test up to then.
    service_->set_accounts_changed([this](const std::vector<Account>&) { ++events_; });
    service_->set_desktop_notice([this](std::string_view, std::string_view) { ++notices_; });
    // The WhatsApp secret is two values joined by a colon: 5551234 ends up in the request's path,
    // and only wa-road-token is sent as the bearer token.
    const std::map<std::string, std::pair<std::string, std::string>> accounts = {
        {"wa-road", {"whatsapp", "5551234:wa-road-token"}},
        {"ig-road", {"instagram", "ig-road-token"}},
        {"x-road", {"x", "x-road-token"}}};
    for (const auto& [id, provider_token] : accounts) {
      // The row starts with updated_ms at 1, so a later write that stamps the time shows up even
      // if the status stays "connected".
      EXPECT_TRUE(fixture_.access().db().exec(fmt::format(
          "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
          "updated_ms) VALUES ('{}', '{}', 'sub-{}', 'Ann', '', '', 'connected', '{}', 1, 1)",
          id, provider_token.first, id, kPersonalAccessToken)));
      OAuthCredential credential;
      credential.client_id = kPersonalAccessToken;
      credential.access_token = provider_token.second;
      // The exact JSON is kept, so that the keyring can later be compared with it character for
      // character.
      secrets_[id] = oauth_credential_json(credential);
      EXPECT_TRUE(backend_->write(kKeychainService, account_item_name(id), secrets_[id]));
    }
    // Stops the clock at the time the tests also pass to check(), which makes the waits below
    // exact numbers.
    host_->fake_clock().set_wall_ms(kSocialRoadNow);
    host_->send_through([this](std::string_view account, const HttpRequest& request) {
      return send_account_request(request, *service_, account, host_->fake_clock().now_ms());
    });
  }
  // The keyring outlives the process, so the items have to be removed here. The results are
  // ignored, since an item may already be gone.
  ~SocialRoad() override {
    testing::clear_routes();
    for (const auto& id : kSocialRoadAccounts) (void)backend_->remove(kKeychainService, account_item_name(id));
  }

  // Every request to the service gets this answer from now on.
  static void answer_with(testing::FakeService& service, testing::ServerReply reply) {
    // The handler owns the reply and returns a copy each time, so the same answer can serve
    // several requests, headers included.
    service.otherwise([reply = std::move(reply)](const testing::ReceivedRequest&) { return reply; });
  }
  // Called after each failed step or check, so that a changed sign-in is pinned to the answer that
  // caused it. It compares the stored secret and row first, then asks the service itself whether
  // the account needs a new sign-in.
  void expect_sign_ins_kept() {
    for (const auto& id : kSocialRoadAccounts) {
      // Adds the account's id to failures inside the loop, which would otherwise look alike for
      // all three.
      SCOPED_TRACE(id);
      EXPECT_EQ(testing::secret_tool_lookup(kKeychainService, account_item_name(id)), secrets_[id]);
      EXPECT_EQ(testing::sqlite3_output(fixture_.dir() / kPipelinesDatabaseFile,
                                        fmt::format("SELECT status, updated_ms FROM accounts WHERE id = '{}'", id)),
                "connected|1\n");
      auto account = account_by_id(*service_, id);
      ASSERT_TRUE(account);
      EXPECT_FALSE(account->needs_relogin);
    }
    EXPECT_EQ(events_.load(), 0);
    EXPECT_EQ(notices_.load(), 0);
  }
  testing::FakeService whatsapp_{"graph.facebook.com"};
  testing::FakeService instagram_{"graph.instagram.com"};
  testing::FakeService x_{"api.x.com"};
  // Members are destroyed in reverse order, so the store and the keyring backend, declared before
  // service_, are still there when it goes.
  testing::StoreFixture fixture_;
  std::shared_ptr<platform::SecretBackend> backend_ = platform::make_secret_service_backend();
  std::shared_ptr<AccountService> service_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::map<std::string, std::string> secrets_;
  std::atomic<int> events_{0};
  std::atomic<int> notices_{0};
};

TEST_F(SocialRoad, LimitsMissingCreditsAndOutagesKeepTheSignIns) {
  // The limit comes as a 400 whose type is OAuthException, which looks like a failed sign-in. Only
  // the code and the message tell that it is a limit, so the type alone mustn't mark the account
  // for a new sign-in.
  const std::string meta_limit =
      R"({"error":{"message":"(#4) Application request limit reached","type":"OAuthException","code":4,)"
      R"("is_transient":true,"fbtrace_id":"AbCdEfGhIjK"}})";
  // The header takes whole seconds since the epoch while the clock is in milliseconds, hence the
  // division. The limit ends ten seconds from now, at 1,793,100,610.
  const std::string reset = std::to_string(kSocialRoadNow / 1000 + 10);

  answer_with(whatsapp_, social_road_reply(400, meta_limit));
  answer_with(instagram_, social_road_reply(400, meta_limit));
  auto wa = testing::step_context(host_, "wa-road");
  auto sent = whatsapp_send_text(wa, {{"to", "+905321234567"}, {"text", "Your order is ready"}, {"confirm", false}},
                                 Json::object());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "(#4) Application request limit reached");
  // The path holds the number from before the colon in the stored secret.
  EXPECT_EQ(whatsapp_.requests().back().target, "/v25.0/5551234/messages");
  expect_sign_ins_kept();

  auto instagram = make_instagram_message_trigger(Json::object(), TriggerContext{"p1/n1", "ig-road", host_});
  auto checked = instagram->check(kSocialRoadNow);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Instagram asked Vantrel to slow down: (#4) Application request limit reached");
  expect_sign_ins_kept();

  answer_with(x_, social_road_reply(429, R"({"title":"Too Many Requests","detail":"Too Many Requests","type":"about:blank","status":429})",
                                {{"x-rate-limit-reset", reset}, {"x-rate-limit-remaining", "0"}}));
  auto mentions = make_x_mention_trigger(Json::object(), TriggerContext{"p1/n2", "x-road", host_});
  auto limited = mentions->check(kSocialRoadNow);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message, "X asked Vantrel to slow down: X answered HTTP 429");
  // The error gives the wait as a length, the ten seconds up to the reset in milliseconds. The
  // trigger's wait_until gives the same moment as a time on the clock.
  EXPECT_EQ(limited.error().wait, 10'000u);
  EXPECT_EQ(mentions->wait_until(), kSocialRoadNow + 10'000);
  expect_sign_ins_kept();

  answer_with(x_, social_road_reply(
      402, R"({"title":"Payment Required","detail":"Your enrolled account does not have any credits.",)"
           R"("type":"https://api.twitter.com/2/problems/credits","status":402})"));
  auto x = testing::step_context(host_, "x-road");
  auto posted = x_post_run(x, {{"text", "Hello"}, {"confirm", false}}, Json::object());
  ASSERT_FALSE(posted);
  // The sentence is Vantrel's own and says what to do next; the detail text from X's answer
  // doesn't appear in it.
  EXPECT_EQ(posted.error().message,
            "Your X developer account is out of credits, so X refused this. Add credits at console.x.com (Billing), "
            "then run it again.");
  expect_sign_ins_kept();

  answer_with(x_, social_road_reply(503, R"({"title":"Service Unavailable","detail":"Service Unavailable","status":503})"));
  // A new trigger is made because the earlier one still holds a wait that ends ten seconds ahead
  // of the stopped clock.
  auto later = make_x_mention_trigger(Json::object(), TriggerContext{"p1/n3", "x-road", host_});
  auto down = later->check(kSocialRoadNow);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "X answered HTTP 503");
  expect_sign_ins_kept();

  // Each request carried its own account's token, read from the keyring.
  const std::vector<std::pair<testing::FakeService*, std::string>> tokens = {
      {&whatsapp_, "wa-road-token"}, {&instagram_, "ig-road-token"}, {&x_, "x-road-token"}};
  for (const auto& [service, token] : tokens) {
    // Without this, a service that got no request would pass, as the loop below would have nothing
    // to compare.
    ASSERT_FALSE(service->requests().empty()) << service->host();
    for (const auto& request : service->requests()) {
      EXPECT_EQ(request.header("authorization"), "Bearer " + token) << service->host();
    }
  }
}

}  // namespace
}  // namespace vantrel::nodes
