// A process table whose processes the test sets.
#pragma once

#include <vector>

#include "platform/process_table.hpp"

namespace vantrel::testing {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  void refresh() override { ++refreshes; }
  const std::vector<platform::ProcessEntry>& processes() const override { return entries; }

  std::vector<platform::ProcessEntry> entries;
  int refreshes = 0;
};

}  // namespace vantrel::testing
