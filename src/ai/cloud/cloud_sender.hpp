// The cloud service of pipeline steps: the model a step's setting names, the
// preview of exactly what would leave the computer with the request it stands
// for, and the send of an approved request while the run thread waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "ai/cloud/cloud_request.hpp"
#include "ai/cloud/cloud_usage.hpp"
#include "pipelines/kinds/host.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr char kBadModelSetting[] = "That model setting isn't valid; pick a model again.";
inline constexpr char kUnknownCloudProvider[] = "Unknown cloud provider; pick a model again.";
inline constexpr char kModelNoLongerOffered[] = "That model is no longer offered; pick another.";
inline constexpr char kConnectProviderFirst[] = "Connect {} first: Ask → Settings → Cloud models.";
inline constexpr char kCloudShuttingDown[] = "Vantrel is shutting down";
// How often a waiting send looks at its run's cancel mark.
inline constexpr std::chrono::milliseconds kCloudCancelCheckEvery{200};

struct ResolvedCloudModel {
  AuthLabel auth_label;
  std::optional<std::string> google_project;
  const CloudModel* model = nullptr;
  bool keep_identifiers = false;
};

struct BuiltCloudPreview {
  CloudPreview preview;
  CloudRequest request;
};

// `identifiers` absent: the user keeps them and the text goes unchanged.
BuiltCloudPreview build_cloud_preview(const ResolvedCloudModel& resolved,
                                      const std::optional<LocalIdentifiers>& identifiers, std::string_view system,
                                      std::string_view text, bool refiltered, std::vector<std::string> warnings,
                                      std::uint64_t now_ms);

// Whether a send should stop now (its run was cancelled).
using CloudSendStop = std::function<bool()>;

class CloudSender {
 public:
  CloudSender(std::shared_ptr<Ai> ai, std::function<void(std::string_view, std::string_view)> notifier)
      : ai_(std::move(ai)), notifier_(std::move(notifier)) {}

  std::expected<ResolvedCloudModel, std::string> resolve_cloud_model(std::string_view setting) const;
  // Blocks the calling run thread until the answer is there; `stop` is read
  // every 200 ms and stops the send when it turns true.
  CloudSendResult send_and_wait(const CloudRequest& request, const CloudSendStop& stop = {}) const;
  void notify_cloud_send(std::string_view title, std::string_view body) const;

 private:
  std::shared_ptr<Ai> ai_;
  std::function<void(std::string_view, std::string_view)> notifier_;
};

// The host's cloud-models service over the sender; `stop_for_run` says
// whether a run has been cancelled.
CloudModelsService cloud_models_service(std::shared_ptr<CloudSender> sender,
                                        std::function<bool(std::string_view run_id)> stop_for_run);

}  // namespace vantrel::ai
