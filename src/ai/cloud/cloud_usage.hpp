// Running totals of the cloud sends per provider, kept in memory while the
// program runs, and the task that performs one pipeline step's cloud send.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_settings.hpp"
#include "ai/cloud/cloud_request.hpp"
#include "ai/cloud/cloud_stream.hpp"
#include "base/channel.hpp"
#include "net/http_client.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr char kCloudNotAvailableYet[] = "This part of Vantrel isn't available yet.";

struct ProviderUsage {
  std::string last_model;
  std::string label;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t calls = 0;
  CloudProvider provider = CloudProvider::anthropic;
  bool operator==(const ProviderUsage&) const = default;
};

// The credential header of a request, or the sentence the user reads.
using CloudAuthHeaders = std::function<std::expected<HttpHeaders, std::string>(const CloudRequest&)>;

// Filled once, by the part of the program that reads credentials; empty until then.
class CloudAuthSlot {
 public:
  // False when it was filled already; the first filling stays.
  bool fill(CloudAuthHeaders headers);
  const CloudAuthHeaders* get() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex lock_;
  std::unique_ptr<CloudAuthHeaders> held_;
  std::atomic<const CloudAuthHeaders*> filled_{nullptr};
};

struct CountedUsage {
  std::optional<double> reported_cost;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // What the totals grew by: 0 on a plan, else the reported or price-based cost.
  double cost_usd = 0;
};

// Adds one send to the provider's totals; answers what it counted.
CountedUsage record_cloud_usage(Ai& ai, const CloudRequest& request, const SendUsage& usage);
// A copy of the totals, in provider order.
std::vector<ProviderUsage> cloud_usage_list(Ai& ai);

// The answer text, or the failure sentence.
using CloudSendResult = std::expected<std::string, std::string>;

// Appends a piece of the answer under the text's lock.
struct SharedAnswer {
  std::mutex lock;
  std::string text;
};
void append_cloud_delta(SharedAnswer& answer, std::string piece);

// Sends `request` for a pipeline step and delivers exactly one result; a
// receiver that is gone drops it.
// receiver that is gone drops it. `cancel`, when given, stops the answer.
void pipeline_cloud_send_task(std::shared_ptr<Ai> ai, CloudRequest request, ChannelSender<CloudSendResult> reply,
                              std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

}  // namespace vantrel::ai
