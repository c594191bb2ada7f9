/*
 * Checks what list_accounts works out from plain database rows: where the sign-in client stands,
 * which notice to show and the key for an address. The first test fills a store through add and
 * reads it back through listed, whose lookup argument answers for the built-in clients. The second
 * reads a store that is unavailable and expects an error, not an empty list.
 */
#include "pipelines/auth/accounts.hpp"

#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "base/crypto.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

class Accounts : public ::testing::Test {
 protected:
  // extra fills sign_in_expires_ms, status and status_message, so it must hold three SQL values.
  // created_ goes up with each call, so later rows get a later created_ms.
  void add(std::string_view id, std::string_view provider, std::string_view subject, std::string_view email,
           std::string_view client, std::string_view extra = "NULL, 'connected', NULL") {
    ASSERT_TRUE(fixture_.access().db().exec(fmt::format(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, sign_in_expires_ms, status, "
        "status_message, client_id, created_ms, updated_ms) VALUES ('{}', '{}', '{}', 'Ann', '{}', 'openid  Mail.Read', "
        "{}, '{}', {}, 1)",
        id, provider, subject, email, extra, client, ++created_)));
  }
  std::vector<Account> listed(const BuiltinClientLookup& builtin = {}) {
    auto all = list_accounts(fixture_.store(), builtin);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : std::vector<Account>{};
  }
  testing::StoreFixture fixture_;
  int created_ = 0;
};

TEST_F(Accounts, SignInStatesWorkedOut) {
  add("g-own", "google", "sub-1", "Ann@Example.com", "own-google", "5, 'connected', 'stale note'");
  add("g-builtin", "google", "", "Ann@Example.com", "builtin-google");
  add("g-old", "google", "sub-1", "ann@example.com", "retired-google");
  add("ms", "microsoft", "m-1", "ann@example.com", "own-ms");
  ASSERT_TRUE(fixture_.access().db().exec(
      "INSERT INTO oauth_clients VALUES ('google', 'own-google', 1), ('microsoft', 'own-ms', 0)"));

  const auto all = listed([](std::string_view provider) -> std::optional<std::string> {
    if (provider == "google") return "builtin-google";
    return std::nullopt;
  });
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].scopes, (std::vector<std::string>{"openid", "Mail.Read"}));
  EXPECT_TRUE(all[0].own_client);
  EXPECT_FALSE(all[0].earlier_client);
  // The stored 'stale note' isn't shown; the notice takes its place.
  EXPECT_EQ(all[0].status_message, kGoogleTestingNotice);
  EXPECT_EQ(all[0].address_key, "google:" + hex_encode(sha256("sub-1").substr(0, 8)));
  EXPECT_EQ(all[1].address_key, "google:" + hex_encode(sha256("ann@example.com").substr(0, 8)));
  EXPECT_FALSE(all[1].earlier_client);
  EXPECT_EQ(all[1].status_message, std::nullopt);
  EXPECT_EQ(all[2].address_key, all[0].address_key);
  EXPECT_TRUE(all[2].earlier_client);
  EXPECT_TRUE(all[3].own_client);
  EXPECT_EQ(all[3].address_key, "");
  EXPECT_FALSE(all[3].earlier_client);

  // Without a built-in client, Google sign-ins count as earlier when the user has an own client.
  EXPECT_TRUE(listed()[1].earlier_client);
}

TEST_F(Accounts, ClosedStore) {
  auto closed = PipelinesStore::unavailable("gone");
  EXPECT_EQ(list_accounts(*closed, {}).error(), "Pipelines are unavailable.");
}

}  // namespace
}  // namespace vantrel
