#include "pipelines/auth/web_credentials.hpp"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/task_pool.hpp"
#include "commands/commands.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/email_lists.hpp"
#include "platform/ipc.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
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
  add("c", "beta", "basic", 1);
  add("b", "Alpha", "Header", 2);
  add("a", "alpha", "query", -5);
  auto all = list_web_credentials(fixture_.store());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "a");  // labels equal but for case: older first
  EXPECT_EQ((*all)[0].created, 0u);
  EXPECT_EQ((*all)[0].kind, CredentialKind::query);
  EXPECT_EQ((*all)[1].kind, CredentialKind::bearer);  // "Header" is not a kind name
  EXPECT_EQ((*all)[2].kind, CredentialKind::basic);

  EXPECT_EQ(web_credential_origin(fixture_.store(), "b"), "https://b.example");
  EXPECT_EQ(web_credential_origin(fixture_.store(), "z"), std::nullopt);
  EXPECT_EQ(web_credential_by_id(fixture_.store(), "z").error(), "That web credential was removed. Choose another.");

  auto backend = std::make_shared<testing::FakeSecretBackend>();
  SecretStore secrets(std::make_shared<Keychain>(backend));
  backend->put(kKeychainService, "web-credential-c", "s3cret");
  EXPECT_EQ(web_credential_with_secret(fixture_.store(), secrets, "b").error(),
            "The key for Alpha is missing from the keyring. Paste it again (Pipelines → Accounts → Web "
            "credentials).");
  auto with = web_credential_with_secret(fixture_.store(), secrets, "c");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->secret, "s3cret");

  // A locked keychain is not a missing key: the user is told so, and nothing changes.
  backend->set_unavailable(true);
  SecretStore after_start(std::make_shared<Keychain>(backend));  // nothing read yet
  EXPECT_EQ(web_credential_with_secret(fixture_.store(), after_start, "c").error(),
            "The system keyring isn't available (it may be locked), so the key couldn't be read. Unlock it and try "
            "again.");
  backend->set_unavailable(false);
  EXPECT_EQ(backend->get(kKeychainService, "web-credential-c"), "s3cret");
  EXPECT_EQ(backend->item_count(), 1u);
  auto unlocked = web_credential_with_secret(fixture_.store(), after_start, "c");
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(unlocked->secret, "s3cret");

  auto closed = PipelinesStore::unavailable("gone");
  EXPECT_EQ(list_web_credentials(*closed).error(), "Pipelines are unavailable.");
}

class SavingWebCredentials : public ::testing::Test {
 protected:
  NewCredential credential(std::string url, CredentialKind kind, std::string secret = "tok-123", std::string name = "",
                           std::string username = "") {
    return NewCredential{"My key", std::move(url), kind, std::move(name), std::move(username), std::move(secret)};
  }
  std::expected<WebCredential, std::string> save(const NewCredential& c, std::optional<std::string> id = {}) {
    return check_and_save_web_credential(service_, id, c);
  }
  std::optional<std::string> secret_of(const std::string& id) {
    return backend_->get(kKeychainService, "web-credential-" + id);
  }

  testing::StoreFixture fixture_;
  testing::FakeClock clock_{1'700'000'000'000};
  std::shared_ptr<testing::FakeSecretBackend> backend_ = std::make_shared<testing::FakeSecretBackend>();
  WebCredentialService service_{fixture_.shared(),
                                std::make_shared<const SecretStore>(std::make_shared<Keychain>(backend_)), clock_};
};

