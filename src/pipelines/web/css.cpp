/*
 * Parses CSS selector text into a small structure and finds the elements of a Gumbo parse tree
 * that match it. Reader is a recursive-descent parser that gives up on the first syntax error, and
 * a parsed list is shared read-only by the selector that holds it. Matching starts at the
 * candidate element with the rightmost compound and works leftwards through ancestors and earlier
 * siblings. A single test does this directly, while a search over a whole tree also remembers
 * outcomes between elements. Results point into the Gumbo tree, so the tree and the source text it
 * was parsed from must outlive their use.
 */
#include "pipelines/web/css.hpp"

#include <gumbo.h>

#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel {
namespace css_engine {

// In order: [a], [a=v], [a~=v], [a|=v], [a^=v], [a$=v] and [a*=v].
enum class AttrOp : std::uint8_t { exists, equals, includes, dash, prefix, suffix, substring };

// There is no kind for ":not": it is the negated flag on whichever kind stands inside it.
enum class SimpleKind : std::uint8_t {
  type,
  id,
  klass,
  attribute,
  root,
  empty,
  first_child,
  last_child,
  only_child,
  first_of_type,
  last_of_type,
  only_of_type,
  nth_child,
  nth_last_child,
  nth_of_type,
  nth_last_of_type,
};

// One condition on one element. Which fields count depends on the kind: value and op serve
// attributes, a and b serve the four nth kinds, and an empty name with kind type accepts every
// element.
struct Simple {
  SimpleKind kind = SimpleKind::type;
  std::string name;  // type and attribute names in lower case
  std::string value;
  AttrOp op = AttrOp::exists;
  // The an+b of the nth kinds: "2n+1" is a 2 and b 1, and a plain "5" is a 0 and b 5.
  std::int64_t a = 0;
  std::int64_t b = 0;
  // Not looked at by simple_matches; compound_matches turns the answer round.
  bool negated = false;
};

// Written as a space, ">", "+" and "~".
enum class Combinator : std::uint8_t { descendant, child, next, later };

// A universal compound is an empty list.
struct Compound {
  // All must hold for the same element: "p.x:not(.y)" gives three entries, the last one negated.
  std::vector<Simple> simples;
};

// Kept right to left: compounds[0] is the subject, combinators[i] joins
// compounds[i] to compounds[i + 1] on its left.
struct Complex {
  // For "a > b c" this holds c, b, a and the combinators hold descendant, child. There is always
  // one combinator fewer than compounds.
  std::vector<Compound> compounds;
  std::vector<Combinator> combinators;
};

}  // namespace css_engine

// The comma-separated alternatives; an element matches when one of them does.
struct CssSelectorList {
  std::vector<css_engine::Complex> selectors;
};

