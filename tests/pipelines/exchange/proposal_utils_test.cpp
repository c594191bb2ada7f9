#include "pipelines/exchange/proposal_utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/accounts/catalogue.hpp"

namespace vantrel {
namespace {

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("problem " + std::to_string(i));
  return out;
}

TEST(ProposalUtils, CapProblemList) {
  auto capped = cap_problem_list(numbered(41));
  ASSERT_EQ(capped.size(), 41u);
  EXPECT_EQ(capped[39], "problem 39");
  EXPECT_EQ(capped[40], "\u2026and 1 more.");
  EXPECT_EQ(cap_problem_list(std::vector<std::string>(50, "same")), std::vector<std::string>{"same"});
  auto sixty = cap_problem_list(numbered(60));
  EXPECT_EQ(sixty.back(), "\u2026and 20 more.");
  EXPECT_EQ(cap_problem_list(numbered(40)), numbered(40));
}

TEST(ProposalUtils, OneLineText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  const std::string seventy(70, 'a');
  for (const auto& c : std::vector<Case>{
           {seventy, 64, std::string(63, 'a') + "\u2026"},
           {"two\nlines\tand\x7f", 64, "two lines and "},
           {"", 64, ""},
           {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
           {"abc\u0085", 4, "abc "},
       }) {
    EXPECT_EQ(one_line_text(c.text, c.limit), c.out) << c.text;
  }
}

TEST(ProposalUtils, ProposableSteps) {
  auto kind = [](std::string type_id, NodeKind node_kind, bool hidden) {
    auto spec = nodes::build_node_spec(std::move(type_id), "x", node_kind);
    spec.hidden = hidden;
    return spec;
  };
  EXPECT_TRUE(is_proposable_step(kind("mcp.tool", NodeKind::action, true)));
  EXPECT_TRUE(is_proposable_step(kind("custom.script", NodeKind::action, true)));
  EXPECT_FALSE(is_proposable_step(kind("x.trigger", NodeKind::trigger, true)));
  EXPECT_TRUE(is_proposable_step(kind("logic.if", NodeKind::logic, false)));
  EXPECT_TRUE(is_proposable_step(kind("logic.approval", NodeKind::approval, false)));
  EXPECT_FALSE(is_proposable_step(kind("google.account", NodeKind::account, false)));
  EXPECT_FALSE(is_proposable_step(kind("core.note", NodeKind::note, false)));
}

TEST(ProposalUtils, SlotSummaries) {
  auto slot = [](Need need, std::uint64_t steps) { return Slot{"s", std::move(need), {}, steps}; };
  const std::vector<Slot> slots = {
      slot({Need::Account{"google"}}, 1),
      slot({Need::Account{"openai"}}, 3),
      slot({Need::Account{"nosuch"}}, 2),
      slot({Need::WebCredential{"https://example.com"}}, 1),
      slot({Need::McpServer{"Files", {}}}, 2),
      slot({Need::EmailList{"Team"}}, 1),
      slot({Need::Setting{"channel", "Channel", "", "", false}}, 1),
  };
  const auto lines = slot_summaries(slots);
  ASSERT_EQ(lines.size(), slots.size());
  EXPECT_EQ(lines[0], "A " + find_provider("google")->name + " account, used by 1 step");
  if (auto openai = find_provider("openai"); openai && openai->name.starts_with("O")) {
    EXPECT_EQ(lines[1], "An " + openai->name + " account, used by 3 steps");
  }
  EXPECT_EQ(lines[2], "A nosuch account, used by 2 steps");
  EXPECT_EQ(lines[3], "A web credential for https://example.com, used by 1 step");
  EXPECT_EQ(lines[4], "The MCP server \u201cFiles\u201d, used by 2 steps");
  EXPECT_EQ(lines[5], "An email list, used by 1 step");
  EXPECT_EQ(lines[6], "Channel, used by 1 step");
}

TEST(ProposalUtils, ProposedIdMapAndRequireProvider) {
  std::vector<Node> draft(3);
  draft[0].id = "d0";
  draft[1].id = "d1";
  draft[2].id = "d2";
  const std::vector<Json> proposed = {{{"id", "mail"}}, {{"id", 7}}, {{"id", "late"}}};
  EXPECT_EQ(proposed_id_map(proposed, draft, 2), (std::map<std::string, std::string>{{"d0", "mail"}, {"d1", ""}}));

  const ProviderLookup lookup = [](std::string_view id) { return find_provider(id); };
  EXPECT_TRUE(require_provider(lookup, "google"));
  EXPECT_EQ(require_provider(lookup, "nosuch").error(), "Unknown provider nosuch.");
  EXPECT_EQ(require_provider(ProviderLookup(), "google").error(), "Unknown provider google.");
}

}  // namespace
}  // namespace vantrel
