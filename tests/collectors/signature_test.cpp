/*
 * Checks how the verdict on an executable's signature is reached, written as JSON, remembered and
 * handed out by a thread. Verdicts come from the codesign tool's texts, played from a script, or
 * from dpkg's recorded checksums, read from a private database or the system's own. SignatureCheck
 * looks in a history file before it runs the verifier and publishes the result in shared tables;
 * SignatureChecker queues paths for the thread that runs such a check. Counting the verifier's
 * calls tells a remembered answer from a fresh one. The tests run md5sum, sqlite3 and dpkg as
 * commands.
 */
#include "collectors/signature/signature.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "history/database.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::collectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = Signature::Status;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Signature. That is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(const Signature& signature, std::ostream* out) {
  *out << write_json(signature_json(signature));
}

namespace {

Signature verified(std::string signer) { return {Status::verified, std::move(signer)}; }
Signature invalid(std::string reason) { return {Status::invalid, std::move(reason)}; }
const Signature kUnsigned{Status::unsigned_, {}};
const Signature kUnknown{Status::unknown, {}};

TEST(SignatureJson, WritesAndReadsEachForm) {
  struct Case {
    Signature signature;
    std::string text;
  };
  for (const auto& [signature, text] : std::vector<Case>{
           {verified("Apple"), R"({"status":"verified","signer":"Apple"})"},
           {invalid("a sealed resource is missing"), R"({"status":"invalid","reason":"a sealed resource is missing"})"},
           {{Status::adhoc, {}}, R"({"status":"adhoc"})"},
           {kUnsigned, R"({"status":"unsigned"})"},
           {kUnknown, R"({"status":"unknown"})"},
           {{Status::unsupported, {}}, R"({"status":"unsupported"})"},
       }) {
    EXPECT_EQ(write_json(signature_json(signature)), text);
    EXPECT_EQ(read_signature(text), signature) << text;
  }
  // Reading doesn't depend on the order of the members, although writing puts the status first.
  EXPECT_EQ(read_signature(R"({"signer":"Apple","status":"verified"})"), verified("Apple"));
  // A verified status needs its signer and an invalid one its reason. An unknown status word, a
  // value that isn't an object and text that isn't JSON are refused as well.
  for (const char* bad : {R"({"status":"verified"})", R"({"status":"invalid"})", R"({"status":"sideways"})", "{}",
                          "[]", "not json"}) {
    EXPECT_FALSE(read_signature(bad)) << bad;
  }
}

// The verify step's runs, answered from a script.
VerifyStep verify_runs(std::vector<std::optional<ToolRun>> runs, std::vector<bool>* asked = nullptr) {
  // Shared, because a copied callable must go on using up the same list instead of starting again
  // with its own.
  auto left = std::make_shared<std::vector<std::optional<ToolRun>>>(std::move(runs));
  return [left, asked](bool ignore_resources) -> std::optional<ToolRun> {
    if (asked) asked->push_back(ignore_resources);
    // A call beyond the script looks like a tool that couldn't be started.
    if (left->empty()) return std::nullopt;
    auto run = left->front();
    left->erase(left->begin());
    return run;
  };
}

TEST(CodesignVerdict, FromTheToolsTexts) {
  const std::string developer_id =
      "Executable=/Applications/Example.app/Contents/MacOS/Example\nIdentifier=com.example.app\n"
      "Authority=Developer ID Application: Example Corp (ABCDE12345)\nAuthority=Developer ID Certification Authority\n";
  const ToolRun passed{0, ""};
  const ToolRun obsolete{1, "Example.app: resource envelope is obsolete (version 1 signature)\n"};
  struct Case {
    std::string name;
    std::string display;
    std::vector<std::optional<ToolRun>> runs;
    Signature verdict;
  };
  // The signer is taken from the first Authority line, without the certificate kind and the
  // closing parenthesized part: "Developer ID Application: Example Corp (ABCDE12345)" becomes
  // "Example Corp". A parenthesis that isn't closed stays in the name. The adhoc mark counts just
  // together with an Identifier line. When verification fails, the reason is the tool's last line,
  // trimmed, or a fixed text when the tool said nothing.
  const std::vector<Case> cases = {
      {"gone", "Example: No such file or directory\n", {}, kUnknown},
      {"not permitted", "Example: Operation not permitted\n", {}, kUnknown},
      {"not signed", "Example: code object is not signed at all\n", {}, kUnsigned},
      {"adhoc", "Identifier=tool\nSignature=adhoc\n", {}, {Status::adhoc, {}}},
      {"adhoc mark without identity", "Signature=adhoc\n", {}, kUnsigned},
      {"developer id", developer_id, {passed}, verified("Example Corp")},
      {"development", "Identifier=x\r\nAuthority=Apple Development: Jane Doe (XYZ9876543)\r\n", {passed},
       verified("Jane Doe (development certificate)")},
      {"app store", "Identifier=x\nAuthority=Apple Mac OS Application Signing\n", {passed}, verified("Mac App Store")},
      {"system", "Identifier=x\nAuthority=Software Signing\n", {passed}, verified("Apple")},
      {"open parenthesis", "Identifier=x\nAuthority=Example Signer (beta\n", {passed}, verified("Example Signer (beta")},
      {"no authority", "Identifier=x\n", {passed}, verified("unknown signer")},
      {"verify can't start", developer_id, {std::nullopt}, kUnknown},
      {"obsolete envelope passes without resources", developer_id, {obsolete, passed}, verified("Example Corp")},
      {"obsolete envelope fails again", developer_id, {obsolete, ToolRun{1, "x: invalid signature\n"}},
       invalid("x: invalid signature")},
      {"obsolete envelope, second run can't start", developer_id, {obsolete, std::nullopt},
       invalid("Example.app: resource envelope is obsolete (version 1 signature)")},
      {"silent failure", developer_id, {ToolRun{1, ""}}, invalid("verification failed")},
      {"last line is the reason", developer_id,
       {ToolRun{3, "x: a sealed resource is missing or invalid\n  file missing: /x/y  \n"}},
       invalid("file missing: /x/y")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codesign_verdict(c.display, verify_runs(c.runs)), c.verdict) << c.name;
  }
  std::vector<bool> asked;
  codesign_verdict(developer_id, verify_runs({obsolete, passed}, &asked));
  // The first run checks the resources too. The obsolete envelope is what leads to a second run
  // that ignores them.
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

// A dpkg database of our own: packages listing files in a private folder.
class FixturePackages {
 public:
  FixturePackages() {
    fs::create_directories(dpkg() / "info");
    fs::create_directories(root() / "bin");
  }
  fs::path dpkg() const { return dir_.path() / "dpkg"; }
  fs::path root() const { return dir_.path() / "root"; }

  // A file, listed by `package` with `md5` (its true checksum when empty).
  fs::path add(const std::string& package, const std::string& name, const std::string& content,
               std::string md5 = {}) {
    const auto path = root() / "bin" / name;
    // The temporary stream closes at the end of this statement, so the content is written out
    // before md5sum reads the file.
    std::ofstream(path) << content;
    if (md5.empty()) md5 = testing::run_command("md5sum '" + path.string() + "' | cut -c1-32").value().substr(0, 32);
    list(package, path, md5);
    return path;
  }
  void list(const std::string& package, const fs::path& path, const std::string& md5) {
    // Appends the folders along with the file, and a package can be listed again to gain more
    // files.
    std::ofstream(dpkg() / "info" / (package + ".list"), std::ios::app) << "/\n" << path.parent_path().string()
                                                                        << "\n" << path.string() << "\n";
    // An empty checksum leaves the file owned by the package but with nothing to compare it with.
    if (!md5.empty()) {
      std::ofstream(dpkg() / "info" / (package + ".md5sums"), std::ios::app)
          << md5 << "  " << path.string().substr(1) << "\n";
    }
    // Another listing is seen at once, even within one clock tick.
    auto info = dpkg() / "info";
    // The time is moved on by hand because two listings in quick succession could otherwise leave
    // the folder with the same time.
    fs::last_write_time(info, fs::last_write_time(info) + 1s);
  }

 private:
  testing::TempDir dir_;
};

TEST(PackageVerifier, VerdictsFromTheRecordedChecksums) {
  FixturePackages packages;
  const auto good = packages.add("tools", "good", "hello\n");
  const auto changed = packages.add("tools", "changed", "hello\n", "0123456789abcdef0123456789abcdef");
  // The architecture after the colon belongs to the database's file names; the verdict names the
  // package without it.
  const auto arch = packages.add("libthing:amd64", "thing", "thing\n");
  const auto no_sum = packages.root() / "bin" / "nosum";
  std::ofstream(no_sum) << "x";
  packages.list("tools", no_sum, "");
  const auto loose = packages.root() / "bin" / "loose";
  std::ofstream(loose) << "x";
  // A folder listed with a checksum: it can't be read as a file, even by root.
  const auto folder = packages.root() / "bin" / "folder";
  fs::create_directories(folder);
  packages.list("tools", folder, "0123456789abcdef0123456789abcdef");

  PackageVerifier verify(packages.dpkg());
  EXPECT_EQ(verify(good.string()), verified("package tools"));
  EXPECT_EQ(verify(changed.string()), invalid("differs from the file package tools installed"));
  EXPECT_EQ(verify(arch.string()), verified("package libthing"));
  // A file that a package owns but has no checksum for is unknown, while a file that no package
  // lists is unsigned.
  EXPECT_EQ(verify(no_sum.string()), kUnknown);
  EXPECT_EQ(verify(loose.string()), kUnsigned);
  EXPECT_EQ(verify(folder.string()), kUnknown);

  // A package installed later is seen without a restart.
  packages.list("late", loose, testing::run_command("md5sum '" + loose.string() + "'").value().substr(0, 32));
  EXPECT_EQ(verify(loose.string()), verified("package late"));

  // Without a database nothing can be said about ownership, so the answer is unknown and not
  // unsigned.
  PackageVerifier no_database(packages.dpkg() / "missing");
  EXPECT_EQ(no_database(good.string()), kUnknown);
}

TEST(PackageVerifier, TheSystemsLsIsCoreutilsAsDpkgSays) {
  // Where /bin is a link to /usr/bin, this gives /usr/bin/ls although dpkg lists /bin/ls, and the
  // verifier has to bring the two together.
  const auto ls = fs::canonical("/bin/ls").string();
  PackageVerifier verify;
  EXPECT_EQ(verify(ls), verified("package coreutils"));
  EXPECT_EQ(testing::run_command("dpkg -S /bin/ls"), "coreutils: /bin/ls\n");
  // dpkg names every file of the package that differs; ls isn't one of them.
  auto differs = testing::run_command("dpkg --verify coreutils 2>&1; true");
  ASSERT_TRUE(differs);
  EXPECT_EQ(differs->find("/bin/ls\n"), std::string::npos) << *differs;

  testing::TempDir dir;
  fs::copy_file(ls, dir.path() / "ls");
  // The copy has the same bytes but no owner: a file is looked up by its path, not by its content.
  EXPECT_EQ(verify((dir.path() / "ls").string()), kUnsigned);
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  SignatureCheckTest() { tool_ = packages_.add("tools", "tool", "v1\n"); }

  // One run of the program: a fresh checker on the same history file.
  bool check(const fs::path& path, std::optional<fs::path> history = std::nullopt) {
    SignatureCheck check(history.value_or(history_), counting(), clock_);
    // True means that the verifier ran, false that the stored row was good enough. Either way the
    // verdict is published in the tables.
    return check.check(path.string(), tables_);
  }
  Verifier counting() {
    return [this](const std::string& path) {
      ++verifications_;
      // A new verifier for each call, so no package index is carried over from an earlier check.
      return PackageVerifier(packages_.dpkg())(path);
    };
  }
  // No value means that nothing was published for the path, which differs from a published unknown
  // verdict.
  std::optional<Signature> published(const fs::path& path) {
    auto results = tables_.results->lock();
    auto found = results->find(path.string());
    if (found == results->end()) return std::nullopt;
    return found->second;
  }
  // Reads the file with the sqlite3 tool, independently of the code under test. The fallback word
  // keeps a failed command apart from a table without rows, which gives an empty text.
  std::string rows() {
    return testing::run_command("sqlite3 '" + history_.string() + "' 'SELECT path, size, mtime, result FROM signatures'")
        .value_or("failed");
  }

  FixturePackages packages_;
  testing::TempDir dir_;
  fs::path history_ = dir_.path() / "history.sqlite3";
  fs::path tool_;
  testing::FakeClock clock_;
  SignatureTables tables_;
  int verifications_ = 0;
};

TEST_F(SignatureCheckTest, AnUnchangedFileIsCheckedOnceAcrossRestarts) {
  EXPECT_TRUE(check(tool_));
  EXPECT_EQ(published(tool_), verified("package tools"));
  // The 3 is the stored size: "v1" and its line break.
  EXPECT_NE(rows().find(tool_.string() + "|3|"), std::string::npos) << rows();
  EXPECT_NE(rows().find(R"({"status":"verified","signer":"package tools"})"), std::string::npos);

  // New tables stand for a restart, with the history file as the one thing that survives. The
  // verdict is published again from there without running the verifier.
  tables_ = {};
  EXPECT_FALSE(check(tool_));
  EXPECT_EQ(verifications_, 1);
  EXPECT_EQ(published(tool_), verified("package tools"));
}

TEST_F(SignatureCheckTest, ATouchedFileIsCheckedAgainAfterARestart) {
  EXPECT_TRUE(check(tool_));
  // The package still records the checksum of the old content, so the verdict turns invalid. The
  // size goes from 3 to 13 bytes, which shows the change even if both writes fall within one clock
  // tick.
  std::ofstream(tool_) << "v2 is longer\n";
  EXPECT_TRUE(check(tool_));
  EXPECT_EQ(verifications_, 2);
  EXPECT_EQ(published(tool_), invalid("differs from the file package tools installed"));
  const auto stored = rows();
  // One line means that the new verdict replaced the old row instead of being added beside it.
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), 1) << stored;
  EXPECT_NE(stored.find("|13|"), std::string::npos) << stored;
  EXPECT_NE(stored.find("differs from the file"), std::string::npos) << stored;
}

