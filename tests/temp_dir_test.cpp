// The tests' scratch folders.
#include <gtest/gtest.h>

#include <system_error>

#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

TEST(TempDir, AFolderThatCantBeMadeFailsWithItsReason) {
  // A folder where nothing can be made, even by root, as on a full disk.
  ScopedEnv tmp("TMPDIR", "/proc");
  try {
    TempDir dir;
    FAIL() << "made " << dir.path();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("can't make /proc/vantrel-test-"), std::string::npos) << e.what();
  }
}

TEST(TempDir, MadePrivateAndRemovedWithItsFiles) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    EXPECT_EQ(file_mode(kept), 0700u);
    std::filesystem::create_directories(kept / "a" / "b");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace vantrel::testing
