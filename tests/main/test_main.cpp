// The tests' main: gtest's own, and at the end the failed checks again, so a
// log cut to its last lines still says what failed and where.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class FailureRecap : public testing::EmptyTestEventListener {
 public:
  // The test's name comes from here: asking gtest for it while it reports a
  // result would wait on gtest's own lock.
  void OnTestStart(const testing::TestInfo& test) override {
    test_ = std::string(test.test_suite_name()) + "." + test.name() + " ";
  }
  void OnTestEnd(const testing::TestInfo&) override { test_.clear(); }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || lines_.size() >= kMostLines) return;
    std::string line = test_;
    line += (result.file_name() ? result.file_name() : "?");
    line += ":" + std::to_string(result.line_number()) + ": ";
    std::string summary = result.summary();
    if (summary.size() > kMostChars) summary = summary.substr(0, kMostChars) + " …";
    for (char& c : summary) {
      if (c == '\n') c = ' ';
    }
    lines_.push_back(line + summary);
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (lines_.empty()) return;
    std::printf("\nFailed checks, again:\n");
    for (const auto& line : lines_) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kMostLines = 20;
  static constexpr std::size_t kMostChars = 400;
  std::string test_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the program does: pool and run threads may still be ending when the
  // tests return, and OpenSSL's own clean-up at exit would free their
  // per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureRecap);
  return RUN_ALL_TESTS();
}
