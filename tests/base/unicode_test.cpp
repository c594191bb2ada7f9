#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Unicode, ScalarsWhiteSpaceAndCase) {
  EXPECT_EQ(scalar_count("a€😀"), 3u);
  EXPECT_EQ(scalar_count("a\xff" "b"), 3u);
  // The bounded count answers as the full one does, at and around the limit.
  for (std::string_view text : {"", "abc", "a€😀", "a\xff" "b", "€€€€", "abcdefgh"}) {
    for (std::size_t limit = 0; limit <= 9; ++limit) {
      EXPECT_EQ(more_scalars_than(text, limit), scalar_count(text) > limit) << text << " " << limit;
    }
  }
  EXPECT_EQ(utf8_scalars("é😀"), (std::u32string{U'é', U'😀'}));
  EXPECT_EQ(scalars_utf8(U"é😀"), "é😀");
  EXPECT_EQ(scalars_utf8(std::u32string{0xD800}), "\uFFFD");

  EXPECT_EQ(trim_unicode_space(" \t\u00a0\u2003x y\u3000\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // a zero-width space is not white space
  EXPECT_EQ(trim_unicode_space(" \u2028 "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // The end is found past ASCII and other spaces mixed, and a damaged sequence stays.
  EXPECT_EQ(trim_unicode_space("x\u3000 \n\u2003\t"), "x");
  EXPECT_EQ(trim_unicode_space("x \xC3 \n"), "x \xC3");
  EXPECT_EQ(trim_unicode_space("export function run() {}\n"), "export function run() {}");
  EXPECT_EQ(trim_unicode_space("\n\u00e9"), "\u00e9");

  // Collapsed runs, and a bound that never leaves a space last.
  const struct {
    std::u32string_view in;
    std::size_t most;
    std::u32string_view out;
  } collapsed[] = {
      {U" \t a \u3000\n b  ", std::u32string::npos, U"a b"}, {U"abc def", 4, U"abc"},
      {U"abc def", 5, U"abc d"},                                 {U"ab", 0, U""},
      {U"\u200b ", std::u32string::npos, U"\u200b"},
  };
  for (const auto& c : collapsed) {
    EXPECT_EQ(collapse_unicode_space(c.in, c.most), c.out) << scalars_utf8(c.in) << " " << c.most;
  }

  EXPECT_EQ(unicode_lower("ÉTÉ Straße ΣΑΣ"), "été straße σας");
  EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
  EXPECT_EQ(unicode_lower("A\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace vantrel
