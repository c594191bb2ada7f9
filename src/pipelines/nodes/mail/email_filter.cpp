/*
 * Decides whether an email record may start a mail trigger's run. The settings become an
 * EmailFilter, and a record must then pass the sender, subject and unread tests in turn, the first
 * failure ending it. sender_passes lower-cases both sender lists and has sender_in_list try them
 * piece by piece; a match in the ignore list outweighs one in the accept list. Missing or non-text
 * members read as empty text.
 */
#include "pipelines/nodes/mail/email_filter.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

std::string filter_text(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// fromAddress at exactly `domain` or at one of its subdomains.
bool at_domain(std::string_view address, std::string_view domain) {
  if (address.size() <= domain.size() || !address.ends_with(domain)) return false;
  const char before = address[address.size() - domain.size() - 1];
  return before == '@' || before == '.';
}

bool piece_matches(std::string_view piece, std::string_view from, std::string_view address) {
  if (piece.find_first_of("*?") != std::string_view::npos) return wildcard_match(piece, address);
  if (piece.starts_with('@')) return at_domain(address, piece.substr(1));
  if (piece.find('@') != std::string_view::npos) return piece == address;
  if (piece.find('.') != std::string_view::npos && piece.find(' ') == std::string_view::npos) {
    return at_domain(address, piece);
  }
  return from.find(piece) != std::string_view::npos;
}

}  // namespace

EmailFilter email_filter_from_settings(const Json& settings) {
  return EmailFilter{
      .from = filter_text(settings, "from"),
      .ignore = filter_text(settings, "ignore"),
      .subject = unicode_lower(trim_unicode_space(filter_text(settings, "subject"))),
      .has_attachment = bool_member(settings, "hasAttachment") == true,
      .unread_only = bool_member(settings, "unreadOnly") == true,
  };
}

bool email_matches_filter(const EmailFilter& filter, const EmailRecord& record) {
  if (!sender_passes(filter.from, filter.ignore, record)) return false;
  if (!filter.subject.empty() && unicode_lower(filter_text(record, "subject")).find(filter.subject) == std::string::npos) {
    return false;
  }
  return !filter.unread_only || bool_member(record, "unread") == true;
}

bool sender_passes(std::string_view from_list, std::string_view ignore_list, const EmailRecord& record) {
  const std::string from = unicode_lower(trim_unicode_space(from_list));
  const std::string ignore = unicode_lower(trim_unicode_space(ignore_list));
  // An empty accept list lets every sender through, so it must not reach sender_in_list, where an
  // empty list matches nobody.
  if (!from.empty() && !sender_in_list(from, record)) return false;
  return !sender_in_list(ignore, record);
}

bool sender_in_list(std::string_view list, const EmailRecord& record) {
  const std::string from = unicode_lower(filter_text(record, "from"));
  const std::string address = unicode_lower(filter_text(record, "fromAddress"));
  std::size_t start = 0;
  // With <=, an empty list or a final separator gives one last blank piece, which is skipped;
  // start then becomes size + 1 and the loop ends.
  while (start <= list.size()) {
    auto end = list.find_first_of(",;", start);
    if (end == std::string_view::npos) end = list.size();
    const auto piece = trim_unicode_space(list.substr(start, end - start));
    if (!piece.empty() && piece_matches(piece, from, address)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace vantrel::nodes