TEST_F(SavingWebCredentials, ChecksEachKindBeforeAnythingIsWritten) {
  struct Case {
    NewCredential given;
    std::string refusal;  // empty: saved
  };
  const std::vector<Case> cases = {
      {credential("http://localhost:8080", CredentialKind::bearer), ""},
      {credential("http://127.0.0.1:9000", CredentialKind::bearer), ""},
      {credential("http://[::1]:9000", CredentialKind::bearer), ""},
      {credential("http://192.168.1.5", CredentialKind::bearer),
       "Keys are only sent over https (or to this computer), so nobody on the way can read them."},
      {credential("ftp://example.com", CredentialKind::bearer), "\"ftp://example.com\" isn't an http or https address."},
      {credential("https://ann:pw@example.com", CredentialKind::bearer),
       "Leave names and passwords out of the address; add a web credential instead."},
      {credential("api.example.com", CredentialKind::header, "k", "Authorization"), ""},
      {credential("api.example.com", CredentialKind::header, "k", ""), "Enter the header's name, such as X-API-Key."},
      {credential("api.example.com", CredentialKind::header, "k", "Cookie"), "A credential can't set the Cookie header."},
      {credential("api.example.com", CredentialKind::header, "k", " Host "), "A credential can't set the Host header."},
      {credential("api.example.com", CredentialKind::header, "k", "my api key"), "\"my api key\" can't be a header name."},
      {credential("api.example.com", CredentialKind::query, "k", "api_key"), ""},
      {credential("api.example.com", CredentialKind::query, "k", "api key"), "Enter the query parameter's name, such as api_key."},
      {credential("api.example.com", CredentialKind::query, "k", "a=b"), "Enter the query parameter's name, such as api_key."},
      {credential("api.example.com", CredentialKind::query, "k", std::string(101, 'q')),
       "Enter the query parameter's name, such as api_key."},
      {credential("api.example.com", CredentialKind::basic, "k", "", "a:b"), "Enter the username (without a colon)."},
      {credential("api.example.com", CredentialKind::basic, "k", "", " "), "Enter the username (without a colon)."},
      {credential("api.example.com", CredentialKind::bearer, "tok\n"), "The key can't contain line breaks."},
      {credential("api.example.com", CredentialKind::bearer, std::string(8193, 'k')), "That key is too long."},
      {credential("api.example.com", CredentialKind::bearer, "   "), "Paste the key or token."},
  };
  for (const auto& c : cases) {
    backend_->reset_calls();
    auto saved = save(c.given);
    if (c.refusal.empty()) {
      EXPECT_TRUE(saved) << c.given.url << " " << c.given.name << ": " << saved.error();
      continue;
    }
    ASSERT_FALSE(saved) << c.given.url << " " << c.given.name;
    EXPECT_EQ(saved.error(), c.refusal);
    EXPECT_EQ(backend_->calls(), 0u) << c.refusal;
  }
  auto all = list_web_credentials(fixture_.store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(backend_->item_count(), 5u);
}

TEST_F(SavingWebCredentials, SavedRowsHoldNoSecretAndEditsKeepWhatTheyDontChange) {
  auto first = save(NewCredential{"", "api.example.com/api", CredentialKind::bearer, "X-Ignored", "ann", "  tok-123  "});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->origin, "https://api.example.com");
  EXPECT_EQ(first->label, "api.example.com");  // an empty label becomes the host
  EXPECT_EQ(first->name, "");
  EXPECT_EQ(first->username, "");
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_EQ(secret_of(first->id), "tok-123");
  EXPECT_EQ(first->created, 1'700'000'000'000u);

  const OrderedJson summary = serialize_web_credential(*first);
  EXPECT_EQ(write_json(summary), fmt::format(R"({{"id":"{}","label":"api.example.com","origin":"https://api.example.com",)"
                                             R"("kind":"bearer","name":"","username":"","createdAt":1700000000000,)"
                                             R"("updatedAt":1700000000000}})",
                                             first->id));

  // An edit without a secret keeps the stored one and the creation time.
  clock_.advance(std::chrono::seconds(5));
  NewCredential edit{std::string(100, 'L'), "https://api.example.com", CredentialKind::header, "X-Key", "", " "};
  auto edited = save(edit, first->id);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->label, std::string(80, 'L'));
  EXPECT_EQ(edited->created, first->created);
  EXPECT_EQ(edited->updated, first->created + 5000);
  EXPECT_EQ(secret_of(first->id), "tok-123");

  // The stored key gone: the edit asks for it. A locked keychain is not "gone".
  backend_->set_unavailable(true);
  SecretStore locked(std::make_shared<Keychain>(backend_));
  WebCredentialService locked_service{fixture_.shared(), std::make_shared<const SecretStore>(locked), clock_};
  EXPECT_EQ(check_and_save_web_credential(locked_service, first->id, edit).error(),
            "The system keyring isn't available (it may be locked), so the key couldn't be read. Unlock it and try "
            "again.");
  backend_->set_unavailable(false);
  ASSERT_TRUE(backend_->remove(kKeychainService, "web-credential-" + first->id));
  WebCredentialService fresh{fixture_.shared(), std::make_shared<const SecretStore>(std::make_shared<Keychain>(backend_)),
                             clock_};
  EXPECT_EQ(check_and_save_web_credential(fresh, first->id, edit).error(),
            "The stored key is missing from the keyring. Paste it again.");
  EXPECT_EQ(save(edit, std::string("nope")).error(), "That web credential was removed. Choose another.");
}

