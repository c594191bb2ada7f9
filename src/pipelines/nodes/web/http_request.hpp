// The HTTP request step: any web address or API called from a pipeline
// through the host's web fetch, with {{field}} placeholders filled from the
// input, a web credential the fetcher adds only for its own site, and the
// ask-first gate before anything that sends a change.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/run_context.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/kinds/web_types.hpp"

namespace vantrel::nodes {

inline constexpr char kHttpAddressRequired[] = "Address is required";
inline constexpr char kHttpAddressScheme[] = "Address must start with https:// (or http://)";
inline constexpr char kHttpBodyNotJson[] = "Body text isn't valid JSON";
inline constexpr char kHttpBadMethod[] = "{} isn't a method Vantrel sends.";
inline constexpr char kHttpNotAWebAddress[] = "\"{}\" isn't a web address.";
inline constexpr char kHttpNoNamesInAddress[] = "Leave names and passwords out of the address; use a web credential.";
inline constexpr char kHttpHeaderLineBreak[] = "The {} header has a line break in it.";
inline constexpr char kHttpQueryLineBreak[] = "The {} query value has a line break in it.";
inline constexpr char kHttpFormLineBreak[] = "The {} form value has a line break in it.";
inline constexpr char kHttpBodyJsonError[] = "The body isn't valid JSON after filling in values ({}).";
inline constexpr char kHttpSiteAnswered[] = "The site answered {}";
inline constexpr char kHttpSendQuestion[] = "Send {} to {}?";
inline constexpr char kHiddenValue[] = "•••";

inline constexpr std::uint64_t kHttpMaxBytes = 10'485'760;
inline constexpr std::uint64_t kHttpTimeoutMs = 30'000;
inline constexpr std::size_t kHttpBodyTextChars = 65'536;
inline constexpr std::size_t kHttpPreviewBodyChars = 4'000;
inline constexpr std::size_t kHttpErrorTextChars = 300;
inline constexpr std::size_t kHttpQuotedAddressChars = 200;

NodeSpec web_request_spec();
Json sending_methods();

std::vector<std::string> http_request_validate(const Json& settings);

// Trimmed lines split at the first `separator`; empty, "#" and separator-less
// lines skipped, as are pairs without a name.
std::vector<std::pair<std::string, std::string>> parse_setting_lines(std::string_view text, char separator);
// Placeholders filled as JSON: texts escaped without their quotes, other values as JSON.
std::string fill_json_placeholders(std::string_view text, const Json& input);
std::optional<WebBody> body_for_method(std::optional<WebBody> body, std::string_view method);
StepError json_body_error(std::string_view description);

// The request the step sends. Lines are split before their placeholders are
// filled, so a field can never add a line of its own.
std::expected<WebRequest, StepError> build_http_request(const Json& settings, const Json& input);
// The address with the values of secret query names as "•••".
std::string mask_secret_query(std::string_view address);
// What would be sent, as asking and practice show it.
Json http_request_preview(const WebRequest& request);

std::string media_type_of(const WebResponse& answer);
Json http_response_output(const WebResponse& answer);

std::expected<StepOutput, StepError> http_request_run(RunContext& context, const Json& settings, const Json& input);

}  // namespace vantrel::nodes
