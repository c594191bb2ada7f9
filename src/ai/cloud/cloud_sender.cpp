/*
 * Resolves a step's model setting, builds the filtered preview along with the request it
 * describes, and sends that request on a detached worker while the caller polls for the answer.
 * cloud_models_service ties this into callbacks: resolve returns a maker, the maker turns text
 * into a prepared send, and send takes that value back. The request travels between the last two
 * behind an untyped pointer, so send must be given a value that this service's own maker made.
 */
#include "ai/cloud/cloud_sender.hpp"

#include <fmt/format.h>

#include "ai/ai_state.hpp"
#include "ai/cloud/prepared_requests.hpp"
#include "ai/cloud/privacy_filter.hpp"
#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/thread.hpp"

namespace vantrel::ai {
namespace {

constexpr char kSendThreadName[] = "cloud-send";

// What the host hands back with an approved preview: only this service reads it.
struct PipelineSend {
  CloudRequest request;
  // Passed to stop_for_run during the send, so cancelling one run stops that run's request.
  std::string run_id;
};

}  // namespace

BuiltCloudPreview build_cloud_preview(const ResolvedCloudModel& resolved,
                                      const std::optional<LocalIdentifiers>& identifiers, std::string_view system,
                                      std::string_view text, bool refiltered, std::vector<std::string> warnings,
                                      std::uint64_t now_ms) {
  std::vector<std::string> redactions;
  // Request and preview are both built from this one string, so the text shown for approval is the
  // text sent. Without identifiers it is a plain copy and redactions stays empty.
  std::string filtered = identifiers ? privacy_filter_text(*identifiers, text, redactions) : std::string(text);
  CloudRequestOptions options{request_auth_kind(resolved.auth_label.kind), resolved.auth_label.text, std::nullopt,
                              resolved.google_project, now_ms};
  BuiltCloudPreview built;
  // resolved.model must not be null here; resolve_cloud_model returns a result only with it set.
  built.request = build_cloud_request("pl-cloud-" + std::to_string(now_ms), *resolved.model, system,
                                      {{"user", filtered}}, std::move(redactions), std::move(options));
  const CloudRequest& request = built.request;
  CloudPreview& preview = built.preview;
  preview.provider_label = request.provider_label;
  preview.company = request.company;
  preview.model_label = request.model_label;
  preview.auth_label = request.auth_label;
  preview.system = std::string(system);
  // Moved only now, after the request has taken its own copy.
  preview.text = std::move(filtered);
  preview.redactions = request.redactions;
  preview.data_note = request.data_note;
  preview.estimated_input_tokens = request.estimated_input_tokens;
  if (!request.plan_billed) preview.estimated_input_cost_usd = request.estimated_input_cost_usd;
  preview.url = request.url;
  preview.refiltered = refiltered;
  preview.warnings = std::move(warnings);
  return built;
}

// An empty setting takes the model chosen for the provider in the settings, or for Anthropic when
// none is set. Otherwise the first colon splits it, so in "p:a:b" the provider is "p" and the
// model "a:b".
std::expected<ResolvedCloudModel, std::string> CloudSender::resolve_cloud_model(std::string_view setting) const {
  const AiSettings settings = ai_settings(*ai_);
  const CloudModel* model = nullptr;
  if (setting.empty()) {
    model = &chosen_cloud_model(settings, settings.cloud_provider.value_or(CloudProvider::anthropic));
  } else {
    const std::size_t colon = setting.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kBadModelSetting));
    const auto provider = parse_cloud_provider(setting.substr(0, colon));
    if (!provider) return std::unexpected(std::string(kUnknownCloudProvider));
    model = find_cloud_model(*provider, setting.substr(colon + 1));
    if (!model) return std::unexpected(std::string(kModelNoLongerOffered));
  }
  auto label = cloud_auth_label(model->provider);
  if (!label) return std::unexpected(label.error());
  // Two failures are kept apart: an error while reading the label is passed on, while having no
  // label asks the user to connect the provider.
  if (!*label) {
    return std::unexpected(fmt::format(fmt::runtime(kConnectProviderFirst), provider_label(model->provider)));
  }
  return ResolvedCloudModel{std::move(**label), settings.google_project, model, settings.cloud_keep_identifiers};
}

// The worker is detached and may still be running when this returns, so it gets its own copy of
// the request and shares ownership of the state and the cancel flag.
CloudSendResult CloudSender::send_and_wait(const CloudRequest& request, const CloudSendStop& stop) const {
  auto [reply, answer] = make_channel<CloudSendResult>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto started = spawn_named(kSendThreadName, [ai = ai_, request, reply = std::move(reply), cancel]() mutable {
    pipeline_cloud_send_task(std::move(ai), std::move(request), std::move(reply), cancel);
  });
  if (!started) return std::unexpected(std::string(kCloudShuttingDown));
  started->detach();
  for (;;) {
    auto got = answer.receive_for(*ai_->clock, kCloudCancelCheckEvery);
    if (got.status == ChannelReceiver<CloudSendResult>::Status::message) return std::move(*got.message);
    // The worker's end of the channel went away without an answer, so waiting longer would never
    // end.
    if (got.status == ChannelReceiver<CloudSendResult>::Status::closed) {
      return std::unexpected(std::string(kCloudShuttingDown));
    }
    // Reached after a wait that brought nothing. Setting the flag doesn't end the loop: the worker
    // still has to answer or drop its end. Once the flag is set, stop isn't asked again.
    if (stop && !cancel->load() && stop()) cancel->store(true);
  }
}

void CloudSender::notify_cloud_send(std::string_view title, std::string_view body) const {
  // Calling an empty std::function would throw.
  if (!notifier_) return;
  notifier_(title, body);
}

CloudModelsService cloud_models_service(std::shared_ptr<CloudSender> sender,
                                        std::function<bool(std::string_view run_id)> stop_for_run) {
  CloudModelsService service;
  service.resolve = [sender](const CloudSendRequest& asked) -> std::expected<CloudPreviewMaker, std::string> {
    auto resolved = sender->resolve_cloud_model(asked.model);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::optional<LocalIdentifiers> identifiers;
    if (!resolved->keep_identifiers) identifiers = local_identifiers();
    // The maker may be called after asked is gone, so it owns copies of what it needs.
    return [resolved = std::move(*resolved), identifiers = std::move(identifiers), system = asked.system,
            warnings = asked.warnings, run_id = asked.run_id](std::string_view text) {
      BuiltCloudPreview built =
          build_cloud_preview(resolved, identifiers, system, text, false, warnings, wall_ms());
      return PreparedCloudSend{std::move(built.preview),
                               std::make_shared<const PipelineSend>(PipelineSend{std::move(built.request), run_id})};
    };
  };
  service.send = [sender, stop_for_run](const PreparedCloudSend& prepared) -> std::expected<Json, std::string> {
    // The cast can't check the type; it holds because the maker above stored a PipelineSend.
    const auto* send = static_cast<const PipelineSend*>(prepared.request.get());
    if (!send) return std::unexpected(std::string(kCloudShuttingDown));
    auto answer = sender->send_and_wait(send->request, [&] { return stop_for_run && stop_for_run(send->run_id); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    return Json(std::move(*answer));
  };
  service.notify = [sender](std::string_view title, std::string_view body) { sender->notify_cloud_send(title, body); };
  return service;
}

}  // namespace vantrel::ai
