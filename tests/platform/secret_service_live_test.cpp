// Runs under scripts/with-keyring: a private session bus with a real GNOME Keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pipelines/auth/keychain.hpp"
#include "platform/secret_service.hpp"

namespace vantrel {
namespace {

// What another program sees: secret-tool searches by the same attributes.
std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account) {
  std::string cmd = fmt::format("secret-tool lookup service '{}' account '{}' 2>/dev/null", service, account);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 256> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

bool secret_tool_store(std::string_view service, std::string_view account, std::string_view value) {
  std::string cmd = fmt::format("printf '%s' '{}' | secret-tool store --label=older service '{}' account '{}'", value,
                                service, account);
  return std::system(cmd.c_str()) == 0;
}

std::optional<pid_t> secret_service_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST(SecretServiceLive, ItemsLandWhereOtherProgramsLook) {
  Keychain keychain(platform::make_secret_service_backend());
  ASSERT_TRUE(keychain.write("pipelines-history-key", "c2VjcmV0IGtleQ=="));
  EXPECT_EQ(secret_tool_lookup(kKeychainService, "pipelines-history-key"), "c2VjcmV0IGtleQ==");

  Keychain fresh(platform::make_secret_service_backend());
  EXPECT_EQ(fresh.read("pipelines-history-key"), "c2VjcmV0IGtleQ==");
  EXPECT_EQ(fresh.lookup("never-stored").state, SecretState::not_found);

  ASSERT_TRUE(fresh.write("pipelines-history-key", std::nullopt));
  EXPECT_EQ(secret_tool_lookup(kKeychainService, "pipelines-history-key"), std::nullopt);
}

TEST(SecretServiceLive, OlderServiceItemIsMoved) {
  ASSERT_TRUE(secret_tool_store(kOlderKeychainService, "anthropic-api-key", "sk-older"));
  Keychain keychain(platform::make_secret_service_backend());
  EXPECT_EQ(keychain.read("anthropic-api-key"), "sk-older");
  EXPECT_EQ(secret_tool_lookup(kKeychainService, "anthropic-api-key"), "sk-older");
  EXPECT_EQ(secret_tool_lookup(kOlderKeychainService, "anthropic-api-key"), std::nullopt);
}

TEST(SecretServiceLive, StoppedDaemonIsUnavailableNotMissing) {
  Keychain writer(platform::make_secret_service_backend());
  ASSERT_TRUE(writer.write("ollama-web-search", "kept"));

  auto pid = secret_service_pid();
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  for (int i = 0; i < 100 && secret_service_pid(); ++i) g_usleep(50'000);
  ASSERT_FALSE(secret_service_pid().has_value());

  Keychain keychain(platform::make_secret_service_backend());
  SecretLookup answer = keychain.lookup("ollama-web-search");
  EXPECT_EQ(answer.state, SecretState::unavailable);
  EXPECT_FALSE(answer.error.empty());
  EXPECT_FALSE(keychain.write("ollama-web-search", "replacement"));

  // Started again, the daemon still holds the item: nothing was overwritten.
  const char* password = std::getenv("VANTREL_TEST_KEYRING_PASSWORD");
  ASSERT_NE(password, nullptr);
  std::string restart = fmt::format(
      "printf '%s' '{}' | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1", password);
  ASSERT_EQ(std::system(restart.c_str()), 0);
  for (int i = 0; i < 100 && !secret_service_pid(); ++i) g_usleep(50'000);
  EXPECT_EQ(keychain.read("ollama-web-search"), "kept");
}

}  // namespace
}  // namespace vantrel
