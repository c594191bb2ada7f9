// Each test starts with Cloud Logging's read budget empty: the program's
// table is process-wide and would otherwise carry reads from test to test.
#pragma once

namespace vantrel::testing {

void fresh_logging_budget();

}  // namespace vantrel::testing