namespace css_engine {
namespace {

// ---- reading ----

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_start(char c) {
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so such letters pass byte by byte.
  // The cast is needed where char is signed, as those bytes would be negative.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// Thrown at any syntax error and caught in Reader::list. It carries no detail because the caller
// reports every bad selector with the same sentence.
struct Fault {};

// Keeps a view of the text and a position that moves forward, so the text must outlive the reader
// and one reader serves one call of list.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // One bad selector rejects the whole list. A trailing comma does too, since another selector is
  // read after each comma.
  std::optional<CssSelectorList> list() {
    try {
      CssSelectorList out;
      for (;;) {
        skip_space();
        out.selectors.push_back(complex());
        skip_space();
        if (at_end()) return out;
        expect(',');
      }
    } catch (const Fault&) {
      return std::nullopt;
    }
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Answers a zero character past the end, so callers can compare without checking bounds first.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool skip_space() {
    const std::size_t start = i_;
    while (!at_end() && is_css_space(s_[i_])) ++i_;
    return i_ != start;
  }
  void expect(char c) {
    if (peek() != c) throw Fault{};
    ++i_;
  }

  // Reads compounds as written and reverses them at the end, because matching begins at the
  // rightmost one.
  Complex complex() {
    std::vector<Compound> left_to_right{compound()};
    std::vector<Combinator> joins;
    for (;;) {
      // A space is a combinator only when a compound follows. In "a > b" the space before ">" is
      // just skipped, and in "a , b" the comma ends this selector.
      const bool spaced = skip_space();
      const char c = peek();
      Combinator join = Combinator::descendant;
      if (c == '>' || c == '+' || c == '~') {
        ++i_;
        skip_space();
        join = c == '>' ? Combinator::child : c == '+' ? Combinator::next : Combinator::later;
      } else if (!spaced || at_end() || c == ',') {
        break;
      }
      joins.push_back(join);
      // Faults when nothing follows the combinator, as in "a >".
      left_to_right.push_back(compound());
    }
    Complex out;
    out.compounds.assign(left_to_right.rbegin(), left_to_right.rend());
    out.combinators.assign(joins.rbegin(), joins.rend());
    return out;
  }

  Compound compound() {
    Compound out;
    // Needed because "*" adds no condition: an empty list alone couldn't tell it from a compound
    // that isn't there.
    bool any = false;
    if (peek() == '*') {
      ++i_;
      any = true;
    } else if (starts_ident()) {
      out.simples.push_back(Simple{.kind = SimpleKind::type, .name = ascii_lower(ident())});
      any = true;
    }
    if (peek() == '|') throw Fault{};  // namespaces
    while (std::optional<Simple> simple = simple_after_type(true)) {
      out.simples.push_back(std::move(*simple));
      any = true;
    }
    if (!any) throw Fault{};
    return out;
  }

  // #id, .class, [attribute] or a pseudo-class; none at anything else.
  std::optional<Simple> simple_after_type(bool allow_not) {
    switch (peek()) {
      case '#': {
        ++i_;
        // Looser than the class case below: "#1a" is accepted, while ".1a" is a fault because a
        // class must start like an identifier.
        if (!is_name_char(peek()) && peek() != '\\') throw Fault{};
        return Simple{.kind = SimpleKind::id, .name = name()};
      }
      case '.':
        ++i_;
        if (!starts_ident()) throw Fault{};
        return Simple{.kind = SimpleKind::klass, .name = ident()};
      case '[':
        return attribute();
      case ':':
        return pseudo(allow_not);
      default:
        return std::nullopt;
    }
  }

  // The name is lowered to suit attribute_value, while the value keeps its case and is compared
  // exactly.
  Simple attribute() {
    expect('[');
    skip_space();
    if (!starts_ident()) throw Fault{};
    Simple out{.kind = SimpleKind::attribute, .name = ascii_lower(ident())};
    skip_space();
    if (peek() == ']') {
      ++i_;
      return out;
    }
    static constexpr std::pair<char, AttrOp> kOps[] = {{'~', AttrOp::includes}, {'|', AttrOp::dash},
                                                       {'^', AttrOp::prefix},   {'$', AttrOp::suffix},
                                                       {'*', AttrOp::substring}};
    // Plain "=" unless one of the operator characters stands first. That character and the "="
    // must touch, so "[a~ =b]" is a fault.
    out.op = AttrOp::equals;
    for (const auto& [c, op] : kOps) {
      if (peek() == c) {
        ++i_;
        out.op = op;
        break;
      }
    }
    expect('=');
    skip_space();
    if (peek() == '"' || peek() == '\'') {
      out.value = string();
    } else if (starts_ident()) {
      out.value = ident();
    } else {
      throw Fault{};
    }
    skip_space();
    expect(']');  // a case flag ("i", "s") is a later level's
    return out;
  }

  // Words without a parenthesis are looked up in kPlain, those with one in kNth or as "not". A
  // mismatch such as ":nth-child" or ":root()" is a fault.
  Simple pseudo(bool allow_not) {
    expect(':');
    if (!starts_ident()) throw Fault{};  // "::" pseudo-elements too
    const std::string word = ascii_lower(ident());
    static constexpr std::pair<const char*, SimpleKind> kPlain[] = {
        {"root", SimpleKind::root},
        {"empty", SimpleKind::empty},
        {"first-child", SimpleKind::first_child},
        {"last-child", SimpleKind::last_child},
        {"only-child", SimpleKind::only_child},
        {"first-of-type", SimpleKind::first_of_type},
        {"last-of-type", SimpleKind::last_of_type},
        {"only-of-type", SimpleKind::only_of_type},
    };
    static constexpr std::pair<const char*, SimpleKind> kNth[] = {
        {"nth-child", SimpleKind::nth_child},
        {"nth-last-child", SimpleKind::nth_last_child},
        {"nth-of-type", SimpleKind::nth_of_type},
        {"nth-last-of-type", SimpleKind::nth_last_of_type},
    };
    if (peek() != '(') {
      for (const auto& [text, kind] : kPlain) {
        if (word == text) return Simple{.kind = kind};
      }
      throw Fault{};
    }
    ++i_;
    for (const auto& [text, kind] : kNth) {
      if (word == text) {
        Simple out{.kind = kind};
        // Reads past the closing parenthesis itself, unlike the "not" branch, which expects it
        // below.
        nth(out);
        return out;
      }
    }
    // Passed as false from inside a "not", so ":not(:not(p))" is a fault. Exactly one simple
    // selector may stand inside, so ":not(p.x)" and ":not(.a, .b)" fail at the expected
    // parenthesis.
    if (word != "not" || !allow_not) throw Fault{};
    skip_space();
    Simple inner;
    if (peek() == '*') {
      ++i_;
      inner.kind = SimpleKind::type;  // "*": an empty type name matches everything
    } else if (starts_ident()) {
      inner = Simple{.kind = SimpleKind::type, .name = ascii_lower(ident())};
    } else {
      std::optional<Simple> simple = simple_after_type(false);
      if (!simple) throw Fault{};
      inner = std::move(*simple);
    }
    if (peek() == '|') throw Fault{};
    skip_space();
    expect(')');
    inner.negated = true;
    return inner;
  }

  // an+b, odd or even, up to the closing parenthesis.
  void nth(Simple& out) {
    // The argument is cut out first, as it can't contain a parenthesis of its own, and the reader
    // moves past it before it is examined.
    const std::size_t close = s_.find(')', i_);
    if (close == std::string_view::npos) throw Fault{};
    std::string arg = ascii_lower(s_.substr(i_, close - i_));
    i_ = close + 1;
    std::string_view t = arg;
    while (!t.empty() && is_css_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_css_space(t.back())) t.remove_suffix(1);
    if (t == "odd") {
      out.a = 2, out.b = 1;
      return;
    }
    if (t == "even") {
      out.a = 2, out.b = 0;
      return;
    }
    // Takes leading digits off the view; none when there are none, which lets the caller tell "n"
    // from "0n".
    auto digits = [&](std::string_view& v) -> std::optional<std::int64_t> {
      std::size_t n = 0;
      std::int64_t value = 0;
      while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
        // Checked before each further digit, so a value never exceeds 1,000,000,009 and the sums
        // in nth_matches stay far from overflow.
        if (value > 100'000'000) throw Fault{};
        value = value * 10 + (v[n] - '0');
        ++n;
      }
      if (n == 0) return std::nullopt;
      v.remove_prefix(n);
      return value;
    };
    std::int64_t sign = 1;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      sign = t.front() == '-' ? -1 : 1;
      t.remove_prefix(1);
    }
    const std::optional<std::int64_t> lead = digits(t);
    // No "n" means a plain position: "7" gives a 0 and b 7. A sign without digits, or anything
    // after the number, is a fault.
    if (t.empty() || t.front() != 'n') {
      if (!lead || !t.empty()) throw Fault{};
      out.a = 0, out.b = sign * *lead;
      return;
    }
    t.remove_prefix(1);
    // A missing number counts as 1, so "-n+3" gives a -1 and b 3, which selects positions 1 to 3.
    out.a = sign * lead.value_or(1);
    while (!t.empty() && is_css_space(t.front())) t.remove_prefix(1);
    if (t.empty()) return;
    if (t.front() != '+' && t.front() != '-') throw Fault{};
    const std::int64_t b_sign = t.front() == '-' ? -1 : 1;
    t.remove_prefix(1);
    while (!t.empty() && is_css_space(t.front())) t.remove_prefix(1);
    const std::optional<std::int64_t> b = digits(t);
    // The sign must be followed by digits and nothing else: "2n + 1" passes, "2n+" doesn't.
    if (!b || !t.empty()) throw Fault{};
    out.b = b_sign * *b;
  }

