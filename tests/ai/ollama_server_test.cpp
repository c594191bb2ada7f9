#include "ai/ollama_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/ollama_client.hpp"
#include "base/files.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_ollama_install.hpp"
#include "support/ollama_double.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeOllamaInstall;

OllamaClient ollama_client_at(const std::string& base) {
  HttpClientOptions options;
  options.connect_timeout = 3s;
  return OllamaClient{base, "5m", http_client(false, options), AddressSource::settings};
}

TEST(OllamaVersionAndLoaded, ReadTheServersAnswers) {
  testing::OllamaDouble server;
  const auto client = ollama_client_at(server.url());
  EXPECT_EQ(ollama_version(client), "0.12.6");
  server.answer_route("/api/version", R"({"version":"0.9.1","extra":1})");
  EXPECT_EQ(ollama_version(client), "0.9.1");
  server.answer_route("/api/version", "{}");
  ASSERT_FALSE(ollama_version(client));
  EXPECT_EQ(ollama_version(client).error().text.rfind("unexpected response: ", 0), 0u);

  server.answer_route("/api/ps", "{}");
  ASSERT_TRUE(ollama_loaded_models(client));
  EXPECT_TRUE(ollama_loaded_models(client)->models.empty());
  server.answer_route("/api/ps", R"({"models":[{"name":"qwen3:8b"}]})");
  auto bare = ollama_loaded_models(client);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->models.size(), 1u);
  EXPECT_EQ(bare->models[0].name, "qwen3:8b");
  EXPECT_EQ(bare->models[0].size_vram, 0u);
  EXPECT_EQ(bare->models[0].expires_at, "");
  EXPECT_EQ(bare->models[0].context_length, 0u);
  for (const char* body : {R"({"models":[{"size":5}]})", R"({"models":[{"name":"a","name":"b"}]})"}) {
    server.answer_route("/api/ps", body);
    auto failed = ollama_loaded_models(client);
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().kind, OllamaErrorKind::other);
    EXPECT_EQ(failed.error().text.rfind("unexpected response: ", 0), 0u) << failed.error().text;
  }
  server.answer_route("/api/ps", std::nullopt);
  Json many = Json::array();
  for (int i = 0; i < 100; ++i) many.push_back({{"name", "m" + std::to_string(i)}, {"size", i}});
  server.set_loaded(many);
  EXPECT_EQ(ollama_loaded_models(client)->models.size(), kMaxLoadedModels);
}

TEST(OllamaVersionAndLoaded, AHungServerIsBusyAndAClosedPortUnreachable) {
  testing::OllamaDouble server;
  server.set_fault(testing::OllamaFault::hang);
  const auto began = std::chrono::steady_clock::now();
  auto busy = ollama_version(ollama_client_at(server.url()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (OllamaError{OllamaErrorKind::busy, "no answer within 4 seconds"}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3900ms);
  auto closed = ollama_loaded_models(ollama_client_at(fmt::format("http://127.0.0.1:{}", testing::refusing_port())));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, OllamaErrorKind::unreachable);
}

TEST(OllamaAddresses, LoopbackAndTheHostAServerIsStartedWith) {
  const std::pair<const char*, bool> loopback[] = {
      {"http://localhost:11434", true}, {"http://127.0.0.1:8080", true}, {"http://[::1]:9000", true},
      {"http://0.0.0.0:11434", true},   {"http://gpu-box:11434", false}, {"http://127.0.0.2:11434", false},
      {"not a url", false},
  };
  for (const auto& [address, local] : loopback) EXPECT_EQ(is_loopback_address(address), local) << address;
  const std::pair<const char*, std::optional<std::string>> hosts[] = {
      {"http://localhost:11434", std::nullopt},
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"https://box", "box:443"},
  };
  for (const auto& [address, host] : hosts) EXPECT_EQ(ollama_host_override(address), host) << address;
}

class OllamaManagerTest : public ::testing::Test {
 protected:
  OllamaManagerTest() {
    ai_->clock = clock_;
    ai_->on_launch = [this](const LaunchState& state) {
      std::lock_guard held(events_mutex_);
      events_.push_back(write_json(write_launch_state(state)));
    };
  }
  ~OllamaManagerTest() override { testing::clear_routes(); }

  void set_address(std::string url) {
    ASSERT_TRUE(change_ai_settings(*ai_, [&](AiSettings& s) { s.ollama_url = url; }));
  }
  // Runs `work` while the fake clock moves half a second per 100 ms.
  LaunchState drive(std::function<LaunchState()> work) {
    auto done = std::async(std::launch::async, std::move(work));
    while (done.wait_for(100ms) != std::future_status::ready) {
      if (clock_->waiters() > 0) clock_->advance(kOllamaStartPoll);
    }
    return done.get();
  }
  std::vector<std::string> events() {
    std::lock_guard held(events_mutex_);
    return events_;
  }

