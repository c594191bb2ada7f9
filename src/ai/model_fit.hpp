// What a local model needs and how it would run on this computer: the
// built-in catalogue of recommended models, the fit of a model by its size,
// the largest model that runs well, and the facts a model's own metadata
// gives (size, cache per token, experts, licence).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "collectors/hardware.hpp"

namespace vantrel::ai {

struct CatalogModel {
  std::string_view tag;
  std::string_view label;
  double params_b = 0;
  std::optional<double> active_params_b;
  std::uint64_t download_bytes = 0;
  std::uint64_t kv_bytes_per_token = 0;
  std::string_view license;
};

// Smallest first.
std::span<const CatalogModel> model_catalog();

// The estimates assume this many tokens of context.
inline constexpr std::uint64_t kFitContextTokens = 8192;

enum class FitClass { good = 0, tight = 1, slow = 2, too_big = 3 };

struct FitInput {
  std::uint64_t size_bytes = 0;
  std::uint64_t kv_bytes_per_token = 0;
  // The part of the weights used for each token, 0 to 1.
  double active_share = 1.0;
};

struct FitEstimate {
  FitClass fit = FitClass::good;
  std::uint64_t need_bytes = 0;
  std::string reason;
  std::string runs_on;  // "gpu", "split" or "cpu"
  bool operator==(const FitEstimate&) const = default;
};

FitEstimate estimate_model_fit(const collectors::Hardware& hardware, const FitInput& input);
FitInput catalog_fit_input(const CatalogModel& model);
// The largest catalogue model that runs well, else the largest that runs
// tight, else the smallest.
const CatalogModel& largest_fitting_model(const collectors::Hardware& hardware);
std::string largest_model_advice_text(const collectors::Hardware& hardware, const CatalogModel& model);
// The member "estimate": {"fit","needBytes","reason","runsOn"}.
void write_fit_estimate(const FitEstimate& estimate, OrderedJson& object);

// What a model's GGUF metadata ("model_info" of the show answer) says.
struct ModelFacts {
  std::optional<std::uint64_t> parameter_count;
  std::optional<std::uint64_t> kv_bytes_per_token;
  std::optional<double> active_ratio;
  std::optional<std::string> license;
  bool operator==(const ModelFacts&) const = default;
};
// Never fails: a missing or mistyped key leaves its member out.
ModelFacts model_info_facts(const Json* model_info);

// The translation target languages a model family handles well; `known`
// false (and every language) for a family not in the table.
struct FamilyLanguages {
  bool known = false;
  std::vector<std::string_view> codes;
};
FamilyLanguages languages_for_family(std::string_view family);

// The planner's words for a model's size in billions of parameters.
std::string_view planner_fit_word(std::optional<double> params_b);
// A size text such as "7.6B" or "500M" in billions; none when it doesn't read.
std::optional<double> params_b_from_size_text(std::string_view text);
// The tag of a bigger model this computer runs well, or none.
std::optional<std::string> planner_suggestion(std::optional<double> params_b, const CatalogModel& fitting);

}  // namespace vantrel::ai
