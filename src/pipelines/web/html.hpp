// Pages and HTML fragments as plain text: what a watcher compares and what
// a feed's summary shows.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace vantrel {

// How deep the parser may nest elements (open ones plus formatting elements
// waiting to come back). The tag of an element that would open deeper is
// left out; its text joins the deepest element.
inline constexpr std::size_t kHtmlMostDepth = 512;

// One parsed HTML document (or fragment) and its tree.
class HtmlDocument {
 public:
  // `html` is read as UTF-8; invalid sequences become U+FFFD first.
  static HtmlDocument parse(std::string_view html);
  // Parsed in the context of a body element.
  static HtmlDocument parse_fragment(std::string_view html);

  // True when the text is malformed in a way the parser gives up on; the
  // tree is then that of an empty text.
  bool unreadable() const;
  const GumboInternalNode* document() const;
  const GumboInternalNode* root() const;  // the html element

  struct Parsed;
  struct Deleter {
    void operator()(Parsed* parsed) const;
  };

 private:
  explicit HtmlDocument(Parsed* parsed) : parsed_(parsed) {}
  // The tree points into the source text, so both live in one place.
  std::unique_ptr<Parsed, Deleter> parsed_;
};

// Appends the text under `node` (not its own name): block elements on lines
// of their own, script, style and the like left out; a script, style,
// noscript or template `node` gives nothing. Never recursive.
void collect_element_text(const GumboInternalNode* node, std::string& buffer);

// collect_element_text of each picked element, given in document order (as
// a selector picks them), walking each subtree once.
std::vector<std::string> collect_picked_texts(std::span<const GumboInternalNode* const> picked);

// Words joined by single spaces, lines without words dropped.
std::string normalize_page_text(std::string_view text);

// A fragment of HTML (or plain text) as normalised plain text.
std::string html_fragment_text(std::string_view text);

}  // namespace vantrel
