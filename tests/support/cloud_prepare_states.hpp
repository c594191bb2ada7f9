// The states the cloud prepare commands read, as a test fixture: a fake
// keyring, the AI state on a fake clock, the newest snapshot and a real
// history database, all managed by a fake app that the page's commands reach.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/page_commands.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

class CloudPrepareStates : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeSecretBackend>();
    install_keychain(std::make_shared<Keychain>(backend_));
    ai_->clock = clock_;
    app_.manage(ai_);
    app_.manage(latest_);
    app_.manage(history_);
  }
  void TearDown() override { install_keychain(nullptr); }

  // The answer as JSON, or {"error": the sentence}.
  Json page_json(std::string name, const Json& args) {
    auto answer = call_page_command(app_, std::move(name), args);
    if (!answer) return Json{{"error", answer.error()}};
    if (auto* raw = std::get_if<RawJson>(&*answer)) return *parse_json(raw->text);
    return std::get<Json>(*answer);
  }
  // One running app whose one process is the given program.
  void one_app_running(std::string exe) {
    collectors::MonitorSnapshot snapshot;
    snapshot.timestamp_ms = clock_->now_ms();
    collectors::AppEntry app;
    app.id = "app-tool";
    app.name = "Tool";
    collectors::ProcessRow row;
    row.pid = 7;
    row.name = "Tool";
    row.exe = std::move(exe);
    row.memory_bytes = 1'048'576;
    app.processes = {row};
    snapshot.apps = {app};
    *latest_->snapshot.lock() = snapshot;
  }

  TempDir dir_;
  std::shared_ptr<FakeSecretBackend> backend_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'800'000'000'000);
  std::shared_ptr<ai::Ai> ai_ = ai::load_ai_state(dir_.path());
  std::shared_ptr<collectors::LatestSnapshot> latest_ = std::make_shared<collectors::LatestSnapshot>();
  std::shared_ptr<history::History> history_ = history::open_history(dir_.path(), system_clock());
  FakeApp app_;
};

}  // namespace vantrel::testing
