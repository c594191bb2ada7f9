#include "pipelines/web/html.hpp"

#include <gumbo.h>

#include <optional>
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

// Feed summaries are mostly small, tidy HTML: paragraphs, lists, links and
// emphasis. For those the text is the text between the tags, with a line
// break at every block element's start and end tag, whatever tree the parser
// would build; that holds while no tag can move text (tables), hide it
// (script, svg, …) or change how the text is read (textarea, title, …).
// Anything else goes to the full parser, which is far slower on small pieces.
enum class TagRole : std::uint8_t { other, inline_tag, block };

TagRole tag_role(std::string_view name) {
  static constexpr std::string_view kBlock[] = {"p",  "br", "li", "ul", "ol",  "h1",     "h2",     "h3",
                                                "h4", "h5", "h6", "dt", "dd",  "div",    "pre",    "header",
                                                "footer", "section", "article", "blockquote"};
  static constexpr std::string_view kInline[] = {
      "a",    "abbr", "b",    "bdi",   "bdo",  "big",    "cite",   "code",   "del", "dfn",  "em",     "font",
      "i",    "img",  "ins",  "kbd",   "mark", "q",      "s",      "samp",   "small", "span", "strike", "strong",
      "sub",  "sup",  "time", "tt",    "u",    "var",    "wbr",    "hr",     "dl",  "figure", "figcaption", "nav",
      "aside", "main", "center", "address", "details", "summary", "abbr", "data", "ruby", "rt", "rp"};
  for (std::string_view b : kBlock) {
    if (name == b) return TagRole::block;
  }
  for (std::string_view i : kInline) {
    if (name == i) return TagRole::inline_tag;
  }
  return TagRole::other;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// A character reference at `i` (just after "&"), decoded when it is one the
// full parser reads the same way; none sends the text to the full parser.
bool append_reference(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size() || (!is_ascii_alnum(s[i]) && s[i] != '#')) {
    out.push_back('&');
    return true;
  }
  const std::size_t semi = s.find(';', i);
  if (semi == std::string_view::npos || semi - i > 10) return false;
  const std::string_view name = s.substr(i, semi - i);
  char32_t code = 0;
  if (name.front() == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 6) return false;
    for (char c : digits) {
      const int d = (c >= '0' && c <= '9') ? c - '0'
                    : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                   : -1;
      if (d < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    // The parser maps these ranges in its own ways.
    if (code == 0 || (code >= 0x80 && code <= 0x9F) || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
        code < 0x20) {
      return false;
    }
  } else {
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
        {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},  {"hellip", 0x2026},
        {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
        {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"middot", 0xB7},   {"bull", 0x2022},
        {"eacute", 0xE9},   {"egrave", 0xE8},   {"aacute", 0xE1},   {"agrave", 0xE0},   {"uuml", 0xFC},
        {"ouml", 0xF6},     {"auml", 0xE4},     {"szlig", 0xDF},    {"ccedil", 0xE7},   {"euro", 0x20AC},
        {"pound", 0xA3},    {"deg", 0xB0},      {"times", 0xD7},    {"rarr", 0x2192},   {"larr", 0x2190}};
    for (const auto& [known, value] : kNamed) {
      if (name == known) code = value;
    }
    if (code == 0) return false;
  }
  out += scalars_utf8(std::u32string(1, code));
  i = semi + 1;
  return true;
}

std::optional<std::string> tidy_fragment_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\0') return std::nullopt;
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '&') {
      ++i;
      if (!append_reference(s, i, out)) return std::nullopt;
      continue;
    }
    if (c != '<') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (s.substr(i, 4) == "<!--") {
      const std::size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view body = s.substr(i + 4, end - i - 4);
      if (body.starts_with(">") || body.starts_with("->") || body.find("--!") != std::string_view::npos ||
          body.find("<!--") != std::string_view::npos) {
        return std::nullopt;
      }
      i = end + 3;
      continue;
    }
    const bool closing = i + 1 < s.size() && s[i + 1] == '/';
    const std::size_t name_start = i + (closing ? 2 : 1);
    if (name_start >= s.size() || !is_ascii_alpha(s[name_start])) {
      if (closing || (name_start < s.size() && (s[name_start] == '!' || s[name_start] == '?'))) return std::nullopt;
      out.push_back('<');
      ++i;
      continue;
    }
    std::size_t j = name_start;
    while (j < s.size() && is_ascii_alnum(s[j])) ++j;
    if (j < s.size() && s[j] != '>' && s[j] != '/' && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') {
      return std::nullopt;
    }
    const std::string name = ascii_lower(s.substr(name_start, j - name_start));
    const TagRole role = tag_role(name);
    if (role == TagRole::other) return std::nullopt;
    // To the tag's end, past quoted attribute values.
    char quote = 0;
    bool after_equals = false;
    for (; j < s.size(); ++j) {
      const char t = s[j];
      if (quote != 0) {
        if (t == quote) quote = 0;
      } else if (t == '=') {
        after_equals = true;
      } else if (t == ' ' || t == '\t' || t == '\n') {
        continue;
      } else if ((t == '"' || t == '\'') && after_equals) {
        quote = t;
        after_equals = false;
      } else if (t == '<' || t == '"' || t == '\'' || t == '`') {
        return std::nullopt;
      } else if (t == '>') {
        break;
      } else {
        after_equals = false;
      }
    }
    if (j >= s.size()) return std::nullopt;
    if (role == TagRole::block) out.push_back('\n');
    i = j + 1;
  }
  return out;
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
  const std::string valid = to_valid_utf8(text);
  if (std::optional<std::string> tidy = tidy_fragment_text(valid)) return normalize_page_text(*tidy);
  const HtmlDocument fragment = HtmlDocument::parse_fragment(text);
  std::string buffer;
  collect_element_text(fragment.root(), buffer);
  return normalize_page_text(buffer);
}

}  // namespace vantrel
