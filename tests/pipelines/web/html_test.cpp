#include "pipelines/web/html.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// What the full HTML parser makes of a fragment.
std::string parsed_text(const std::string& html) {
  const HtmlDocument fragment = HtmlDocument::parse_fragment(html);
  std::string buffer;
  collect_element_text(fragment.root(), buffer);
  return normalize_page_text(buffer);
}

TEST(HtmlFragmentText, ReadsAsTheFullParserDoes) {
  // Small tidy pieces take a short way; every case must read as the parser reads it.
  const std::vector<std::string> fragments = {
      "<p>What's new in v2:</p><ul><li>Faster</li><li>Smaller</li></ul>",
      "Plain &amp; simple &lt;tag&gt; &quot;q&quot; &#39;s&#39; &#x263A; caf&eacute;&nbsp;bar",
      "<p>a<div>b</div>c</p>",
      "<b><p>x</b>y</p>",
      "<a href=\"/x?a=1&b=2\" title='a > b'>link</a> after",
      "<a href = \"x>y\">z</a>",
      "1 < 2 and 3 > 2 & done",
      "line\r\nbreak\rhere<br/>next<BR>last",
      "<pre>\n  code\n</pre>tail",
      "<!-- note --><p>kept</p><!---->",
      "<h1>T</h1><h2>S</h2>text<blockquote>q</blockquote>",
      "<img src=x alt=\"alt text\"><span>s</span><em>e</em><code>c</code>",
      "<p>one<p>two<li>three",
      "&amp &unknown; &#0; &#128; &#xD800; &",
      "<table><tr><td>cell</td></tr>moved</table>",
      "<script>hidden()</script><style>p{}</style>shown<svg><text>no</text></svg>",
      "<textarea><p>raw</p></textarea><title>t</title>",
      "<p>unclosed <b>bold",
      "<![CDATA[x]]><?pi x?></ nope><!doctype html>end",
      "<a\"b>x</a>",
      "<p class=a\"b>x</p>",
      "<div><p>nested</p><p>blocks</p></div><section>s</section><article>a</article>",
  };
  for (const std::string& html : fragments) EXPECT_EQ(html_fragment_text(html), parsed_text(html)) << html;
}

TEST(HtmlFragmentText, PlainTextIsOnlyNormalised) {
  EXPECT_EQ(html_fragment_text("  two   words \n\n next line "), "two words\nnext line");
  EXPECT_EQ(html_fragment_text("bad \xFF byte"), "bad \uFFFD byte");
}

}  // namespace
}  // namespace vantrel
