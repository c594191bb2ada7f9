// A user install in a private folder, the maker's update host routed to a
// loopback TLS server, and the update commands called as the page calls them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "background/background.hpp"
#include "commands/commands.hpp"
#include "commands/dispatcher.hpp"
#include "ipc/instance.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_login_item.hpp"
#include "support/loopback_server.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updates/updates.hpp"

namespace vantrel::testing {

inline constexpr char kRoutedUpdateHost[] = "updates.vantrel.test";
// Its path has to equal kUpdateEndpointPath, which answer() compares with, or manifest requests
// get a 404.
inline constexpr char kRoutedEndpoint[] = "https://updates.vantrel.test/updates/latest.json";
// The path of manifest_for's default url, so a download that follows the manifest finds the
// tarball.
inline constexpr char kTarballPath[] = "/vantrel-0.1.2.tar.gz";

// Builds a manifest with a single platform entry. Naming a platform other than this machine's
// gives one that has no download for it.
inline std::string manifest_for(std::string_view version, std::string_view signature,
                                std::string_view url = "https://updates.vantrel.test/vantrel-0.1.2.tar.gz",
                                const std::string& platform = update_platform()) {
  Json manifest = {{"version", version},
                   {"notes", "Faster pipelines."},
                   {"pub_date", "2025-03-07T10:00:00Z"},
                   {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return manifest.dump();
}

// Holds requests until opened.
class Gate {
 public:
  // Testing the flag lets a wait that comes after open() return at once and sends spurious
  // wake-ups back to sleep.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_cv_.wait(lock, [this] { return opened_; });
  }
  // Opens for good. The flag changes under the mutex, so a waiter can't miss the notice between
  // testing the flag and going to sleep.
  void open() {
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
};

// Gives each test its own folders, clock, app and server, while the key pair is shared by the
// suite. A test sets the server's answers with serve(), loads the state with start() and acts
// through call().
class UpdatesFixture : public ::testing::Test {
 protected:
  // Making a pair runs minisign, so it is done once for the suite and not for each test.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir;
    key_ = new MinisignPair(make_minisign_pair(keys_dir_->path(), "maker"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  UpdatesFixture() {
    write_install_folder(install_, "old");
    route_host(kRoutedUpdateHost, server_);
    auto background = std::make_shared<Background>(data_, BackgroundSettings{}, std::make_shared<FakeLoginItem>());
    app_.manage(background);
    app_.manage(instance_);
  }
  ~UpdatesFixture() override {
    // Opened first, so that a download held in answer() can finish and neither the server nor an
    // update waiting for it hangs. The update state is stopped here, while the clock it points to
    // still exists.
    gate_.open();
    clear_routes();
    if (auto updates = app_.states().get<Updates>()) updates->stop();
  }

  UpdateSource source() const { return {kRoutedEndpoint, key_->public_base64(), true}; }

  // The state as start-up makes it, registered for the commands.
  std::shared_ptr<Updates> start(UpdateSource source, std::chrono::milliseconds limit = kUpdateTimeLimit) {
    auto updates = load_updates({data_, std::move(source), install_, &clock_, limit});
    app_.manage(updates);
    return updates;
  }
  std::shared_ptr<Updates> start() { return start(source()); }

  // A command as the main window calls it.
  std::expected<Json, std::string> call(std::string_view name, Json args = Json::object()) {
    static const auto registry = commands::built_in_commands();
    platform::CommandCall call;
    call.name = std::string(name);
    call.args = std::make_shared<const Json>(std::move(args));
    call.window = "main";
    call.app = &app_;
    // Callers pass the name of a built-in command, as the lookup's answer is dereferenced
    // directly.
    auto answer = commands::run_command(*commands::find_command(name), *registry, app_.states(), call);
    if (!answer) return std::unexpected(answer.error());
    // Suits commands that answer JSON; std::get throws if the answer holds another type.
    return std::get<Json>(*answer);
  }

  std::size_t requests_for(std::string_view target) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == target;
    return n;
  }

  std::vector<Json> events_named(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : app_.events_now()) {
      if (e.event == name) out.push_back(Json::parse(e.payload));
    }
    return out;
  }

  // Runs on the server's side while the test may be calling serve(), hence the lock around the
  // served values.
  ServerReply answer(const ReceivedRequest& request) {
    if (request.target == kUpdateEndpointPath) {
      std::lock_guard lock(mutex_);
      return {manifest_status_, {}, manifest_};
    }
    if (request.target == kTarballPath) {
      // Waits before taking the lock, so serve() and manifest requests still get through while a
      // download is held.
      if (hold_download_) gate_.wait();
      std::lock_guard lock(mutex_);
      return {200, {}, tarball_};
    }
    return {404, {}, ""};
  }

  // Replaces all three values together: leaving out the tarball empties it, and leaving out the
  // status sets it back to 200.
  void serve(std::string manifest, std::string tarball = {}, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
    tarball_ = std::move(tarball);
    manifest_status_ = status;
  }

  inline static TempDir* keys_dir_ = nullptr;
  inline static MinisignPair* key_ = nullptr;

  TempDir dir_;
  // Built from dir_, which therefore has to be declared above it.
  const std::filesystem::path install_ = dir_.path() / "apps" / "vantrel";
  const std::filesystem::path data_ = dir_.path() / "data";
  FakeClock clock_;
  FakeApp app_;
  std::shared_ptr<Instance> instance_ = std::make_shared<Instance>();
  Gate gate_;
  // Atomic because answer() reads it before taking the mutex.
  std::atomic<bool> hold_download_{false};
  std::mutex mutex_;
  std::string manifest_;
  std::string tarball_;
  int manifest_status_ = 200;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  LoopbackServer server_{[this](const ReceivedRequest& r) { return answer(r); }, {true, {kRoutedUpdateHost}}};
};

}  // namespace vantrel::testing
