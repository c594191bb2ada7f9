// The cloud AI providers' fixed texts and the built-in table of priced
// models. Pure data and two look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ai/ai_settings.hpp"

namespace vantrel::ai {

inline constexpr CloudProvider kCloudProviders[] = {CloudProvider::anthropic, CloudProvider::openai,
                                                    CloudProvider::gemini, CloudProvider::openrouter};

std::string_view provider_label(CloudProvider provider);
std::string_view provider_company(CloudProvider provider);
std::string_view provider_data_note(CloudProvider provider);
std::string_view api_key_item(CloudProvider provider);
std::string_view default_model_id(CloudProvider provider);

struct PriceChange {
  std::uint64_t from_ms = 0;
  double input_per_m = 0;
  double output_per_m = 0;
};

struct CloudModel {
  CloudProvider provider;
  std::string_view id;
  std::string_view label;
  double input_per_m = 0;
  double output_per_m = 0;
  std::optional<PriceChange> price_change;
  bool server_fallback = false;
};

struct ModelPrices {
  double input_per_m = 0;
  double output_per_m = 0;
  bool operator==(const ModelPrices&) const = default;
};

// Every row, in table order.
std::span<const CloudModel> cloud_models();
// The row with exactly this id (byte for byte) under this provider.
const CloudModel* find_cloud_model(CloudProvider provider, std::string_view id);
// The model the settings name for `provider` when the table has it, else the
// provider's default.
const CloudModel& chosen_cloud_model(const AiSettings& settings, CloudProvider provider);
// The changed prices from the change's time on; 0 gives the row's own.
ModelPrices current_prices(const CloudModel& model, std::uint64_t now_ms);

}  // namespace vantrel::ai
