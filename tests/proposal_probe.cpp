// Reads an AI app's proposal on standard input, judges it with the intake
// over the program's own catalogue and prints the result as JSON: for tests
// that hand the intake a file from outside. Never shipped.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/exchange/proposal_intake.hpp"

int main() {
  using namespace vantrel;
  // One byte past the limit is enough to tell the intake it is too big.
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxProposalBytes * 2) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    if (got == 0) break;
    text.append(buffer, got);
  }
  auto proposal = parse_json(text);
  if (!proposal) {
    std::fprintf(stderr, "proposal_probe: %s\n", proposal.error().c_str());
    return 2;
  }
  PermissionContext context;
  context.cloud_provider = "anthropic";
  std::puts(write_json_pretty(proposal_check_json(intake_proposed_pipeline(*proposal, context))).c_str());
  return 0;
}