  // Looks ahead without moving. One hyphen needs a name start or an escape after it, and two need
  // at least one more name character: "-a" and "--1" pass, "-1" and "--" don't.
  bool starts_ident() const {
    std::size_t j = i_;
    if (peek() == '-') ++j;
    if (j < s_.size() && s_[j] == '-') return j + 1 < s_.size() && (is_name_char(s_[j + 1]) || s_[j + 1] == '\\');
    if (j >= s_.size()) return false;
    return is_name_start(s_[j]) || (s_[j] == '\\' && j + 1 < s_.size() && s_[j + 1] != '\n');
  }
  // The caller has checked starts_ident; name alone would also accept a leading digit.
  std::string ident() { return name(); }

  std::string name() {
    std::string out;
    while (!at_end()) {
      if (s_[i_] == '\\') {
        escape(out);
      } else if (is_name_char(s_[i_])) {
        out.push_back(s_[i_++]);
      } else {
        break;
      }
    }
    if (out.empty()) throw Fault{};
    return out;
  }

  // Appends the character an escape stands for. "\31 a" gives "1a": hex 31 is the digit 1, and the
  // single space after it only ends the number.
  void escape(std::string& out) {
    ++i_;  // the backslash
    if (at_end() || s_[i_] == '\n') throw Fault{};
    if (!is_hex(s_[i_])) {
      // Takes one byte. The remaining bytes of a multi-byte character are 0x80 or more, so the
      // caller's loop adds them as ordinary ones.
      out.push_back(s_[i_++]);
      return;
    }
    std::uint32_t code = 0;
    for (int n = 0; n < 6 && !at_end() && is_hex(s_[i_]); ++n, ++i_) {
      const char h = s_[i_];
      // Setting bit 0x20 lowers a letter, so "F" and "f" both give 15. Six digits at most keep the
      // number within 24 bits.
      code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (!at_end() && is_css_space(s_[i_])) ++i_;
    // Zero, surrogates and numbers past the last code point become U+FFFD, the replacement
    // character.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    out += scalars_utf8(std::u32string(1, static_cast<char32_t>(code)));
  }

  // The caller has seen the opening quote. A backslash before a newline joins the two lines, a
  // bare newline is a fault, and so is a missing closing quote.
  std::string string() {
    const char quote = s_[i_++];
    std::string out;
    while (!at_end() && s_[i_] != quote) {
      if (s_[i_] == '\n') throw Fault{};
      if (s_[i_] == '\\') {
        if (peek(1) == '\n') {
          i_ += 2;
          continue;
        }
        escape(out);
        continue;
      }
      out.push_back(s_[i_++]);
    }
    expect(quote);
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- the tree ----

bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Template contents are a separate document, and noscript holds only text
// where scripts run: neither is part of the tree selectors see.
bool holds_no_tree(const GumboNode* node) {
  return is_element(node) && (node->v.element.tag == GUMBO_TAG_TEMPLATE || node->v.element.tag == GUMBO_TAG_NOSCRIPT);
}

// Null for nodes that can't have children, such as text and comments.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (is_element(node)) return &node->v.element.children;
  return nullptr;
}

// The element's name in lower case, as the parser read it.
std::string_view element_name(const GumboNode* node, std::string& scratch) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Gumbo has no name for a tag it doesn't know, so it is cut out of the source text: for "<My-Tag
  // class=x>" the result is "my-tag". That view points into scratch, which must live as long as
  // the result is used.
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string_view name(piece.data, piece.length);
  const std::size_t end = name.find_first_of(" \t\n\r\f/>");
  scratch = ascii_lower(name.substr(0, end));
  return scratch;
}

bool same_name(const GumboNode* a, const GumboNode* b) {
  if (a->v.element.tag != b->v.element.tag) return false;
  if (a->v.element.tag != GUMBO_TAG_UNKNOWN) return true;
  // Two buffers, because both names must be alive for the comparison.
  std::string sa, sb;
  return element_name(a, sa) == element_name(b, sb);
}

// The name must already be in lower case. The tree's names are lowered too, since Gumbo restores
// mixed case in SVG ones such as viewBox. Null means the attribute is absent, and the text belongs
// to the tree.
const char* attribute_value(const GumboNode* node, std::string_view name) {
  const GumboVector& attrs = node->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (std::strlen(attr->name) == name.size() && ascii_lower(attr->name) == name) return attr->value;
  }
  return nullptr;
}

// Whole words only, with case: "btn-big btn" has the word "btn" but not "big".
bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_css_space(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_css_space(list[j])) ++j;
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

std::size_t position_in_parent(const GumboNode* node, const GumboVector& siblings) {
  const std::size_t i = node->index_within_parent;
  // The stored index is used only if that slot really holds the node; otherwise the siblings are
  // searched. A node not found answers the sibling count.
  if (i < siblings.length && siblings.data[i] == node) return i;
  for (std::size_t j = 0; j < siblings.length; ++j) {
    if (siblings.data[j] == node) return j;
  }
  return siblings.length;
}

// Counts the element siblings before (or after) this one, of its name only when asked.
std::int64_t sibling_position(const GumboNode* node, bool from_end, bool of_type) {
  const GumboNode* parent = node->parent;
  // A node without a parent counts as the first and last of its kind.
  if (parent == nullptr) return 1;
  const GumboVector& siblings = *children_of(parent);
  const std::size_t at = position_in_parent(node, siblings);
  std::int64_t position = 1;
  if (!from_end) {
    for (std::size_t j = 0; j < at; ++j) {
      const auto* other = static_cast<const GumboNode*>(siblings.data[j]);
      if (is_element(other) && (!of_type || same_name(other, node))) ++position;
    }
  } else {
    for (std::size_t j = at + 1; j < siblings.length; ++j) {
      const auto* other = static_cast<const GumboNode*>(siblings.data[j]);
      if (is_element(other) && (!of_type || same_name(other, node))) ++position;
    }
  }
  return position;
}

bool nth_matches(std::int64_t a, std::int64_t b, std::int64_t position) {
  // Handled apart, because the remainder below would divide by zero.
  if (a == 0) return position == b;
  const std::int64_t diff = position - b;
  // The quotient is the n of an+b and can't be negative. For 2n+1, position 5 gives 4 / 2 = 2 and
  // matches; for -n+3, position 4 gives 1 / -1 = -1 and doesn't.
  return diff % a == 0 && diff / a >= 0;
}

bool simple_matches(const Simple& simple, const GumboNode* node) {
  switch (simple.kind) {
    case SimpleKind::type: {
      if (simple.name.empty()) return true;
      std::string scratch;
      return element_name(node, scratch) == simple.name;
    }
    case SimpleKind::id: {
      const char* value = attribute_value(node, "id");
      return value != nullptr && simple.name == value;
    }
    case SimpleKind::klass: {
      const char* value = attribute_value(node, "class");
      return value != nullptr && has_word(value, simple.name);
    }
    case SimpleKind::attribute: {
      const char* found = attribute_value(node, simple.name);
      if (found == nullptr) return false;
      const std::string_view value = found;
      const std::string_view want = simple.value;
      switch (simple.op) {
        case AttrOp::exists:
          return true;
        case AttrOp::equals:
          return value == want;
        case AttrOp::includes:
          // An empty value or one with a space in it can't equal a single word.
          return !want.empty() && want.find_first_of(" \t\n\r\f") == std::string_view::npos && has_word(value, want);
        case AttrOp::dash:
          // "en" matches "en" and "en-US" but not "english".
          return value == want || (value.size() > want.size() && value.starts_with(want) && value[want.size()] == '-');
        case AttrOp::prefix:
          // Every text starts with an empty one, so the check is what makes [a^=""] match nothing;
          // the suffix and substring cases do the same.
          return !want.empty() && value.starts_with(want);
        case AttrOp::suffix:
          return !want.empty() && value.ends_with(want);
        case AttrOp::substring:
          return !want.empty() && value.find(want) != std::string_view::npos;
      }
      return false;
    }
    case SimpleKind::root:
      // A node without a parent isn't a root, only one directly under the document is.
      return node->parent != nullptr && node->parent->type == GUMBO_NODE_DOCUMENT;
    case SimpleKind::empty: {
      // Children the tree hides can't be judged one by one: a template counts as empty and a
      // noscript doesn't.
      if (holds_no_tree(node)) return node->v.element.tag == GUMBO_TAG_TEMPLATE;
      const GumboVector& kids = node->v.element.children;
      for (unsigned i = 0; i < kids.length; ++i) {
        const auto* kid = static_cast<const GumboNode*>(kids.data[i]);
        if (is_element(kid)) return false;
        // White space counts as content, comments don't: "<p> </p>" isn't empty and "<p><!-- x
        // --></p>" is.
        if ((kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE || kid->type == GUMBO_NODE_CDATA) &&
            kid->v.text.text[0] != '\0') {
          return false;
        }
      }
      return true;
    }
    case SimpleKind::first_child:
      return sibling_position(node, false, false) == 1;
    case SimpleKind::last_child:
      return sibling_position(node, true, false) == 1;
    case SimpleKind::only_child:
      return sibling_position(node, false, false) == 1 && sibling_position(node, true, false) == 1;
    case SimpleKind::first_of_type:
      return sibling_position(node, false, true) == 1;
    case SimpleKind::last_of_type:
      return sibling_position(node, true, true) == 1;
    case SimpleKind::only_of_type:
      return sibling_position(node, false, true) == 1 && sibling_position(node, true, true) == 1;
    case SimpleKind::nth_child:
      return nth_matches(simple.a, simple.b, sibling_position(node, false, false));
    case SimpleKind::nth_last_child:
      return nth_matches(simple.a, simple.b, sibling_position(node, true, false));
    case SimpleKind::nth_of_type:
      return nth_matches(simple.a, simple.b, sibling_position(node, false, true));
    case SimpleKind::nth_last_of_type:
      return nth_matches(simple.a, simple.b, sibling_position(node, true, true));
  }
  return false;
}

bool compound_matches(const Compound& compound, const GumboNode* node) {
  for (const Simple& simple : compound.simples) {
    // A plain condition fails when the answer is false, a negated one when it is true; in both
    // cases the two values are equal. An empty list accepts every element.
    if (simple_matches(simple, node) == simple.negated) return false;
  }
  return true;
}

// Null at the top element, whose parent is the document, which ends the upward walks.
const GumboNode* parent_element(const GumboNode* node) {
  const GumboNode* parent = node->parent;
  return parent != nullptr && is_element(parent) ? parent : nullptr;
}

const GumboNode* previous_element(const GumboNode* node) {
  const GumboNode* parent = node->parent;
  if (parent == nullptr) return nullptr;
  const GumboVector& siblings = *children_of(parent);
  // Starts just before the node and skips text and comments; a first child runs no pass.
  for (std::size_t j = position_in_parent(node, siblings); j-- > 0;) {
    const auto* other = static_cast<const GumboNode*>(siblings.data[j]);
    if (is_element(other)) return other;
  }
  return nullptr;
}

// How far a failed match lets the caller go on looking: without these
// verdicts "a b c d" on a deep page retries every ancestor combination.
enum class Verdict : std::uint8_t { matched, retry_later_sibling, retry_descendant, failed };

// What a walk over a whole tree learnt: for each compound, the outcome of
// looking for it among the ancestors from a given element up. Elements
// share ancestors, so without it every element walks them again.
struct AncestorMemo {
  // One slot for each compound of this selector, so a memo serves that selector alone, and only
  // while the tree stays unchanged. Slot 0 stays empty, as the subject isn't looked for among
  // ancestors.
  explicit AncestorMemo(const Complex& complex)
      : outcomes(complex.compounds.size()), passed(complex.compounds.size()) {}
  std::vector<std::unordered_map<const GumboNode*, Verdict>> outcomes;
  // A slot per compound keeps the lists apart: the recursion moves to a higher index, so it never
  // clears the one its caller is filling.
  std::vector<std::vector<const GumboNode*>> passed;  // scratch, one per compound
};

// Tests the compound at index on this node, then everything to its left. For "div > p em", a p
// whose parent isn't a div answers retry_descendant, so the search from em goes on to higher
// ancestors; running out of them answers failed. The memo changes only the cost, not the answer.
Verdict match_from(const Complex& complex, std::size_t index, const GumboNode* node, AncestorMemo* memo = nullptr) {
  if (!compound_matches(complex.compounds[index], node)) return Verdict::retry_later_sibling;
  if (index + 1 == complex.compounds.size()) return Verdict::matched;
  const Combinator join = complex.combinators[index];
  if (join == Combinator::descendant && memo != nullptr) {
    // The first ancestor from here up that decides gives every one passed on
    // the way the same outcome.
    auto& outcomes = memo->outcomes[index + 1];
    auto& passed = memo->passed[index + 1];
    passed.clear();
    // Stands when the ancestors run out without a decision.
    Verdict outcome = Verdict::failed;
    for (const GumboNode* at = parent_element(node); at != nullptr; at = parent_element(at)) {
      if (auto known = outcomes.find(at); known != outcomes.end()) {
        outcome = known->second;
        break;
      }
      // Added before it is tested, so the ancestor that decides is remembered along with those
      // below it.
      passed.push_back(at);
      const Verdict result = match_from(complex, index + 1, at, memo);
      if (result == Verdict::matched || result == Verdict::failed) {
        outcome = result;
        break;
      }
    }
    for (const GumboNode* at : passed) outcomes.emplace(at, outcome);
    return outcome;
  }
  const bool upward = join == Combinator::descendant || join == Combinator::child;
  // With no ancestor left, nothing further out can help. With no sibling left, starting from
  // another ancestor still might.
  const Verdict not_found = upward ? Verdict::failed : Verdict::retry_descendant;
  const GumboNode* candidate = upward ? parent_element(node) : previous_element(node);
  while (candidate != nullptr) {
    const Verdict result = match_from(complex, index + 1, candidate, memo);
    // "+" allows a single neighbour, so whatever that one answers is final for this step.
    if (result == Verdict::matched || result == Verdict::failed || join == Combinator::next) return result;
    // Only the direct parent is allowed, so this node is done, but a higher one may have a parent
    // that fits.
    if (join == Combinator::child) return Verdict::retry_descendant;
    // Earlier siblings have the same ancestors, so trying them would fail the same way.
    if (result == Verdict::retry_descendant && join == Combinator::later) return result;
    candidate = upward ? parent_element(candidate) : previous_element(candidate);
  }
  return not_found;
}

}  // namespace
}  // namespace css_engine

