/*
 * Fixes the rules that judge which catalog model suits a computer, down to the sentences shown to
 * the user, together with the small readers around them. Hardware values built by hand go through
 * estimate_model_fit and largest_fitting_model, and the tests compare the class, the bytes needed
 * and the place where the model runs. Other tests read model metadata, the languages of a model
 * family and size texts, whose number in billions of parameters decides whether a bigger planner
 * model is suggested. The inputs are plain values, so the tests need no server, clock or files.
 */
#include "ai/model_fit.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::ai {
namespace {

constexpr std::uint64_t kFitGiB = 1ull << 30;

collectors::Hardware unified_hw(std::uint64_t gib) {
  collectors::Hardware hw;
  hw.memory_bytes = gib * kFitGiB;
  hw.unified_memory = true;
  // The GPU has no memory size of its own because it shares memory_bytes with the rest of the
  // computer.
  hw.gpus.push_back({"Apple M2", collectors::GpuVendor::apple, collectors::GpuKind::unified, std::nullopt, 10, true});
  return hw;
}

collectors::Hardware cpu_only_hw(std::uint64_t gib) {
  collectors::Hardware hw;
  hw.memory_bytes = gib * kFitGiB;
  return hw;
}

// Starts from the computer without a GPU, so the two differ just by the card. An empty vram stands
// for a card whose memory size isn't known.
collectors::Hardware discrete_hw(std::uint64_t gib, std::optional<std::uint64_t> vram) {
  collectors::Hardware hw = cpu_only_hw(gib);
  hw.gpus.push_back({"NVIDIA GeForce RTX 4060", collectors::GpuVendor::nvidia, collectors::GpuKind::discrete, vram,
                     std::nullopt, true});
  return hw;
}

// Returns a reference to the row in the catalog. A tag that isn't there throws, so a misspelled or
// removed model fails the test and isn't mistaken for another row.
const CatalogModel& catalog_row(std::string_view tag) {
  for (const auto& c : model_catalog()) {
    if (c.tag == tag) return c;
  }
  throw std::runtime_error("no such row");
}

FitEstimate catalog_fit(const collectors::Hardware& hw, std::string_view tag) {
  return estimate_model_fit(hw, catalog_fit_input(catalog_row(tag)));
}

TEST(ModelFit, SixteenGibOfUnifiedMemoryPicksTheEightBillionModel) {
  const auto hw = unified_hw(16);
  // The sentences count in units of 1024: 6,805,895,008 bytes divided by 2^30 is about 6.34, shown
  // as 6.3 GB.
  EXPECT_EQ(catalog_fit(hw, "qwen3:8b"),
            (FitEstimate{FitClass::good, 6'805'895'008, "Runs on the GPU and takes about 6.3 GB of 16.0 GB.", "gpu"}));
  const auto fourteen = catalog_fit(hw, "qwen3:14b");
  EXPECT_EQ(fourteen.fit, FitClass::tight);
  EXPECT_EQ(fourteen.reason,
            "Runs on the GPU, but takes about 10.3 GB of 16.0 GB, leaving little room for your other apps.");
  EXPECT_EQ(catalog_fit(hw, "qwen3:30b").fit, FitClass::too_big);
  EXPECT_EQ(catalog_fit(hw, "qwen3:32b").fit, FitClass::too_big);
  EXPECT_EQ(catalog_fit(hw, "qwen3:32b").reason, "Needs about 21.2 GB, and this computer has 16.0 GB.");
  // The 14b model would still load, but it is merely tight, so the choice falls on the largest one
  // that is good.
  EXPECT_EQ(largest_fitting_model(hw).tag, "qwen3:8b");
  EXPECT_EQ(largest_model_advice_text(hw, largest_fitting_model(hw)),
            "The largest model that runs well with 16.0 GB of unified memory.");
}

TEST(ModelFit, TheChoiceFollowsTheHardware) {
  struct Case {
    const char* name;
    collectors::Hardware hw;
    std::string_view chosen;
    std::string_view runs_on;
  };
  // On 8 GiB of unified memory 2 GiB are set aside and 6 GiB remain. qwen3:8b needs about 6.3 GB
  // and so is too big, which leaves qwen3:4b. A discrete card with 8 GiB of its own does hold the
  // same 8b model.
  const Case cases[] = {
      {"8 GiB unified: the 2 GiB floor leaves 6 GiB", unified_hw(8), "qwen3:4b", "gpu"},
      {"32 GiB unified", unified_hw(32), "qwen3:14b", "gpu"},
      {"64 GiB unified", unified_hw(64), "qwen3:32b", "gpu"},
      {"16 GiB without a GPU", cpu_only_hw(16), "qwen3:4b", "cpu"},
      {"32 GiB with an 8 GiB discrete GPU", discrete_hw(32, 8 * kFitGiB), "qwen3:8b", "gpu"},
      {"2 GiB without a GPU", cpu_only_hw(2), "qwen3:0.6b", "cpu"},
  };
  for (const auto& c : cases) {
    const auto& chosen = largest_fitting_model(c.hw);
    EXPECT_EQ(chosen.tag, c.chosen) << c.name;
    EXPECT_EQ(estimate_model_fit(c.hw, catalog_fit_input(chosen)).runs_on, c.runs_on) << c.name;
  }
  EXPECT_EQ(catalog_fit(unified_hw(8), "qwen3:8b").fit, FitClass::too_big);
  EXPECT_EQ(catalog_fit(unified_hw(32), "qwen3:30b").fit, FitClass::tight);
  EXPECT_EQ(catalog_fit(unified_hw(32), "qwen3:32b").fit, FitClass::tight);
  for (auto tag : {"qwen3:8b", "qwen3:14b"}) {
    EXPECT_EQ(catalog_fit(cpu_only_hw(16), tag).fit, FitClass::slow) << tag;
    // rfind with position 0 can match just at the start, so a result of 0 means that the reason
    // begins with this text.
    EXPECT_EQ(catalog_fit(cpu_only_hw(16), tag).reason.rfind("Runs on the CPU (there's no GPU Ollama can use)", 0), 0u);
  }
  // This model needs more than the card's 8 GB, but the computer's 32 GB can take the rest, so it
  // runs split between the two and is slow.
  const auto split = catalog_fit(discrete_hw(32, 8 * kFitGiB), "qwen3:14b");
  EXPECT_EQ(split.fit, FitClass::slow);
  EXPECT_EQ(split.runs_on, "split");
  EXPECT_EQ(catalog_fit(discrete_hw(32, 8 * kFitGiB), "qwen3:8b").reason, "Fits in the GPU's 8.0 GB (needs about 6.3 GB).");
}

TEST(ModelFit, NothingFitsOnTwoGibibytes) {
  const auto hw = cpu_only_hw(2);
  for (const auto& c : model_catalog()) EXPECT_EQ(catalog_fit(hw, c.tag).fit, FitClass::too_big) << c.tag;
  // largest_fitting_model returns a row even when no model fits, here qwen3:0.6b, so its callers
  // can't read the result as a promise. The advice text is what tells the two situations apart.
  EXPECT_EQ(largest_model_advice_text(hw, largest_fitting_model(hw)),
            "Nothing runs comfortably with 2.0 GB of memory and no GPU Ollama can use; this is the best that still "
            "works.");
}

TEST(ModelFit, ADiscreteGpuWithoutAMemorySizeCountsAsNone) {
  // A card of unknown size counts as having 0.0 GB. No model can then run wholly on the GPU, so
  // each is either split or too big.
  const auto hw = discrete_hw(32, std::nullopt);
  for (const auto& c : model_catalog()) {
    const auto fit = catalog_fit(hw, c.tag);
    EXPECT_TRUE(fit.runs_on == "split" || fit.fit == FitClass::too_big) << c.tag;
  }
  EXPECT_EQ(largest_model_advice_text(hw, catalog_row("qwen3:0.6b")),
            "Nothing runs comfortably with NVIDIA GeForce RTX 4060 with 0.0 GB; this is the best that still works.");
}

TEST(ModelFit, TheEstimateIsWrittenInItsOrder) {
  // OrderedJson keeps members in the order they were added, so comparing the text also fixes that
  // order. The numbers show a reserve at work: 1.6 GB are needed and 2.0 GB are there, yet the
  // class is tooBig.
  OrderedJson object = OrderedJson::object();
  write_fit_estimate(catalog_fit(cpu_only_hw(2), "qwen3:0.6b"), object);
  EXPECT_EQ(write_json(object),
            R"({"estimate":{"fit":"tooBig","needBytes":1741419552,"reason":"Needs about 1.6 GB, and this computer has 2.0 GB.","runsOn":"cpu"}})");
}

TEST(ModelInfoFacts, ReadTheMetadataOrLeaveMembersOut) {
  struct Case {
    const char* name;
    Json info;
    ModelFacts facts;
  };
  // The first case has no key length, so a head takes 4096 / 32 = 128 values. With 8 key-value
  // heads, keys and values, 32 layers and a factor of 2 this gives 8 * 128 * 2 * 32 * 2 = 131,072.
  // The second has no head_count_kv, so its 4 heads count in full, and its block count skips -1
  // and "x" to reach 26. Using 2 of 8 experts gives 0.25, while 8 of 8 leaves the member empty. A
  // license keeps its outer spaces unless it is blank.
  const Case cases[] = {
      {"grouped-query attention from the embedding length",
       Json::parse(R"({"general.architecture":"llama","llama.block_count":32,"llama.attention.head_count":32,
                       "llama.attention.head_count_kv":8,"llama.embedding_length":4096,
                       "general.parameter_count":8030261248,"general.license":"llama3.2"})"),
       {8'030'261'248, 131'072, std::nullopt, "llama3.2"}},
      {"per-layer arrays count by their first whole number",
       Json::parse(R"({"general.architecture":"gemma3","gemma3.block_count":[-1,"x",26],
                       "gemma3.attention.head_count":[4,4],"gemma3.attention.key_length":256,
                       "gemma3.attention.value_length":128})"),
       {std::nullopt, 2 * 4 * 26 * (256 + 128), std::nullopt, std::nullopt}},
      {"experts: 2 of 8 used per token",
       Json::parse(R"({"general.architecture":"qwen3moe","qwen3moe.expert_used_count":2,"qwen3moe.expert_count":8,
                       "general.license":" MIT "})"),
       {std::nullopt, std::nullopt, 0.25, " MIT "}},
      {"no architecture: no cache size and no experts",
       Json::parse(R"({"llama.block_count":32,"llama.attention.head_count":8,"llama.embedding_length":512,
                       "llama.expert_used_count":2,"llama.expert_count":8,
                       "general.parameter_count":620000000,"general.license":"apache-2.0"})"),
       {620'000'000, std::nullopt, std::nullopt, "apache-2.0"}},
      {"mistyped and blank members",
       Json::parse(R"({"general.architecture":7,"general.parameter_count":-5,"general.license":"  "})"),
       {}},
      {"all experts used", Json::parse(R"({"general.architecture":"m","m.expert_used_count":8,"m.expert_count":8})"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_info_facts(&c.info), c.facts) << c.name;
  // A null pointer is allowed and gives the same empty facts as metadata without usable members.
  EXPECT_EQ(model_info_facts(nullptr), ModelFacts{});
}

TEST(FamilyLanguages, TheFamilyDecidesTheLanguages) {
  struct Case {
    const char* family;
    bool known;
    std::size_t count;
    std::string_view first;
  };
  // Upper and lower case don't matter, and llama3.2 gets the llama list, but llama2 does not. A
  // family that isn't known gets the long list of 78 codes with known set to false, so a caller
  // has to look at that flag and not at the length.
  const Case cases[] = {
      {"Qwen3", true, 78, "en"},   {"gemma3", true, 78, "en"},    {"qwen2.5", true, 14, "zh-Hans"},
      {"llama", true, 8, "en"},    {"llama3.2", true, 8, "en"},   {"mistral", true, 14, "en"},
      {"llama2", false, 78, "en"}, {"phi3", false, 78, "en"},     {"", false, 78, "en"},
  };
  for (const auto& c : cases) {
    auto got = languages_for_family(c.family);
    EXPECT_EQ(got.known, c.known) << c.family;
    ASSERT_EQ(got.codes.size(), c.count) << c.family;
    EXPECT_EQ(got.codes.front(), c.first) << c.family;
  }
  EXPECT_EQ(languages_for_family("llama3").codes.back(), "th");
}

TEST(PlannerFit, SizesReadAndClassify) {
  // Sizes are in billions, so 500M reads as 0.5. Outer spaces and a small letter are accepted; a
  // missing number, a leading letter or a word after the unit gives no size.
  const std::pair<const char*, std::optional<double>> sizes[] = {
      {"7.6B", 7.6}, {"500M", 0.5}, {"3B", 3.0}, {" 620m ", 0.62}, {"7B params", std::nullopt}, {"B", std::nullopt},
      {"x1B", std::nullopt},
  };
  for (const auto& [text, want] : sizes) {
    auto got = params_b_from_size_text(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      // 0.62 has no exact binary form, so a tiny difference is allowed.
      EXPECT_NEAR(*got, *want, 1e-9) << text;
    }
  }
  // The limits belong to the upper class: 3.0 is already small and 7.0 already good, while 2.9 and
  // 6.99 stay one class lower.
  const std::pair<std::optional<double>, std::string_view> words[] = {
      {2.9, "tooSmall"}, {3.0, "small"}, {6.99, "small"}, {7.0, "good"}, {std::nullopt, "unknown"}};
  for (const auto& [size, word] : words) EXPECT_EQ(planner_fit_word(size), word);
}

TEST(PlannerFit, ABiggerModelIsSuggestedOnlyWhenItHelps) {
  struct Case {
    std::optional<double> params_b;
    std::string_view fitting;
    std::optional<std::string> suggestion;
  };
  // The classes are compared, not the sizes. From 0.5 to qwen3:1.7b both are too small, so nothing
  // is suggested, while from 2.0 to qwen3:4b the step from too small to small is enough.
  const Case cases[] = {
      {8.0, "qwen3:32b", std::nullopt},            // good already
      {std::nullopt, "qwen3:4b", "qwen3:4b"},      // unknown: always the fitting one
      {4.0, "qwen3:8b", "qwen3:8b"},               // small, and a good one runs
      {0.5, "qwen3:1.7b", std::nullopt},           // the same class
      {5.0, "qwen3:4b", std::nullopt},             // the same class, and smaller
      {2.0, "qwen3:4b", "qwen3:4b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planner_suggestion(c.params_b, catalog_row(c.fitting)), c.suggestion) << c.fitting;
  }
}

}  // namespace
}  // namespace vantrel::ai
