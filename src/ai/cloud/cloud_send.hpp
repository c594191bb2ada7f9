// One cloud send: the prepared request with its credential goes out, the
// streamed answer's text reaches the caller piece by piece, and the send ends
// with its usage or a classified error (with the usage gathered until then).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cloud/cloud_request.hpp"
#include "ai/cloud/cloud_stream.hpp"
#include "ai/ollama_client.hpp"
#include "net/http_client.hpp"

namespace vantrel::ai {

// A provider that sends nothing for this long has gone quiet for good.
inline constexpr std::chrono::milliseconds kCloudIdleLimit = std::chrono::seconds(300);
// Far above any real event or error page; a peer that sends a longer one is stopped there.
inline constexpr std::size_t kCloudLineMaxBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kCloudErrorBodyMaxBytes = 1024 * 1024;
inline constexpr char kCloudAnswerUnfinished[] = "the answer stopped before it finished";
inline constexpr char kCloudLineTooLong[] =
    "the answer held an event longer than 16 MiB, far more than any real answer, so Vantrel stopped reading it";
// What a credential is shown as wherever a text would otherwise hold it.
inline constexpr char kCredentialMask[] = "••••••••";

// A model's answer is outside input: every send is bounded beside the idle limit.
struct CloudStreamLimits {
  std::size_t answer_bytes = 1024 * 1024;
  std::size_t stream_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds time = std::chrono::minutes(30);
};
inline constexpr char kCloudAnswerTooLong[] = "{} sent more than 1 MiB of answer, so Vantrel stopped reading.";
inline constexpr char kCloudStreamTooLong[] = "{} sent more than 32 MiB, so Vantrel stopped reading.";
inline constexpr char kCloudAnswerTooSlow[] = "{} didn't finish its answer within 30 minutes.";

// The five kinds of OllamaError first, in its order; `limit` is a whole
// sentence of ours, shown as it stands.
enum class CloudErrorKind { unreachable, busy, model_not_found, stopped, other, refused, auth, rate_limited, limit };

struct CloudError {
  CloudErrorKind kind = CloudErrorKind::other;
  std::string text;
  bool operator==(const CloudError&) const = default;
};

CloudError cloud_error_from(const OllamaError& error);
std::string fmt_cloud_error(const CloudError& error);
// The "errorKind" the page receives.
std::string_view cloud_error_kind_name(CloudErrorKind kind);
CloudError classify_error_response(std::uint16_t status, std::string_view body);

struct CloudSendOutcome {
  std::optional<CloudError> error;  // none: the answer was complete
  SendUsage usage;
};

// Blocks until the answer ends, fails, or `cancel` turns true (noticed within
// a tenth of a second, whether or not bytes arrive).
CloudSendOutcome stream_cloud_answer(const HttpClient& http, const CloudRequest& request,
                                     const HttpHeaders& credential, const std::atomic<bool>* cancel,
                                     const CloudTextCallback& on_text,
                                     std::chrono::milliseconds idle_limit = kCloudIdleLimit,
                                     const CloudStreamLimits& limits = {});

// `text` with every credential value of `credential` (and a bearer token on
// its own) shown as the mask.
std::string mask_credentials(std::string text, const HttpHeaders& credential);

}  // namespace vantrel::ai