  testing::TempDir data_;
  testing::ScopedEnv home_{"HOME", data_.path().c_str()};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<Ai> ai_ = load_ai_state(data_.path());
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(OllamaManagerTest, AutostartStartsTheInstallationAtTheAddressInUse) {
  FakeOllamaInstall install;
  testing::ScopedEnv path("PATH", install.bin().c_str());
  const auto port = testing::closed_port();
  set_address(fmt::format("http://127.0.0.1:{}", port));
  const std::string where = install.program().string();
  auto outcome = drive([&] { return ensure_ollama_running(*ai_, false); });
  EXPECT_EQ(outcome, (LaunchState{LaunchKind::started, where}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"starting","path":")" + where + R"("})",
                                                R"({"state":"started","path":")" + where + R"("})"}));
  auto record = install.wait_for("serve-record.json");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["env"]["OLLAMA_HOST"], fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ((*record)["cwd"], install.bin().string());
  EXPECT_EQ(launch_state(*ai_), outcome);
  auto status = ai_->ollama_status.lock();
  EXPECT_TRUE(status->reachable);
  ASSERT_EQ(status->models.size(), 1u);
  EXPECT_EQ(status->models[0].name, "llama3.2:3b");
  EXPECT_EQ(testing::file_mode(data_.path() / kOllamaLog), 0600u);
}

TEST_F(OllamaManagerTest, AnIpv6AddressIsPassedOn) {
  FakeOllamaInstall install;
  testing::ScopedEnv path("PATH", install.bin().c_str());
  const auto port = testing::closed_port();
  set_address(fmt::format("http://[::1]:{}", port));
  EXPECT_EQ(drive([&] { return ensure_ollama_running(*ai_, true); }).kind, LaunchKind::started);
  EXPECT_EQ((*install.wait_for("serve-record.json"))["env"]["OLLAMA_HOST"], fmt::format("[::1]:{}", port));
}

TEST(OllamaServerLog, AStartMovesALogPastItsBoundAsideAndAppendsToASmallerOne) {
  // The server logs every request, the status poll's too: left alone the log only grows.
  testing::TempDir data;
  const fs::path log = data.path() / kOllamaLog, older = data.path() / (std::string(kOllamaLog) + ".1");
  const auto first_line = [](const fs::path& p) {
    std::string line;
    std::ifstream in(p);
    std::getline(in, line);
    return line;
  };
  const struct {
    std::uint64_t size;
    bool moved;
  } cases[] = {{kMaxOllamaLogBytes, false}, {kMaxOllamaLogBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::ofstream(log, std::ios::binary | std::ios::trunc) << "earlier server\n";
    fs::resize_file(log, c.size);
    std::ofstream(older, std::ios::binary | std::ios::trunc) << "the one before\n";
    FakeOllamaInstall install;
    auto started = start_ollama_process(OllamaInstall{install.program()},
                                        fmt::format("127.0.0.1:{}", testing::closed_port()), log, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(install.wait_for("serve-record.json"));
    EXPECT_EQ(first_line(older), c.moved ? "earlier server" : "the one before");
    EXPECT_EQ(first_line(log), c.moved ? "" : "earlier server");
    EXPECT_EQ(fs::file_size(log) >= c.size, !c.moved);
    EXPECT_EQ(testing::file_mode(log), 0600u);
  }
}

TEST_F(OllamaManagerTest, OutcomesThatStartNothing) {
  testing::OllamaDouble server;
  FakeOllamaInstall install;
  testing::ScopedEnv path("PATH", install.bin().c_str());
  set_address(server.url());
  EXPECT_EQ(ensure_ollama_running(*ai_, false).kind, LaunchKind::idle);

  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.ollama_autostart = false; }));
  const auto asked = server.requests().size();
  EXPECT_EQ(ensure_ollama_running(*ai_, false).kind, LaunchKind::disabled);
  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.ollama_offline = true; }));
  EXPECT_EQ(ensure_ollama_running(*ai_, true).kind, LaunchKind::offline);
  EXPECT_EQ(server.requests().size(), asked);
  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.ollama_offline = false; }));

  testing::route_host("gpu-box", 11434, testing::refusing_port(), "");
  set_address("http://gpu-box:11434");
  EXPECT_EQ(ensure_ollama_running(*ai_, true).kind, LaunchKind::remote);

  set_address(fmt::format("http://127.0.0.1:{}", testing::closed_port()));
  {
    testing::ScopedEnv nowhere("PATH", "/nonexistent");
    EXPECT_EQ(ensure_ollama_running(*ai_, true).kind, LaunchKind::not_installed);
  }
  EXPECT_FALSE(install.read("serve-record.json"));
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"state":"idle"})", R"({"state":"disabled"})",
                                                R"({"state":"offline"})", R"({"state":"remote"})",
                                                R"({"state":"notInstalled"})"}));
}

TEST_F(OllamaManagerTest, AServerThatNeverAnswersFailsAfterTwentySeconds) {
  FakeOllamaInstall install{"silent"};
  testing::ScopedEnv path("PATH", install.bin().c_str());
  set_address(fmt::format("http://127.0.0.1:{}", testing::closed_port()));
  const std::string where = install.program().string();
  EXPECT_EQ(drive([&] { return ensure_ollama_running(*ai_, true); }),
            (LaunchState{LaunchKind::failed, "started " + where + ", but Ollama didn't answer within 20 s"}));
  EXPECT_TRUE(install.wait_for("serve-record.json"));
}

