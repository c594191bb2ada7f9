// Small pure helpers that node code of many services shares: shortening
// texts, writing times, encoding address parts, accepting pasted links,
// merging fields into an output, and wording settings and file problems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/run_context.hpp"

namespace vantrel::nodes {

// The first `limit` characters and "…" when the text is longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);
// The text trimmed of white space, then shortened as truncate_with_ellipsis does.
std::string clip_text(std::string_view text, std::size_t limit);
// Up to and including the first full stop followed by a space, clipped to 160.
std::string first_sentence(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.mmmZ, always UTC.
std::string iso_time_from_ms(std::int64_t ms);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// An OData string literal for a $filter: the text in single quotes, each of
// its own quotes doubled.
std::string odata_string(std::string_view text);

// An absolute address as the URL parser reads it.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written (IDNA hosts in their ASCII form); empty when none
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  bool has_user = false;
  bool has_password = false;
  std::string path;                  // "/" at least
  std::optional<std::string> query;  // without "?"; absent when there is none
  std::string text;  // written back, normalized
};
std::optional<ParsedUrl> parse_url(std::string_view text);
// An HTTP token (RFC 9110): a method or a header name. Empty is not one.
bool is_http_token(std::string_view text);

// A pasted link, accepted only as https on exactly one of `hosts` (one to
// three, lower case) with no port, user or password; answered normalized.
std::optional<std::string> parse_service_link(std::string_view text, const std::vector<std::string_view>& hosts);

// "scheme://host[:port]" of an http or https address.
std::optional<std::string> origin_of_url(const ParsedUrl& url);

// The input with the members of `fields` put in, when both are objects.
StepOutput merge_fields(const Json& input, Json fields);

// "{label} is empty" for each listed setting that is missing, not text or blank.
std::vector<std::string> empty_setting_problems(const Json& settings,
                                                const std::vector<std::pair<std::string, std::string>>& pairs);

std::string couldnt_create_message(const std::filesystem::path& path, std::error_code error);
std::string couldnt_save_message(const std::filesystem::path& path, std::error_code error);

// A header or query name that carries a credential: hidden where it is shown,
// and not sent on to another site.
bool is_secret_header_name(std::string_view name);

// An image digest as people read it: the first 12 characters after "sha256:".
std::string short_digest(std::string_view digest);

}  // namespace vantrel::nodes
