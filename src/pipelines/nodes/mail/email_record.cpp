#include "pipelines/nodes/mail/email_record.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::nodes {

namespace {

std::string snippet_of(std::string_view text) {
  std::u32string joined;
  bool pending_space = false;
  for (const char32_t c : utf8_scalars(text)) {
    if (is_unicode_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
    if (joined.size() >= kSnippetCharacters) break;
  }
  return scalars_utf8(std::u32string_view(joined).substr(0, kSnippetCharacters));
}

}  // namespace

std::string cut_message_text(std::string_view text) {
  if (scalar_count(text) <= kTextCharacterLimit) return std::string(text);
  const auto scalars = utf8_scalars(text);
  return scalars_utf8(std::u32string_view(scalars).substr(0, kTextCharacterLimit)) +
         "\n[\u2026 cut: the message is longer]";
}

std::string message_snippet(std::string_view text) {
  // A start of the text long enough for the snippet, mostly far shorter than the text.
  for (std::size_t bytes = 4096;; bytes *= 2) {
    const std::string_view start = utf8_prefix(text, bytes);
    std::string snippet = snippet_of(start);
    if (start.size() == text.size() || scalar_count(snippet) == kSnippetCharacters) return snippet;
  }
}

}  // namespace vantrel::nodes