TEST_F(OllamaManagerTest, TheStatusPollKeepsModelsWhileBusyAndDropsThemWhenDown) {
  testing::OllamaDouble server;
  server.set_loaded(Json::parse(R"([{"name":"qwen3:8b","size":6000,"size_vram":6000,"context_length":8192}])"));
  set_address(server.url());
  EXPECT_EQ(poll_ollama_status(*ai_), kStatusPollUp);
  EXPECT_TRUE(last_answer_for(server.url()));
  {
    auto status = ai_->ollama_status.lock();
    EXPECT_TRUE(status->reachable);
    EXPECT_FALSE(status->busy);
    ASSERT_EQ(status->models.size(), 1u);
    EXPECT_EQ(status->models[0].context_length, 8192u);
  }
  server.set_fault(testing::OllamaFault::hang);
  EXPECT_EQ(poll_ollama_status(*ai_), kStatusPollUp);
  {
    auto status = ai_->ollama_status.lock();
    EXPECT_TRUE(status->reachable);
    EXPECT_TRUE(status->busy);
    EXPECT_EQ(status->models.size(), 1u);
  }
  set_address(fmt::format("http://127.0.0.1:{}", testing::refusing_port()));
  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.ollama_offline = true; }));
  EXPECT_EQ(poll_ollama_status(*ai_), kStatusPollDown);
  auto status = ai_->ollama_status.lock();
  EXPECT_FALSE(status->reachable);
  EXPECT_FALSE(status->busy);
  EXPECT_TRUE(status->models.empty());
  EXPECT_TRUE(status->offline);
}

TEST(OllamaInstall, OnlyASafeProgramByAnAbsolutePathIsChosen) {
  for (const char* fixed : {"/home/linuxbrew/.linuxbrew/bin/ollama", "/usr/local/bin/ollama"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists on this computer";
  }
  testing::TempDir dir;
  const fs::path here = dir.path() / "here";
  fs::create_directories(here);
  fs::copy_file(VANTREL_FAKE_OLLAMA, here / "ollama");
  fs::permissions(here / "ollama", fs::perms(0755));
  auto folder = [&](const char* name, auto make) {
    fs::create_directories(dir.path() / name);
    make(dir.path() / name / "ollama");
    return (dir.path() / name).string();
  };
  const std::string group_writable = folder("group", [](const fs::path& p) {
    fs::copy_file(VANTREL_FAKE_OLLAMA, p);
    fs::permissions(p, fs::perms(0775));
  });
  const std::string directory = folder("dir", [](const fs::path& p) { fs::create_directory(p); });
  const std::string link = folder("link", [&](const fs::path& p) {
    fs::copy_file(VANTREL_FAKE_OLLAMA, dir.path() / "open");
    fs::permissions(dir.path() / "open", fs::perms(0777));
    fs::create_symlink(dir.path() / "open", p);
  });
  const fs::path before = fs::current_path();
  fs::current_path(here);
  const std::string path = ":.:here:" + group_writable + ":" + directory + ":" + link;
  auto none = locate_ollama_install_from(std::nullopt, path);
  auto relative_home = locate_ollama_install_from(std::string("here/.."), path);
  fs::current_path(before);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(relative_home, std::nullopt);

  auto found = locate_ollama_install_from(dir.path().string(), group_writable + ":" + here.string());
  EXPECT_EQ(found, (OllamaInstall{fs::canonical(here / "ollama")}));
  EXPECT_EQ(ollama_install_candidates(std::nullopt, "/usr/local/bin:/usr//local/bin/:/opt/x").size(), 3u);
}

}  // namespace
}  // namespace vantrel::ai

namespace vantrel::ai {
namespace {

// The official JavaScript client reads the double's version and loaded models.
TEST(OllamaDouble, TheOfficialClientReadsTheStatusRoutes) {
  const auto peer = std::filesystem::path(__FILE__).parent_path().parent_path() / "ollama_js";
  testing::OllamaDouble served;
  served.set_loaded(Json::parse(
      R"([{"name":"qwen3:8b","model":"qwen3:8b","size":6000,"size_vram":5000,"expires_at":"2026-12-01T10:05:00Z",
           "digest":"ab","details":{"family":"qwen3"},"context_length":8192}])"));
  auto printed = testing::run_peer("node '" + (peer / "check_status_routes.mjs").string() + "' " + served.url());
  ASSERT_TRUE(printed) << printed.error();
  EXPECT_EQ(Json::parse(*printed), Json::parse(R"({"version":"0.12.6","loaded":[{"name":"qwen3:8b","size":6000,
            "sizeVram":5000,"expiresAt":"2026-12-01T10:05:00Z"}]})"));
  auto ours = ollama_loaded_models(ollama_client_at(served.url()));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->models[0].context_length, 8192u);
}

}  // namespace
}  // namespace vantrel::ai
