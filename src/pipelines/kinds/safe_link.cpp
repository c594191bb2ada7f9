#include "pipelines/kinds/safe_link.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"

namespace vantrel {
namespace {

bool telegram_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// tg://resolve?domain=NAME and nothing more. NAME is checked as written, and
// since it may only hold letters, digits and "_", decoding could not change it.
bool telegram_resolve_link(const Url& url) {
  if (url.hostname() != "resolve" || url.port() || !url.pathname().empty() || url.fragment()) return false;
  const std::string query = url.query().value_or("");
  constexpr std::string_view kDomain = "domain=";
  if (!query.starts_with(kDomain)) return false;
  return telegram_name(std::string_view(query).substr(kDomain.size()));
}

}  // namespace

std::optional<std::string> parse_safe_link(std::string_view text) {
  const std::u32string scalars = utf8_scalars(text);
  if (scalars.size() > kSafeLinkMaxChars) return std::nullopt;
  for (char32_t c : scalars) {
    if (c <= 31 || (c >= 127 && c <= 159) || is_unicode_space(c)) return std::nullopt;
  }
  auto url = Url::parse(text);
  if (!url || !url->username().empty() || !url->password().empty()) return std::nullopt;
  if (url->scheme() == "https" && url->has_host() && !url->hostname().empty()) return std::string(text);
  if (url->scheme() == "tg" && telegram_resolve_link(*url)) return std::string(text);
  return std::nullopt;
}

}  // namespace vantrel