TEST_F(SignatureCheckTest, AnUnknownVerdictIsPublishedButNeverStored) {
  const auto folder = packages_.root() / "bin" / "folder";
  fs::create_directories(folder);
  packages_.list("tools", folder, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(check(folder));
  EXPECT_TRUE(check(packages_.root() / "bin" / "gone"));
  EXPECT_EQ(published(folder), kUnknown);
  EXPECT_EQ(published(packages_.root() / "bin" / "gone"), kUnknown);
  // Empty and not "failed", so the table exists and holds no rows.
  EXPECT_EQ(rows(), "");
}

TEST_F(SignatureCheckTest, ACachedRowThatDoesntReadIsReplaced) {
  EXPECT_TRUE(check(tool_));
  // The size and time in the row still match the file, so the unreadable verdict is the sole
  // reason for a second verification.
  ASSERT_TRUE(testing::run_command("sqlite3 '" + history_.string() + "' \"UPDATE signatures SET result = 'junk'\""));
  EXPECT_TRUE(check(tool_));
  EXPECT_EQ(verifications_, 2);
  EXPECT_NE(rows().find(R"({"status":"verified")"), std::string::npos);
}

TEST_F(SignatureCheckTest, WithoutAHistoryFileEveryPathIsChecked) {
  SignatureCheck no_cache(std::nullopt, counting(), clock_);
  EXPECT_TRUE(no_cache.check(tool_.string(), tables_));
  // Even the same object verifies again: without a history file it doesn't fall back on the table
  // it has just filled.
  EXPECT_TRUE(no_cache.check(tool_.string(), tables_));
  EXPECT_EQ(verifications_, 2);
  // The folders don't exist, so the database can't be opened there; checking goes on without it.
  SignatureCheck unopenable(dir_.path() / "no" / "such" / "folder" / "history.sqlite3", counting(), clock_);
  EXPECT_TRUE(unopenable.check(tool_.string(), tables_));
  EXPECT_EQ(published(tool_), verified("package tools"));
}

TEST_F(SignatureCheckTest, TheThreadAnswersEachRequestOnceAndEndsWithItsSenders) {
  auto [sender, receiver] = make_channel<std::string>();
  SignatureChecker handle{std::move(sender), tables_};
  std::thread thread([this, receiver = std::move(receiver)]() mutable {
    // The check is built on the thread that uses it and lives there until the receiving loop
    // returns.
    SignatureCheck check(history_, counting(), system_clock());
    check_code_signature(std::move(receiver), tables_, check, system_clock());
  });
  handle.request(tool_.string());
  // The second request is dropped, whether the first is still pending or already answered, as the
  // count of 1 at the end shows.
  handle.request(tool_.string());
  // Polls for up to five seconds of real time, since this thread runs on the system clock.
  for (int i = 0; i < 500 && !published(tool_); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(published(tool_), verified("package tools"));
  EXPECT_TRUE(tables_.pending->lock()->empty());
  // A path with a published result isn't queued again, so nothing becomes pending.
  handle.request(tool_.string());
  EXPECT_TRUE(tables_.pending->lock()->empty());
  // This was the last sender. Letting go of it ends the thread's loop, and without that the join
  // would wait forever.
  handle.queue.reset();
  thread.join();
  EXPECT_EQ(verifications_, 1);
}

// The owner index is let go a minute after the last fresh check, once, and
// read again for the next one.
TEST_F(SignatureCheckTest, TheThreadRestsAMinuteAfterCheckingAfresh) {
  auto [sender, receiver] = make_channel<std::string>();
  SignatureChecker handle{std::move(sender), tables_};
  // Shared between the check and the resting callback, so that forget() reaches the very index the
  // check has used.
  auto packages = std::make_shared<PackageVerifier>(packages_.dpkg());
  std::atomic<int> rests = 0;
  std::thread thread([&, receiver = std::move(receiver)]() mutable {
    SignatureCheck check(history_, [packages](const std::string& path) { return (*packages)(path); }, clock_);
    check_code_signature(std::move(receiver), tables_, check, clock_, [&] {
      packages->forget();
      ++rests;
    });
  });
  // Waits until the thread is blocked on the fake clock, so that the next step of time finds it
  // there and isn't lost.
  const auto settle = [&] { ASSERT_TRUE(clock_.wait_until_idle()); };
  const auto answered = [&](const fs::path& path) {
    for (int i = 0; i < 500 && !published(path); ++i) std::this_thread::sleep_for(10ms);
    settle();
  };
  handle.request(tool_.string());
  answered(tool_);
  clock_.advance(25ms);
  settle();
  EXPECT_EQ(published(tool_), verified("package tools"));
  // With the 25 ms before it this comes to 59.025 s, still short of a minute. The next second
  // passes the mark and brings the one rest.
  clock_.advance(59s);
  settle();
  EXPECT_EQ(rests, 0);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(rests, 1);
  // Two idle days add no further rest, because nothing was checked in between.
  clock_.advance(48h);
  settle();
  EXPECT_EQ(rests, 1);

  // Added after the index was let go, so a correct verdict shows that it was read again.
  const auto later = packages_.add("tools", "later", "v2\n");
  handle.request(later.string());
  answered(later);
  EXPECT_EQ(published(later), verified("package tools"));
  // The queue is closed first and the clock moved after it, so a thread still waiting on the fake
  // clock comes back, finds no senders and ends.
  handle.queue.reset();
  clock_.advance(25ms);
  thread.join();
}

}  // namespace
}  // namespace vantrel::collectors
