#include "pipelines/web/html.hpp"

#include <gumbo.h>

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel {

struct HtmlDocument::Parsed {
  std::string source;
  GumboOutput* output = nullptr;
};

namespace html_text {
namespace {

HtmlDocument::Parsed* parse_with(std::string_view html, GumboTag context) {
  auto* parsed = new HtmlDocument::Parsed{to_valid_utf8(html)};
  GumboOptions options = kGumboDefaultOptions;
  // Each recorded error copies the stack of open elements: a deeply nested
  // page would need memory by the square of its depth.
  options.max_errors = 0;
  options.fragment_context = context;
  parsed->output = gumbo_parse_with_options(&options, parsed->source.data(), parsed->source.size());
  return parsed;
}

bool skipped_element(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

bool block_element(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_BLOCKQUOTE:
      return true;
    default:
      return false;
  }
}

// One UTF-8 character at `i`; the text is valid UTF-8.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t value = c & (0x3F >> (length - 1));
  for (int n = 1; n < length && i + n < s.size(); ++n) value = (value << 6) | (s[i + n] & 0x3F);
  i += length;
  return value;
}

}  // namespace
}  // namespace html_text

void HtmlDocument::Deleter::operator()(Parsed* parsed) const {
  using namespace html_text;
  if (parsed->output != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, parsed->output);
  delete parsed;
}

HtmlDocument HtmlDocument::parse(std::string_view html) { return HtmlDocument(html_text::parse_with(html, GUMBO_TAG_LAST)); }

HtmlDocument HtmlDocument::parse_fragment(std::string_view html) {
  using namespace html_text;
  return HtmlDocument(parse_with(html, GUMBO_TAG_BODY));
}

const GumboNode* HtmlDocument::document() const { return parsed_->output->document; }
const GumboNode* HtmlDocument::root() const { return parsed_->output->root; }

void collect_element_text(const GumboNode* node, std::string& buffer) {
  using namespace html_text;
  struct Open {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Open> stack{{node, 0}};
  while (!stack.empty()) {
    Open& open = stack.back();
    const GumboNode* at = open.node;
    const GumboVector* kids = at->type == GUMBO_NODE_DOCUMENT ? &at->v.document.children
                              : (at->type == GUMBO_NODE_ELEMENT || at->type == GUMBO_NODE_TEMPLATE)
                                  ? &at->v.element.children
                                  : nullptr;
    if (kids == nullptr || open.next >= kids->length) {
      if (stack.size() > 1 && block_element(at->v.element.tag)) buffer.push_back('\n');
      stack.pop_back();
      continue;
    }
    const auto* kid = static_cast<const GumboNode*>(kids->data[open.next++]);
    switch (kid->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        buffer += kid->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (skipped_element(kid->v.element.tag)) break;
        if (block_element(kid->v.element.tag)) buffer.push_back('\n');
        stack.push_back({kid, 0});
        break;
      default:
        break;
    }
  }
}

std::string normalize_page_text(std::string_view text) {
  using namespace html_text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool line_has_words = false;
  bool space_pending = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    if (c == '\n') {
      if (line_has_words) out.push_back('\n');
      line_has_words = false;
      space_pending = false;
    } else if (is_unicode_space(c)) {
      space_pending = line_has_words;
    } else {
      if (space_pending) out.push_back(' ');
      space_pending = false;
      line_has_words = true;
      out.append(text.substr(start, i - start));
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string html_fragment_text(std::string_view text) {
  using namespace html_text;
  if (text.find_first_of("<&") == std::string_view::npos) return normalize_page_text(to_valid_utf8(text));
  const HtmlDocument fragment = HtmlDocument::parse_fragment(text);
  std::string buffer;
  collect_element_text(fragment.root(), buffer);
  return normalize_page_text(buffer);
}

}  // namespace vantrel
