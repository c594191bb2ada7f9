// The sixteen container-registry records: their order, the settings each
// trigger asks for, the tag check of the tag-moved kinds, and their schemas
// under a general validator accepting the defaults.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/nodes/containers/containers.hpp"
#include "support/ajv.hpp"

namespace vantrel::nodes {
namespace {

// The result points into specs, so the caller has to keep that list alive. An unknown id throws,
// which fails the test with the id in the message instead of returning a reference to nothing.
const NodeSpec& kind(const NodeSpecs& specs, std::string_view id) {
  for (const auto& spec : specs) {
    if (spec.type_id == id) return spec;
  }
  throw std::runtime_error("no kind " + std::string(id));
}

TEST(RegistryRecords, SixteenKindsInOrderWithTheirChecksAndSettings) {
  const NodeSpecs specs = registry_node_specs();
  std::vector<std::string> ids;
  for (const auto& spec : specs) {
    ids.push_back(spec.type_id);
    EXPECT_EQ(spec.category, "containers") << spec.type_id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "dockerhub.provider", "dockerhub.account", "dockerhub.trigger.new_image",
                     "dockerhub.trigger.tag_moved", "ghcr.provider", "ghcr.account", "ghcr.trigger.new_image",
                     "ghcr.trigger.tag_moved", "gar.trigger.new_image", "gar.trigger.tag_moved",
                     "acr.trigger.new_image", "acr.trigger.tag_moved", "ecr.trigger.new_image",
                     "ecr.trigger.tag_moved", "oci.trigger.new_image", "oci.trigger.tag_moved"}));

  const Json hub_every = kind(specs, "dockerhub.trigger.new_image").config_schema["properties"]["every"];
  // The choices are strings holding minutes, not numbers, so the defaults compared below are
  // strings as well.
  EXPECT_EQ(hub_every["enum"], (Json{"5", "10", "15", "30", "60"}));
  EXPECT_EQ(hub_every["enumLabels"], (Json{"5 minutes", "10 minutes", "15 minutes", "30 minutes", "1 hour"}));
  EXPECT_EQ(kind(specs, "dockerhub.trigger.new_image").default_config,
            (Json{{"repository", ""}, {"tags", ""}, {"every", "10"}}));
  const Json ghcr_every = kind(specs, "ghcr.trigger.tag_moved").config_schema["properties"]["every"];
  EXPECT_EQ(ghcr_every["enumLabels"][0], "1 minute");
  EXPECT_EQ(kind(specs, "ecr.trigger.tag_moved").default_config["every"], "5");

  const Json acr = kind(specs, "acr.trigger.tag_moved").config_schema;
  EXPECT_EQ(acr["order"], (Json{"subscription", "registry", "repository", "tag", "every"}));
  EXPECT_EQ(acr["required"], (Json{"every"}));
  // The registry list can only be offered once a subscription is chosen, which is what "after"
  // states; the order above puts the subscription first for the same reason.
  EXPECT_EQ(acr["properties"]["registry"]["x-choices"],
            (Json{{"source", "acr"}, {"what", "registries"}, {"after", {"subscription"}}}));

  for (std::string_view id : {"oci.trigger.new_image", "oci.trigger.tag_moved"}) {
    const NodeSpec& oci = kind(specs, id);
    EXPECT_TRUE(oci.inputs.empty());
    EXPECT_FALSE(oci.provider);
    EXPECT_TRUE(oci.scopes.empty());
    const Json credential = oci.config_schema["properties"]["credential"];
    EXPECT_EQ(credential["format"], "webCredential");
    EXPECT_FALSE(credential.contains("needed"));
  }
  EXPECT_EQ(kind(specs, "ghcr.trigger.new_image").scopes, (std::vector<std::string>{"ghcr:read"}));
  EXPECT_EQ(kind(specs, "gar.trigger.new_image").output_fields.size(), 21u);
  EXPECT_EQ(kind(specs, "dockerhub.trigger.tag_moved").poll_cost->free_per_day, 259'200u);

  Json cases = Json::array();
  // Providers and accounts are left out, which takes four of the sixteen kinds away and leaves the
  // twelve verdicts expected below. The count is checked first, because a loop over too few
  // verdicts would pass unnoticed.
  for (const auto& spec : specs) {
    if (spec.kind != NodeKind::trigger) continue;
    cases.push_back({{"schema", spec.config_schema}, {"settings", spec.default_config}});
    // The interval is the default "every" in milliseconds: "10" minutes gives 600,000 for Docker
    // Hub and "5" gives 300,000 for the others.
    EXPECT_EQ(spec.poll_interval(spec.default_config), spec.type_id.starts_with("dockerhub") ? 600'000u : 300'000u);
  }
  const auto verdicts = testing::ajv_verdicts(cases);
  ASSERT_EQ(verdicts.size(), 12u);
  for (bool accepted : verdicts) EXPECT_TRUE(accepted);
}

TEST(RegistryRecords, ATagMovedStepNeedsATagAfterItsRegistrysOwnProblems) {
  const NodeSpecs specs = registry_node_specs();
  const Json repository{{"package", "acme/api"}};
  // The null value stands for settings with no tag key at all. Blank text and a number count as no
  // tag too, but only for the tag-moved kind; the new-image kind accepts all four.
  for (const Json& tag : {Json(""), Json("   "), Json(7), Json()}) {
    Json settings = repository;
    if (!tag.is_null()) settings["tag"] = tag;
    EXPECT_EQ(kind(specs, "ghcr.trigger.tag_moved").validate(settings), (std::vector<std::string>{kTagIsEmpty}))
        << tag.dump();
    EXPECT_TRUE(kind(specs, "ghcr.trigger.new_image").validate(settings).empty()) << tag.dump();
  }
  // With a tag given, only the registry's own two problems are left. Without one the tag's problem
  // is added after them, so the list follows the order in which the settings are filled in.
  EXPECT_EQ(kind(specs, "ecr.trigger.tag_moved").validate(Json{{"tag", "prod"}}),
            (std::vector<std::string>{"Choose a region", "Choose a repository"}));
  EXPECT_EQ(kind(specs, "ecr.trigger.tag_moved").validate(Json::object()),
            (std::vector<std::string>{"Choose a region", "Choose a repository", kTagIsEmpty}));
}

}  // namespace
}  // namespace vantrel::nodes
