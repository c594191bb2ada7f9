// Each test starts with the Log Analytics workspace caches empty: the
// program's tables are process-wide and would otherwise carry workspaces
// from test to test.
#pragma once

namespace vantrel::testing {

void fresh_workspace_caches();

}  // namespace vantrel::testing