// Tests one element without a memo, since there are no other elements to share outcomes with.
bool CssSelector::matches(const GumboNode* element) const {
  using namespace css_engine;
  for (const Complex& complex : list_->selectors) {
    if (match_from(complex, 0, element) == Verdict::matched) return true;
  }
  return false;
}

// Answers in document order, the root itself included, and lists an element once even when several
// of the selectors match it.
std::vector<const GumboNode*> CssSelector::select(const GumboNode* root) const {
  using namespace css_engine;
  std::vector<AncestorMemo> memos;
  // Same order as the selectors, so index i means the same selector in both.
  for (const Complex& complex : list_->selectors) memos.emplace_back(complex);
  const auto matches = [&](const GumboNode* element) {
    for (std::size_t i = 0; i < list_->selectors.size(); ++i) {
      if (match_from(list_->selectors[i], 0, element, &memos[i]) == Verdict::matched) return true;
    }
    return false;
  };
  std::vector<const GumboNode*> found;
  if (is_element(root) && matches(root)) found.push_back(root);
  if (holds_no_tree(root)) return found;
  // Each entry is a node and the index of its next child. The stack is explicit so that a deeply
  // nested page can't exhaust the call stack.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
  while (!stack.empty()) {
    // References into the stack: they must not be used after the emplace_back below, which may
    // move the entries. The child index is therefore advanced before that.
    auto& [node, next] = stack.back();
    const GumboVector* kids = children_of(node);
    if (kids == nullptr || next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const auto* kid = static_cast<const GumboNode*>(kids->data[next++]);
    if (!is_element(kid)) continue;
    if (matches(kid)) found.push_back(kid);
    // Children are visited before the next sibling, which gives document order. Templates and
    // noscripts can match themselves, but their contents are passed over.
    if (!holds_no_tree(kid)) stack.emplace_back(kid, 0);
  }
  return found;
}

// Blank text gets a sentence of its own, and any other failure quotes the trimmed text. The parsed
// list owns its strings, so the text needn't outlive the call, and copies of the selector can
// share the list because it is const.
std::expected<CssSelector, std::string> parse_css_selector(std::string_view text) {
  using namespace css_engine;
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(std::string(kEnterCssSelector));
  std::optional<CssSelectorList> list = Reader(trimmed).list();
  if (!list) return std::unexpected(fmt::format(kNotACssSelector, trimmed));
  return CssSelector(std::make_shared<const CssSelectorList>(std::move(*list)));
}

}  // namespace vantrel
