/*
 * Compares two ways of getting text out of HTML, and checks how HtmlDocument::parse limits
 * nesting. The fragment tests run html_fragment_text beside a complete parse, or against literal
 * text where the result is short. The nesting tests build long pages with repeated(), parse them,
 * then count elements through CSS selectors and measure the tree with tree_depth. One nesting test
 * proves that ordinary pages lose nothing to the limit, the other that very deep pages stop at it
 * and still keep their text, so a change to the limit has to satisfy both.
 */
#include "pipelines/web/html.hpp"

#include <gumbo.h>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pipelines/web/css.hpp"

namespace vantrel {
namespace {

// What the full HTML parser makes of a fragment.
std::string parsed_text(const std::string& html) {
  // The node from root() is used only while fragment is in scope. The text passes through the same
  // normalisation as page text, so a comparison does not hinge on raw white space.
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
  // The expected side is computed, not written out, so a case states only that both routes agree.
  // In "<p>a<div>b</div>c</p>", for instance, the div closes the open p and the late </p> makes an
  // empty one, which a plain tag stripper would not know.
  for (const std::string& html : fragments) EXPECT_EQ(html_fragment_text(html), parsed_text(html)) << html;
}

// Runs of spaces shrink to one, blank lines vanish and a single line break stays. A byte that is
// not valid UTF-8 becomes U+FFFD instead of being dropped.
TEST(HtmlFragmentText, PlainTextIsOnlyNormalised) {
  EXPECT_EQ(html_fragment_text("  two   words \n\n next line "), "two words\nnext line");
  EXPECT_EQ(html_fragment_text("bad \xFF byte"), "bad \uFFFD byte");
}

// Gumbo (built with its asserts on) asserts on this fragment: the reader
// drops that parse and reads the text as a whole document, and the parser
// keeps working for the next page.
TEST(HtmlFragmentText, AFragmentTheParserGivesUpOnIsReadAsADocument) {
  const std::string html = "<p>Price cut</p><svg><head><title><template></template></body>";
  const HtmlDocument fragment = HtmlDocument::parse_fragment(html);
  EXPECT_TRUE(fragment.unreadable());
  // Even after a dropped parse, root() can be walked: it is an element with no children, so a
  // caller that ignores unreadable() gets empty text.
  EXPECT_EQ(fragment.root()->v.element.children.length, 0u);
  const HtmlDocument document = HtmlDocument::parse(html);
  EXPECT_FALSE(document.unreadable());
  // In a document, <head> ends the svg and is itself ignored, and <title> then reads everything up
  // to the end of input as plain text. That is why the template and body tags come out literally.
  EXPECT_EQ(html_fragment_text(html), "Price cut\n<template></template></body>");
  EXPECT_EQ(html_fragment_text("<p>a</p><div>b</div><svg>c</svg>"), "a\nb");
}

// times must not be negative, because the cast would turn it into a huge size for reserve.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The deepest element of the tree, counted from the document.
std::size_t tree_depth(const GumboNode* document) {
  // The walk keeps its own stack, so the depth of the tree under test cannot exhaust the call
  // stack. Text nodes count too: for "<p>x" the document is 0, html 1, body 2, p 3 and the text 4.
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> todo{{document, 0}};
  while (!todo.empty()) {
    // The pair is copied out, since a reference into the vector would dangle after pop_back.
    auto [node, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    // Gumbo keeps node data in a union, so the children must be read through the member that fits
    // the node type. Text and comment nodes have no children and give a null pointer.
    const GumboVector* kids = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                              : (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
                                  ? &node->v.element.children
                                  : nullptr;
    for (unsigned i = 0; kids != nullptr && i < kids->length; ++i) {
      todo.emplace_back(static_cast<const GumboNode*>(kids->data[i]), depth + 1);
    }
  }
  return deepest;
}

// The selector must be valid, as value() is taken without a check.
std::size_t picked(const HtmlDocument& document, std::string_view selector) {
  return parse_css_selector(selector).value().select(document.document()).size();
}

TEST(HtmlNesting, OrdinaryPagesKeepEveryElementWhereTheParserPutsIt) {
  // Many elements whose end tags may be left out, none of them deep: the
  // bound must count them as the parser closes them.
  const struct {
    std::string page;
    // Each selector is paired with its exact number of matches. 1000 rows of "<tr><td>a<td>b" must
    // give 1000 tr and 2000 td. Tags inside a script, textarea or comment are only text, so div
    // counts 0 there while the p behind them must still be found.
    std::vector<std::pair<std::string_view, std::size_t>> counts;
  } cases[] = {
      {"<ul>" + repeated("<li>item", 2000), {{"ul > li", 2000}}},
      {repeated("<p>para", 2000), {{"body > p", 2000}}},
      {"<table>" + repeated("<tr><td>a<td>b", 1000), {{"tbody > tr", 1000}, {"tr > td", 2000}}},
      {"<table><tr>" + repeated("<td><font color=red>x", 1000), {{"tr > td", 1000}, {"td > font", 1000}}},
      {"<dl>" + repeated("<dt>term<dd>meaning", 1000), {{"dl > dd", 1000}, {"dl > dt", 1000}}},
      {"<select>" + repeated("<option>o", 2000), {{"select > option", 2000}}},
      {repeated("<svg><path d='M0'/><circle r=1 /></svg><p>n</p>", 2000), {{"body > p", 2000}, {"svg > path", 2000}}},
      {repeated("<p>a<b>b</b><br><img src=x><input></p>", 2000), {{"p > b", 2000}, {"body > p", 2000}}},
      {"<script>" + repeated("<div>", 2000) + "</script><p>after</p>", {{"body > p", 1}, {"div", 0}}},
      {"<textarea>" + repeated("<div>", 2000) + "</textarea><p>after</p>", {{"body > p", 1}, {"div", 0}}},
      {"<!--" + repeated("<div>", 2000) + "--><p>after</p>", {{"body > p", 1}, {"div", 0}}},
      {repeated("<h2>title<p>text", 1000), {{"body > h2", 1000}, {"h2 > p", 1000}}},
      {repeated("<div><span>a</div>", 2000), {{"body > div", 2000}, {"div > span", 2000}}},
      {repeated("<a href=x>link<a href=y>next", 1000), {{"body > a", 2000}}},
  };
  for (const auto& c : cases) {
    const HtmlDocument document = HtmlDocument::parse(c.page);
    for (const auto& [selector, count] : c.counts) {
      EXPECT_EQ(picked(document, selector), count) << selector << " on " << c.page.substr(0, 60);
    }
    // The td and font page reaches only 8: html, body, table, tbody, tr, td, font, text. Siblings
    // wrongly nested in each other would go far past 16.
    EXPECT_LT(tree_depth(document.document()), 16u) << c.page.substr(0, 60);
  }
}

TEST(HtmlNesting, DeepPagesStopAtTheBoundWithTheirText) {
  const std::size_t slack = 8;  // html, body and the elements the parser adds itself
  const struct {
    std::string name;
    std::string page;
    // Text expected from the body after normalisation, whatever number of tags was left out on the
    // way.
    std::string text;
  } cases[] = {
      {"inline", "<div>top " + repeated("<span><b><i>", 100'000) + "bottom", "top bottom"},
      {"div", repeated("<div>", 300'000) + "bottom" + repeated("</div>", 300'000), "bottom"},
      {"table", repeated("<table><td>", 100'000) + "cell", "cell"},
      {"list", repeated("<li><ul>", 100'000) + "item", "item"},
      {"moved formatting", repeated("<b><div>", 50'000) + "x" + repeated("</b>", 50'000), "x"},
      {"foreign", "<svg><foreignObject>" + repeated("<div/>", 100'000) + "in", ""},  // svg text never counts
      {"svg", "<svg>" + repeated("<g>", 100'000) + "</svg><p>after</p>", "after"},
      {"headings", repeated("<h1><div>", 100'000) + "h", "h"},
  };
  for (const auto& c : cases) {
    const HtmlDocument document = HtmlDocument::parse(c.page);
    EXPECT_LE(tree_depth(document.document()), kHtmlMostDepth + slack) << c.name;
    std::string buffer;
    for (const auto* body : parse_css_selector("body").value().select(document.document())) {
      collect_element_text(body, buffer);
    }
    EXPECT_EQ(normalize_page_text(buffer), c.text) << c.name;
  }
  // Past the bound tags are left out; their text joins the deepest element.
  const HtmlDocument deep = HtmlDocument::parse(repeated("<div>", 1000) + "<p id=price>9</p>");
  // Exactly kHtmlMostDepth of the 1000 divs remain, so html and body do not use up the limit. The
  // p lies beyond it and #price finds nothing, though its "9" is kept.
  EXPECT_EQ(picked(deep, "div"), kHtmlMostDepth);
  EXPECT_EQ(picked(deep, "#price"), 0u);
  // Each div in the chain is the only element in its parent, so all of them match, and back() is
  // the innermost one when select lists matches in document order.
  const auto last = parse_css_selector("div:last-child").value().select(deep.document());
  ASSERT_FALSE(last.empty());
  std::string text;
  collect_element_text(last.back(), text);
  EXPECT_EQ(normalize_page_text(text), "9");
}

}  // namespace
}  // namespace vantrel
