/*
 * Checks how a request's words and the user's accounts decide what the planner may use. Tests fill
 * a PlannerSources, pass it with a request to planner_context_from, and look at the services,
 * cloud providers and follow-up flag that come back, or hand the context to planner_offers_kind
 * with a made-up kind. The last test covers one of the inputs: planner_mcp_tools turns server
 * summaries into a numbered tool list, which goes back in through the sources.
 */
#include "pipelines/planner/plan_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/mcp/manager.hpp"

namespace vantrel::planner {
namespace {

using PlanServices = std::set<std::string, std::less<>>;

// Sets only the category and provider; flags such as sends_out are set by the test on the returned
// copy, so a check can vary one property at a time.
nodes::NodeSpec context_kind(std::string id, std::string category, std::optional<std::string> provider = std::nullopt) {
  auto spec = nodes::build_node_spec(std::move(id), "Kind", NodeKind::action);
  spec.category = std::move(category);
  spec.provider = std::move(provider);
  return spec;
}

TEST(PlannerContext, ServicesFromWordsAndAccounts) {
  struct Case {
    const char* name;
    const char* request;
    std::vector<std::string> providers;
    bool own_client;
    PlanServices services;
    bool follow_up;
  };
  const PlanServices base{"local", "logic", "ai", "websites"};
  // Takes its set by value, so the base services are merged into a copy and base stays the same
  // for the next case.
  const auto with = [&](PlanServices more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  // Neighbouring cases differ in one point. ENG-42 brings jira and linear, while eng-42 gets
  // google and telegram, the same pair as a request that names nothing. That pair is a fallback:
  // "remind me" with a slack account gets slack alone. An own Google client takes mail away from
  // "email me the news".
  const std::vector<Case> cases = {
      {"no words, no accounts", "remind me to stretch", {}, false, with({"google", "telegram"}), false},
      {"an issue key in capitals", "when issue ENG-42 moves, tell me", {}, false, with({"jira", "linear"}), true},
      {"the key in lower case", "when issue eng-42 moves, tell me", {}, false, with({"google", "telegram"}), false},
      {"status words", "tell me the asana task status", {}, false, with({"asana"}), true},
      {"phone inside a word", "ping my smartphone", {}, false, with({"telegram"}), false},
      {"the gmail rule", "outlook and gmail", {}, false, with({"google", "microsoft", "mail"}), false},
      {"gmail only as a whole word", "outlook and notgmail", {}, false, with({"google", "microsoft"}), false},
      {"an account's provider", "remind me", {"slack"}, false, with({"slack"}), false},
      {"mail without an own client", "email me the news", {}, false, with({"google", "telegram", "mail"}), false},
      {"mail with an own client", "email me the news", {}, true, with({"google", "telegram"}), false},
      {"a calendar without an own client", "my calendar today", {}, false, with({"google", "telegram"}), false},
  };
  for (const auto& c : cases) {
    PlannerSources sources;
    sources.account_providers = c.providers;
    sources.own_google_client = c.own_client;
    const PlannerContext context = planner_context_from(c.request, sources);
    EXPECT_EQ(context.services, c.services) << c.name;
    EXPECT_EQ(context.follow_up_wanted, c.follow_up) << c.name;
  }
}

TEST(PlannerContext, CloudProvidersAndSends) {
  PlannerSources none;
  // The word "docker" alone doesn't stand for the registry; dockerhub needs "docker hub", as the
  // next check shows.
  EXPECT_EQ(planner_context_from("watch docker and ghcr images", none).cloud_providers, (PlanServices{"ghcr"}));
  EXPECT_EQ(planner_context_from("watch docker hub and ghcr images", none).cloud_providers,
            (PlanServices{"dockerhub", "ghcr"}));
  PlannerSources aws;
  // Slack is an account provider too, but must not turn up among the cloud providers.
  aws.account_providers = {"aws", "slack"};
  const auto crashes = planner_context_from("tell me when production crashes", aws);
  EXPECT_EQ(crashes.cloud_providers, (PlanServices{"aws"}));
  EXPECT_TRUE(crashes.services.contains("monitoring"));

  const auto aws_kind = context_kind("aws.trigger.alarm", "monitoring", "aws");
  const auto registry_kind = context_kind("oci.trigger.image", "containers");
  EXPECT_TRUE(planner_offers_kind(crashes, aws_kind));
  EXPECT_FALSE(planner_offers_kind(crashes, registry_kind));

  auto cloud = context_kind("ai.cloud", "ai");
  // A kind that sends data out needs both a usable cloud AI and a request that asks for it. Each
  // of the two refusals below lacks one of them.
  cloud.sends_out = true;
  PlannerSources keyless;
  EXPECT_FALSE(planner_offers_kind(planner_context_from("summarize with gpt", keyless), cloud));
  PlannerSources keyed;
  keyed.cloud_ai_usable = true;
  EXPECT_TRUE(planner_offers_kind(planner_context_from("summarize with gpt", keyed), cloud));
  EXPECT_FALSE(planner_offers_kind(planner_context_from("summarize it", keyed), cloud));

  auto own = context_kind("gmail.action.x", "google");
  own.needs_own_client = true;
  EXPECT_FALSE(planner_offers_kind(planner_context_from("gmail", none), own));
  PlannerSources client;
  client.own_google_client = true;
  EXPECT_TRUE(planner_offers_kind(planner_context_from("gmail", client), own));

  // "email me" brings in the mail service only while there is no own Google client, so the empty
  // sources are needed here.
  const auto mail = context_kind("imap.trigger", "mail", "mail");
  EXPECT_TRUE(planner_offers_kind(planner_context_from("email me", none), mail));
  // The account makes asana a service in both checks, so the word "overdue" alone decides whether
  // this kind is offered.
  const auto follow = context_kind("asana.trigger.quiet", "asana");
  PlannerSources asana;
  asana.account_providers = {"asana"};
  EXPECT_FALSE(planner_offers_kind(planner_context_from("remind me", asana), follow));
  EXPECT_TRUE(planner_offers_kind(planner_context_from("remind me when overdue", asana), follow));
}

// Three servers with 30 tools each, the middle one with trusted unset, leave 60 candidates for 40
// places: all 30 of srv0, then the first 10 of srv2. Offer ids count from 1 across servers, so
// index 39 is mcp:40.
TEST(PlannerContext, TrustedToolsUpToForty) {
  std::vector<mcp_client::McpServerSummary> servers(3);
  for (std::size_t s = 0; s < servers.size(); ++s) {
    servers[s].server.config.id = "srv" + std::to_string(s);
    servers[s].server.config.name = "Server " + std::to_string(s);
    servers[s].trusted = s != 1;
    for (int t = 0; t < 30; ++t) {
      mcp_client::ToolInfo tool;
      tool.name = "tool" + std::to_string(t);
      servers[s].server.tools.push_back(tool);
    }
  }
  const auto tools = planner_mcp_tools(servers);
  ASSERT_EQ(tools.size(), 40u);
  EXPECT_EQ(tools[0].offer_id, "mcp:1");
  EXPECT_EQ(tools[29].server_id, "srv0");
  EXPECT_EQ(tools[30].server_id, "srv2");
  EXPECT_EQ(tools[39].offer_id, "mcp:40");
  PlannerSources sources;
  sources.tools = tools;
  // The request names nothing, so the mcp service can come only from the tools.
  EXPECT_TRUE(planner_context_from("x", sources).services.contains("mcp"));
}

}  // namespace
}  // namespace vantrel::planner
