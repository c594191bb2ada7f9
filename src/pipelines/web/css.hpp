// CSS selectors (Selectors Level 3 and selector lists) matched over gumbo's
// tree. Anything outside that set is refused whole, never matched half-way.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace vantrel {

inline constexpr char kEnterCssSelector[] = "Enter a CSS selector, such as #price or .headline.";
inline constexpr char kNotACssSelector[] = "\"{}\" isn't a CSS selector Vantrel can read.";

struct CssSelectorList;

class CssSelector {
 public:
  CssSelector(std::shared_ptr<const CssSelectorList> list) : list_(std::move(list)) {}
  // Every element of the tree under `root` (itself included) that matches, in document order.
  std::vector<const GumboInternalNode*> select(const GumboInternalNode* root) const;
  bool matches(const GumboInternalNode* element) const;

 private:
  std::shared_ptr<const CssSelectorList> list_;
};

// The trimmed text read as a selector list, or the sentence for the user.
std::expected<CssSelector, std::string> parse_css_selector(std::string_view text);

}  // namespace vantrel