TEST_F(SavingWebCredentials, ANewCredentialWhoseRowCantBeWrittenLeavesNoSecretBehind) {
  ASSERT_TRUE(fixture_.access().db().exec("DROP TABLE web_credentials"));
  auto saved = save(credential("api.example.com", CredentialKind::bearer));
  ASSERT_FALSE(saved);
  EXPECT_EQ(backend_->item_count(), 0u);
}

TEST_F(SavingWebCredentials, KindsAndRecordsReadAsTheJsonReaderSays) {
  struct Case {
    std::string json;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"("query")", ""},
      {R"({"basic":null})", ""},
      {R"("token")", "unknown variant `token`, expected one of `bearer`, `header`, `query`, `basic`"},
      {R"({"basic":null,"query":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"basic":1})", "invalid type: integer `1`, expected unit variant"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto kind = credential_kind_from_value(Json::parse(c.json));
    EXPECT_EQ(kind ? std::string() : kind.error(), c.error) << c.json;
  }
  EXPECT_EQ(read_new_credential(Json::array()).error(), "invalid type: sequence, expected struct NewCredential");
  EXPECT_EQ(read_new_credential(Json{{"label", "a"}, {"url", "b"}}).error(), "missing field `kind`");
  auto read = read_new_credential(Json{{"label", "a"}, {"url", "b"}, {"kind", "bearer"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->secret, "");
}

// The three commands through the dispatcher, as the page calls them.
TEST_F(SavingWebCredentials, CommandsAnswerWithoutSecrets) {
  auto states = std::make_shared<platform::ManagedStates>();
  auto pipelines = std::make_shared<Pipelines>();
  pipelines->store = fixture_.shared();
  pipelines->web_credentials = std::make_shared<WebCredentialService>(service_);
  states->manage(pipelines);
  TaskPool pool(1, "test-commands");
  commands::Dispatcher dispatcher(commands::command_list(), commands::built_in_commands(), states, pool);
  auto call = [&](std::string name, Json args) {
    std::promise<platform::CommandAnswer> answered;
    platform::CommandCall c{std::move(name), std::make_shared<const Json>(std::move(args)), "main", nullptr,
                            [&](platform::CommandAnswer a) { answered.set_value(std::move(a)); }};
    EXPECT_TRUE(dispatcher.dispatch(c));
    auto answer = answered.get_future().get();
    return answer ? platform::answer_text(*answer) : "error " + answer.error();
  };
  const std::string saved = call("pipelines_save_web_credential",
                                 Json{{"id", nullptr},
                                      {"credential", {{"label", "Weather"}, {"url", "api.weather.example"},
                                                      {"kind", "query"}, {"name", "appid"}, {"secret", "sk-live-77"}}}});
  const Json summary = Json::parse(saved);
  const std::string id = summary.at("id");
  EXPECT_EQ(summary.at("origin"), "https://api.weather.example");
  const std::string listed = call("pipelines_web_credentials", Json::object());
  EXPECT_EQ(Json::parse(listed).size(), 1u);
  EXPECT_EQ(call("pipelines_save_web_credential", Json{{"credential", {{"label", "x"}, {"url", "x.example"}}}}),
            "error invalid args `credential` for command `pipelines_save_web_credential`: missing field `kind`");
  for (const auto& text : {saved, listed}) {
    EXPECT_EQ(text.find("sk-live-77"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
  EXPECT_EQ(secret_of(id), "sk-live-77");

  EXPECT_EQ(call("pipelines_remove_web_credential", Json{{"id", id}}), "null");
  EXPECT_EQ(secret_of(id), std::nullopt);
  EXPECT_EQ(call("pipelines_web_credentials", Json::object()), "[]");
  EXPECT_EQ(call("pipelines_remove_web_credential", Json{{"id", "unknown"}}), "null");
}

TEST(EmailLists, AddressesReadLeniently) {
  struct Case {
    std::string text;
    std::vector<ListAddress> addresses;
  };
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
