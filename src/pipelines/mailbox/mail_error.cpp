/*
 * Shortens text for display inside a sentence, counting decoded Unicode scalars rather than bytes
 * so the 200 limit never splits a UTF-8 sequence.
 */
#include "pipelines/mailbox/mail_error.hpp"

#include "base/unicode.hpp"

namespace vantrel {

std::string answer_excerpt(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  std::u32string kept;
  for (char32_t c : utf8_scalars(trim_unicode_space(text))) {
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    kept.push_back(c);
    if (kept.size() == 200) break;
  }
  return scalars_utf8(kept);
}

}  // namespace vantrel
