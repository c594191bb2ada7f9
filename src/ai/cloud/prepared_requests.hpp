// Cloud requests the page has previewed and may still send: kept in the AI
// state by id until they are sent or dropped, and written for the preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_settings.hpp"
#include "ai/cloud/cloud_credentials.hpp"
#include "ai/cloud/cloud_request.hpp"
#include "base/json.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr std::size_t kPreparedRequestsHeld = 8;
inline constexpr char kRequestExpired[] = "that request expired; ask again";

// What both prepare commands answer.
struct CloudPrepareAnswer {
  std::optional<CloudRequest> request;  // none: the provider isn't connected
  CloudProvider provider = CloudProvider::anthropic;
  std::string provider_label;
  bool has_key = false;
  bool preview_skipped = false;
};

// The request's kind of credential from the label's.
CloudAuthKind request_auth_kind(AuthLabelKind kind);
// "apiKey", "chatGpt" or "google".
std::string_view cloud_auth_kind_name(CloudAuthKind kind);

// The answer for a provider with neither key nor sign-in; nothing is kept.
CloudPrepareAnswer not_connected_answer(CloudProvider provider, bool preview_skipped);
// Keeps a copy (a full map is emptied first; the same id is replaced) and
// answers for it. Under a poisoned lock nothing is kept.
CloudPrepareAnswer remember_cloud_request(Ai& ai, const CloudRequest& request, bool preview_skipped);
// Takes the request out, so it is sent at most once.
std::optional<CloudRequest> take_prepared_request(Ai& ai, std::string_view id);
void discard_prepared_request(Ai& ai, std::string_view id);

OrderedJson cloud_request_preview_json(const CloudRequest& request);
RawJson write_cloud_prepare_json(const CloudPrepareAnswer& answer);

}  // namespace vantrel::ai
