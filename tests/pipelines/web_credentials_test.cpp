/*
 * Checks how saved web credentials and email lists are read from the pipelines database, and how a
 * credential is joined with its secret from the keychain. Rows are inserted with plain SQL, so
 * they can hold values the readers must cope with, such as unknown kinds, negative times and
 * broken JSON. The credential test runs as one sequence over the same rows and fake keychain:
 * listing, lookup, a missing key, a locked keychain and then an unlocked one.
 */
#include "pipelines/web_credentials.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pipelines/auth/keychain.hpp"
#include "pipelines/email_lists.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/store_fixture.hpp"

namespace vantrel {
namespace {

class WebCredentials : public ::testing::Test {
 protected:
  void add(std::string_view id, std::string_view label, std::string_view kind, std::int64_t created) {
    ASSERT_TRUE(fixture_.access().db().exec(
        fmt::format("INSERT INTO web_credentials VALUES ('{}', '{}', 'https://{}.example', '{}', 'X-Key', '', {}, 1)",
                    id, label, id, kind, created)));
  }
  testing::StoreFixture fixture_;
};

TEST_F(WebCredentials, OrderKindsAndLookups) {
  // Inserted in the reverse of the expected order. Labels sort without regard to case, so both
  // alphas come before beta, and the older one, created at -5, comes first.
  add("c", "beta", "basic", 1);
  add("b", "Alpha", "Header", 2);
  add("a", "alpha", "query", -5);
  auto all = list_web_credentials(fixture_.store());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "a");  // labels equal but for case: older first
  // The stored -5 is read as 0 but still sorts before 2.
  EXPECT_EQ((*all)[0].created, 0u);
  EXPECT_EQ((*all)[0].kind, WebCredentialKind::query);
  EXPECT_EQ((*all)[1].kind, WebCredentialKind::bearer);  // "Header" is not a kind name
  EXPECT_EQ((*all)[2].kind, WebCredentialKind::basic);

  EXPECT_EQ(web_credential_origin(fixture_.store(), "b"), "https://b.example");
  // An unknown id gives no origin, while the full lookup below answers with a sentence for the
  // user.
  EXPECT_EQ(web_credential_origin(fixture_.store(), "z"), std::nullopt);
  EXPECT_EQ(web_credential_by_id(fixture_.store(), "z").error(), "That web credential was removed. Choose another.");

  auto backend = std::make_shared<testing::FakeSecretBackend>();
  SecretStore secrets(std::make_shared<Keychain>(backend));
  // The keychain item is named after the credential's id. Only "c" gets one, so "b" is the missing
  // key.
  backend->put(kKeychainService, "web-credential-c", "s3cret");
  EXPECT_EQ(web_credential_with_secret(fixture_.store(), secrets, "b").error(),
            "The key for Alpha is missing from the keychain. Paste it again (Pipelines → Accounts → Web "
            "credentials).");
  auto with = web_credential_with_secret(fixture_.store(), secrets, "c");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->secret, "s3cret");

  // A locked keychain is not a missing key: the user is told so, and nothing changes.
  backend->set_unavailable(true);
  SecretStore after_start(std::make_shared<Keychain>(backend));  // nothing read yet
  EXPECT_EQ(web_credential_with_secret(fixture_.store(), after_start, "c").error(),
            "The system keychain isn't available (it may be locked), so the key couldn't be read. Unlock it and try "
            "again.");
  backend->set_unavailable(false);
  EXPECT_EQ(backend->get(kKeychainService, "web-credential-c"), "s3cret");
  EXPECT_EQ(backend->item_count(), 1u);
  // The same SecretStore succeeds after unlocking, so a failed read must not be remembered as an
  // answer.
  auto unlocked = web_credential_with_secret(fixture_.store(), after_start, "c");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->secret, "s3cret");

  auto closed = PipelinesStore::unavailable("gone");
  EXPECT_EQ(list_web_credentials(*closed).error(), "Pipelines are unavailable.");
}

TEST(EmailLists, AddressesReadLeniently) {
  struct Case {
    std::string text;
    std::vector<ListAddress> addresses;
  };
  // One entry without an address empties the whole list, even if the others are good. An entry may
  // be an object or a pair of address and name.
  const std::vector<Case> cases = {
      {"[]", {}},
      {R"( [{"email":"a@x.org"}] )", {{"a@x.org", std::nullopt}}},
      {R"([["b@x.org","Bo"],{"email":"c@x.org","name":null,"extra":1}])", {{"b@x.org", "Bo"}, {"c@x.org", std::nullopt}}},
      {"not json", {}},
      {R"([{"email":"a@x.org"},{"name":"no address"}])", {}},
      {R"({"email":"a@x.org"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_list_addresses(c.text), c.addresses) << c.text;
}

TEST(EmailLists, ByNameOlderFirst) {
  testing::StoreFixture fixture;
  // 'oops' isn't JSON: that list must still appear, with no addresses. The two teams differ only
  // by case, so the one created at -1 comes first, and its time reads as 0.
  ASSERT_TRUE(fixture.access().db().exec(
      "INSERT INTO email_lists VALUES ('2', 'team', 'oops', '', 2, 2), ('1', 'Team', '[]', 'n', -1, 3), "
      "('3', 'Alumni', '[]', '', 9, 9)"));
  auto lists = list_email_lists(fixture.access().db());
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].id, "3");
  EXPECT_EQ((*lists)[1].id, "1");
  EXPECT_EQ((*lists)[1].created, 0u);
  EXPECT_EQ((*lists)[2].id, "2");
  EXPECT_TRUE((*lists)[2].addresses.empty());
}

}  // namespace
}  // namespace vantrel
