#include "pipelines/web/origins.hpp"

#include <libpsl.h>

#include "base/net_address.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel {

bool is_public_suffix(std::string_view host) {
  // The system's list when it is installed, else the library's own copy.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  const std::string name(host);
  // Without a list every name counts as a suffix: no credential goes anywhere new.
  return !list || psl_is_public_suffix(list, name.c_str()) != 0;
}

bool is_same_https_origin(std::string_view reference, std::string_view url) {
  const auto ref = nodes::parse_url(reference);
  const auto target = nodes::parse_url(url);
  if (!ref || !target || ref->scheme != "https" || target->scheme != "https") return false;
  if (ref->port != target->port || target->host.empty() || net::parse_ip(target->host)) return false;
  const std::string& ref_host = ref->host;      // parse_url lower-cases hosts
  const std::string& host = target->host;
  if (ref_host == host) return true;
  if (host.find('.') == std::string::npos || is_public_suffix(host)) return false;
  return ref_host.size() > host.size() + 1 && ref_host.ends_with(host) &&
         ref_host[ref_host.size() - host.size() - 1] == '.';
}

}  // namespace vantrel
