// Golden files: a test compares what it wrote with a file kept beside it,
// and rewrites the file instead when VANTREL_REWRITE_GOLDEN=1.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::testing {

// Adds a test failure when the file differs from `text` (or is missing);
// with VANTREL_REWRITE_GOLDEN=1 writes `text` there and answers true so the
// caller can skip the test.
bool rewrite_or_expect_golden(const std::filesystem::path& golden, const std::string& text);

}  // namespace vantrel::testing
