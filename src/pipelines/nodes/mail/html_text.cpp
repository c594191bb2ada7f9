/*
 * Turns an HTML mail body into readable plain text in three passes. The first walks the markup,
 * copying what lies between tags and writing a line break for tags that end a line. The second
 * decodes character references, and the third trims each line and squeezes runs of blank ones.
 * Decoding has to wait until the tags are gone, or an escaped &lt; in the text would be taken for
 * markup.
 */
#include "pipelines/nodes/mail/html_text.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::nodes {
namespace {

// Builds the result in one pass over the old text, so what was put in is not searched again.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// Where the scan goes on after a script, style or head block opening at `at`;
// none when no block opens there.
std::optional<std::size_t> skip_block(std::string_view lower, std::size_t at) {
  for (const std::string_view name : {"script", "style", "head"}) {
    const auto after = at + 1 + name.size();
    if (lower.substr(at + 1, name.size()) != name || after >= lower.size()) continue;
    // The character after the name tells <head> from <header>, whose content has to stay.
    if (lower[after] != '>' && lower[after] != ' ') continue;
    const std::string closing = "</" + std::string(name) + ">";
    const auto end = lower.find(closing, at);
    // A block that is never closed swallows the rest of the text, so script or style code doesn't
    // show up in the result.
    return end == std::string_view::npos ? lower.size() : end + closing.size();
  }
  return std::nullopt;
}

bool breaks_line(std::string_view tag) {
  // "<p " and "<p>" are spelled out so that <pre> or <param> doesn't count, while "</h" is left
  // short to cover </h1> to </h6>.
  static constexpr std::array<std::string_view, 8> kBreaks = {"<br", "</p", "</div", "</tr", "</li", "</h", "<p ", "<p>"};
  if (tag.size() < 3) return false;
  for (const auto prefix : kBreaks) {
    if (tag.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // Lower-casing ASCII keeps the length, so a position found in one copy is valid in the other:
  // tags are recognised in `lower`, text is copied from `html`.
  const std::string lower = ascii_lower(html);
  std::string scanned;
  scanned.reserve(html.size() / 2);
  std::size_t at = 0;
  while (at < html.size()) {
    if (html[at] != '<') {
      auto next = html.find('<', at);
      if (next == std::string_view::npos) next = html.size();
      scanned.append(html.substr(at, next - at));
      at = next;
      continue;
    }
    if (const auto after = skip_block(lower, at)) {
      at = *after;
      continue;
    }
    auto close = html.find('>', at);
    // A < with no > after it counts as a tag that reaches to the end.
    const auto end = close == std::string_view::npos ? html.size() : close + 1;
    if (breaks_line(std::string_view(lower).substr(at, end - at))) scanned.push_back('\n');
    at = end;
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kReferences = {{
      {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&amp;", "&"},
  }};
  // &amp; comes last in the table on purpose: &amp;lt; has to end as the text &lt;, and decoding
  // the ampersand first would turn it into <.
  for (const auto& [from, to] : kReferences) replace_every(scanned, from, to);

  std::string out;
  out.reserve(scanned.size());
  bool blank_written = false;
  std::size_t start = 0;
  while (start < scanned.size()) {
    auto end = scanned.find('\n', start);
    if (end == std::string::npos) end = scanned.size();
    const auto line = trim_unicode_space(std::string_view(scanned).substr(start, end - start));
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
      blank_written = false;
    } else if (!blank_written) {
      // Only the first of several blank lines is written. "<p>Hi</p><p>Ana</p>" scans to
      // "\nHi\n\nAna\n" and ends, after the final trim, as "Hi", one blank line and "Ana".
      out.push_back('\n');
      blank_written = true;
    }
    start = end + 1;
  }
  return std::string(trim_unicode_space(out));
}

}  // namespace vantrel::nodes
