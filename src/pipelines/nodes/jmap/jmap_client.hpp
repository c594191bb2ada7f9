// The small synchronous JMAP client (RFC 8620 core, RFC 8621 mail) the
// Fastmail steps and triggers share. Every request goes through the host for
// the step's account, which signs it; the client sets no header itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kJmapCore[] = "urn:ietf:params:jmap:core";
inline constexpr char kJmapMail[] = "urn:ietf:params:jmap:mail";
inline constexpr char kJmapSubmission[] = "urn:ietf:params:jmap:submission";

inline constexpr char kJmapUnexpected[] = "Fastmail answered something Vantrel didn't ask for.";
inline constexpr char kJmapNoMail[] =
    "This Fastmail sign-in can't read mail. Allow Vantrel to read your mail and try again (with a pasted API token: "
    "make a new one with Email ticked).";
inline constexpr char kJmapEmailGone[] = "The email isn't in this Fastmail account any more (it was deleted).";

// A record's message is read whole up to 40 MiB; a forward or the
// attachments step holds at most 25 MiB.
inline constexpr std::size_t kJmapRecordBlobLimit = 41'943'040;
inline constexpr std::size_t kJmapFetchBlobLimit = 26'214'400;

struct JmapRequester {
  PipelineHost& host;
  std::string account;
};

struct JmapSession {
  std::string api_url;
  std::string download_url;
  std::string upload_url;
  std::string account_id;
  std::string username;
};

struct JmapQueryResult {
  std::vector<std::string> ids;
  std::string query_state;
};

using JmapAnswer = std::expected<Json, HttpError>;

std::expected<JmapSession, HttpError> fastmail_session(const JmapRequester& requester);
std::expected<std::vector<Json>, HttpError> jmap_call(const JmapRequester& requester, std::string_view api_url,
                                                      const std::vector<std::string_view>& capabilities,
                                                      Json method_calls);
JmapAnswer jmap_method_response(const std::vector<Json>& responses, std::string_view method, std::string_view call_id);
HttpError jmap_method_error(const Json& error);

// One request holding one call, and that call's answer.
JmapAnswer jmap_single_call(const JmapRequester& requester, const JmapSession& session,
                            const std::vector<std::string_view>& capabilities, std::string_view method, Json arguments,
                            std::string_view call_id);

std::expected<std::vector<Json>, HttpError> jmap_email_get(const JmapRequester& requester, const JmapSession& session,
                                                           const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& properties);
std::expected<JmapQueryResult, HttpError> jmap_email_query(const JmapRequester& requester,
                                                          const JmapSession& session, const Json& filter,
                                                          std::size_t limit);
// Stops reading at `limit` bytes: a longer blob fails with too_large set.
std::expected<std::string, HttpError> jmap_download_blob(const JmapRequester& requester, const JmapSession& session,
                                                         std::string_view blob_id, std::size_t limit);
std::expected<std::string, HttpError> jmap_upload_blob(const JmapRequester& requester, const JmapSession& session,
                                                       std::string data);

std::expected<std::string, StepError> fastmail_email_from_input(const JmapRequester& requester, const Json& input);

}  // namespace vantrel::nodes
