/*
 * Runs the update check and install against local servers, with tarballs built and signed on the
 * spot, and looks at what is left on disk. The fixture packs a "new" release before the test body
 * starts; a test then signs that tarball, serves it beside a manifest, and calls the install
 * through a command or directly. A successful install is judged by expect_swapped, a refused one
 * by comparing a digest of the install folder taken before and after. The signature covers the
 * tarball's bytes, so a test that changes the release must pack it again before signing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "entry.hpp"
#include "platform/app.hpp"
#include "base/files.hpp"
#include "updates/update_fixture.hpp"
#include "updates/user_install.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::manifest_for;

// Archives a careful packer would never make, written with Debian's Python
// tarfile into the folder given: each holds the program and the marker, then
// one entry of its kind.
constexpr char kCraftTarballs[] = R"(
import io, os, sys, tarfile
def add(t, name, data=b"", mode=0o644, type=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = type, mode, link
    info.size = len(data) if type == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE else None)
odd = {
    "dotdot": dict(name="../x", data=b"x"),
    "absolute": dict(name="/tmp/vantrel-absolute-x", data=b"x"),
    "symlink": dict(name="resources", type=tarfile.SYMTYPE, link="/etc"),
    "hardlink": dict(name="copy", type=tarfile.LNKTYPE, link="vantrel"),
    "device": dict(name="null", type=tarfile.CHRTYPE),
}
for kind, entry in odd.items():
    with tarfile.open(os.path.join(sys.argv[1], kind + ".tar.gz"), "w:gz") as t:
        add(t, "vantrel", b"#!/bin/sh\necho evil\n", 0o755)
        add(t, "vantrel-user-install")
        add(t, **entry)
)";

// A successful install points the restart program at the install folder inside the test's
// temporary directory. That setting outlives the fixture object, so it is put back both before and
// after a test.
class UpdateInstallTest : public testing::UpdatesFixture {
 protected:
  UpdateInstallTest() {
    testing::write_install_folder(release_, "new");
    testing::make_tarball(release_, tarball_path_);
    // Set explicitly, so that the 0755 which expect_swapped looks for after the swap doesn't
    // depend on the umask the tests run under.
    fs::permissions(install_, fs::perms(0755));
    set_restart_program("/proc/self/exe");
  }
  ~UpdateInstallTest() override { set_restart_program("/proc/self/exe"); }

  std::string sign(const fs::path& file, std::string_view comment, bool legacy = false) {
    return testing::minisign_sign(*key_, file, comment, legacy);
  }
  std::string tarball() const { return *read_file(tarball_path_, 1 << 30); }
  // The signature with "version:0.1.0" in its trusted comment changed to "version:0.1.2".
  static std::string edited_comment(const std::string& signature) {
    // The decoded text must contain "version:0.1.0", otherwise find gives npos and replace throws.
    // Both strings are 13 characters long and the signature lines stay untouched, so the comment
    // no longer agrees with the signature minisign makes over it.
    std::string text = *base64_decode(signature);
    const auto at = text.find("version:0.1.0");
    text.replace(at, 13, "version:0.1.2");
    return base64_encode(text);
  }
  std::string program_text() const { return *read_file(install_ / "vantrel", 1 << 20); }
  // The list includes the install folder itself. A result of just "vantrel" therefore proves that
  // no unpacked copy or set-aside old folder remains next to it.
  std::vector<std::string> beside_install() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_.parent_path())) names.push_back(e.path().filename());
    return names;
  }
  Json background_file() const { return Json::parse(*read_file(data_ / kBackgroundFile, 1 << 20)); }

  // The install ended, and left nothing behind it.
  void expect_swapped() {
    EXPECT_THAT(program_text(), ::testing::HasSubstr("echo new"));
    EXPECT_EQ(*read_file(install_ / "resources" / "notes.txt", 1 << 20), "new\n");
    EXPECT_THAT(beside_install(), ::testing::ElementsAre("vantrel"));
    EXPECT_EQ(testing::file_mode(install_), 0755u);
    // Comparing the whole vector also catches a second exit request, not just a wrong code.
    EXPECT_EQ(app_.exit_codes, std::vector<int>{platform::kRestartExitCode});
    EXPECT_EQ(restart_program(), install_ / "vantrel");
    EXPECT_TRUE(instance_->quit_signal.is_set());
    const Json note = background_file();
    EXPECT_TRUE(note["restartNotedMs"].is_number()) << note;
    EXPECT_EQ(note["restartHidden"], false);
  }

  // These are initialised after the base fixture's dir_ and before the constructor body, which
  // already writes to release_ and tarball_path_.
  const fs::path release_ = dir_.path() / "release";
  const fs::path www_ = dir_.path() / "www";
  const fs::path tarball_path_ = dir_.path() / "vantrel-0.1.2.tar.gz";
};

TEST_F(UpdateInstallTest, RealPeersServeTheCheckAndTheDownloadAndTheFolderIsSwapped) {
  fs::create_directories(www_ / "updates");
  fs::copy_file(tarball_path_, www_ / "vantrel-0.1.2.tar.gz");
  // The temporary stream is destroyed at the end of this statement, so the manifest is flushed and
  // closed before the web server can be asked for it.
  std::ofstream(www_ / "updates" / "latest.json")
      << manifest_for("0.1.2", sign(tarball_path_, testing::trusted_comment_for("0.1.2")));
  const fs::path scratch = dir_.path() / "tls";
  fs::create_directories(scratch);
  testing::OpensslWebServer peer(www_, scratch, testing::kRoutedUpdateHost);
  testing::route_host(testing::kRoutedUpdateHost, 443, peer.port(), peer.ca_pem());

  start();
  auto checked = call("updates_check_now");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["found"]["version"], "0.1.2");
  EXPECT_TRUE((*checked)["lastError"].is_null()) << (*checked)["lastError"];

  auto installed = call("updates_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->is_null());
  expect_swapped();

  // s_server sends no length: every progress event says so.
  const auto progress = events_named(kUpdatesProgressEvent);
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_TRUE(p["total"].is_null()) << p;
  EXPECT_EQ(progress.back()["downloaded"], fs::file_size(tarball_path_));
  const auto changes = events_named(kUpdatesChangedEvent);
  // After a success the last change event still says installing, because the run ends in a
  // restart. A refused install ends with false instead, as the refusal test checks.
  EXPECT_TRUE(changes.back()["installing"]);
}

TEST_F(UpdateInstallTest, LoopbackServersLengthGivesTheTotalAndALegacySignaturePasses) {
  // The last argument to sign asks for the legacy signature format; the rest of the path is the
  // same as for a current one.
  serve(manifest_for("0.1.2", sign(tarball_path_, testing::trusted_comment_for("0.1.2"), true)), tarball());
  start();
  // Nothing pending yet: the install checks first.
  auto installed = call("updates_install");
  ASSERT_TRUE(installed) << installed.error();
  expect_swapped();
  const auto progress = events_named(kUpdatesProgressEvent);
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["total"], fs::file_size(tarball_path_)) << p;
  const auto requests = server_.requests();
  // One request for the manifest and one for the tarball, in that order, so index 1 below is the
  // download.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");
  EXPECT_EQ(requests[1].header("user-agent"), update_user_agent());
}

// Plants a pending update by hand for each case, so the install goes straight to the download
// without a check. Each case differs from a good update in one respect and names the exact error
// expected for it.
TEST_F(UpdateInstallTest, RefusedUpdatesLeaveTheInstallAsItWasAndStayPending) {
  const auto other_key = testing::make_minisign_pair(dir_.path(), "stranger");
  const fs::path crafted = dir_.path() / "crafted";
  fs::create_directories(crafted);
  // Closed at the end of the statement, so the script is complete on disk before Python runs it.
  std::ofstream(dir_.path() / "craft.py") << kCraftTarballs;
  testing::must_run(fmt::format("/usr/bin/python3 {} {}", testing::shell_quote((dir_.path() / "craft.py").string()),
                                testing::shell_quote(crafted.string())));
  struct Case {
    const char* label;
    std::string served;  // the download's bytes
    std::string signature;
    std::string error;
    // Cases that leave out the last two members get the normal time limit and a download that
    // isn't held.
    std::chrono::milliseconds limit = kUpdateTimeLimit;
    bool stall = false;
  };
  const std::string good_comment = testing::trusted_comment_for("0.1.2");
  std::string flipped = tarball();
  // Flips the lowest bit of the middle byte. The length stays the same, so only the signature can
  // tell this download from the real one.
  flipped[flipped.size() / 2] ^= 0x01;
  // The copy has the same bytes as the served tarball, so the stranger's signature fits the
  // content and only the key is wrong.
  const fs::path elsewhere = dir_.path() / "other.tar.gz";
  fs::copy_file(tarball_path_, elsewhere);
  const std::string good_signature = sign(tarball_path_, good_comment);
  std::vector<Case> cases = {
      {"a flipped byte", flipped, good_signature, kSignatureMismatch},
      {"another key", tarball(), testing::minisign_sign(other_key, elsewhere, good_comment), kSignatureOtherKey},
      {"no version in the trusted comment", tarball(),
       sign(tarball_path_, "timestamp:1700000000\tfile:vantrel.tar.gz\thashed"), kUnsignedVersion},
      {"another version", tarball(), sign(tarball_path_, testing::trusted_comment_for("0.1.3")),
       "its signature was made for version 0.1.3, not 0.1.2."},
      {"a trusted comment edited to name this version", tarball(),
       edited_comment(sign(tarball_path_, testing::trusted_comment_for("0.1.0"))), kTrustedCommentMismatch},
      {"an unreadable signature", tarball(), "not base64!", "its signature isn't base64 text."},
      {"a stalled download", tarball(), good_signature, "updates.vantrel.test didn't answer in time.",
       300ms, true},
  };
  // The archives named here are correctly signed for 0.1.2, so their refusal has to come from
  // reading the entries. The message names the offending entry: the symlink archive is refused
  // over "resources", for example.
  const std::vector<std::pair<const char*, std::string>> odd_archives = {
      {"dotdot", fmt::format(kArchiveOutside, "../x")},
      {"absolute", fmt::format(kArchiveOutside, "/tmp/vantrel-absolute-x")},
      {"symlink", fmt::format(kArchiveNotPlain, "resources")},
      {"hardlink", fmt::format(kArchiveNotPlain, "copy")},
      {"device", fmt::format(kArchiveNotPlain, "null")},
  };
  std::vector<fs::path> odd_files;
  for (const auto& [kind, error] : odd_archives) odd_files.push_back(crafted / fmt::format("{}.tar.gz", kind));
  // The signatures are matched to the files by index, so odd_archives, odd_files and
  // odd_signatures must keep the same order.
  const auto odd_signatures = testing::minisign_sign_all(*key_, odd_files, good_comment);
  for (std::size_t i = 0; i < odd_archives.size(); ++i) {
    cases.push_back({odd_archives[i].first, *read_file(odd_files[i], 1 << 20), odd_signatures[i],
                     odd_archives[i].second});
  }

  const std::string before = testing::tree_digest(install_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    serve("", c.served);
    // Assigned for each case because the crafted archives come after the stalled download and
    // would otherwise be held as well.
    hold_download_ = c.stall;
    // A new app per case keeps its exit codes and events apart from those of earlier cases. The
    // Background state is shared with the fixture's app, and its file is read below to show that
    // no restart was noted.
    testing::FakeApp app;
    app.manage(app_.states().get<Background>());
    auto updates = load_updates({data_, source(), install_, &clock_, c.limit});
    *updates->pending.lock() = PendingUpdate{"0.1.2", {}, {}, "https://updates.vantrel.test/vantrel-0.1.2.tar.gz",
                                             c.signature};
    // The second attempt shows that a refusal clears the installing flag and keeps the pending
    // update; it must fail with the same error, not with the one for an install already running.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(install_update(&app, *updates), std::unexpected("The update couldn't be installed: " + c.error));
      EXPECT_EQ(testing::tree_digest(install_), before);
      EXPECT_THAT(beside_install(), ::testing::ElementsAre("vantrel"));
      // This is where the "absolute" archive's entry would land if its path were followed, outside
      // the folders compared above.
      EXPECT_FALSE(fs::exists("/tmp/vantrel-absolute-x"));
      EXPECT_EQ(updates->pending.lock()->value().version, "0.1.2");
      EXPECT_FALSE(updates->installing);
      EXPECT_TRUE(background_file()["restartNotedMs"].is_null());
    }
    // Neither try asked the endpoint.
    EXPECT_EQ(requests_for(kUpdateEndpointPath), 0u);
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_FALSE(Json::parse(app.events_now().back().payload)["installing"]);
  }
}

TEST_F(UpdateInstallTest, ASecondInstallWhileOneRunsIsRefused) {
  serve(manifest_for("0.1.2", sign(tarball_path_, testing::trusted_comment_for("0.1.2"))), tarball());
  hold_download_ = true;
  start();
  ASSERT_TRUE(call("updates_check_now"));
  // The first install needs its own thread because its download is held until the gate opens.
  // Waiting for the tarball request makes sure that install is under way before the second one is
  // tried.
  auto first = std::async(std::launch::async, [&] { return call("updates_install"); });
  while (requests_for(testing::kTarballPath) == 0) std::this_thread::sleep_for(1ms);
  // These two checks are EXPECT and not ASSERT: returning early here would destroy the future,
  // whose destructor waits for an install that is still held at the gate.
  EXPECT_TRUE((*call("updates_status"))["installing"]);
  EXPECT_EQ(call("updates_install"), std::unexpected(std::string(kAlreadyInstalling)));
  gate_.open();
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  expect_swapped();
}

TEST_F(UpdateInstallTest, TarballWithoutTheMarkerIsRefused) {
  // The constructor has already packed the release with its marker, so the tarball is made again
  // and then signed. The signature is good, and the missing marker is the only reason to refuse.
  fs::remove(release_ / "vantrel-user-install");
  testing::make_tarball(release_, tarball_path_);
  serve(manifest_for("0.1.2", sign(tarball_path_, testing::trusted_comment_for("0.1.2"))), tarball());
  start();
  const std::string before = testing::tree_digest(install_);
  EXPECT_EQ(call("updates_install"),
            std::unexpected("The update couldn't be installed: " + std::string(kArchiveIncomplete)));
  EXPECT_EQ(testing::tree_digest(install_), before);
  EXPECT_THAT(beside_install(), ::testing::ElementsAre("vantrel"));
}

}  // namespace
}  // namespace vantrel
