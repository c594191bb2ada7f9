#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_size.hpp"
#include "support/json_reference_reader.hpp"

namespace vantrel {
namespace {

struct BadInput {
  std::string text;
  std::string error_part;
};

TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
  const std::vector<BadInput> cases = {
      {R"({"a":1,"a":2})", "invalid JSON at byte 10: duplicate member"},
      {R"({"x":{"name":1,"name":1}})", "invalid JSON at byte 21: duplicate member"},
      {R"({"a":1} x)", ""},
      {R"([1,2])" "\n]", ""},
      {R"({"a":1,})", ""},
      {"", ""},
      {"tru", ""},
      {"[1] [2]", ""},
      {std::string(129, '[') + std::string(129, ']'), "invalid JSON at byte 129: nests deeper than 128 levels"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: a byte-order mark"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_FALSE(r.error().starts_with("[json.exception")) << r.error();
  }
}

// What is read may be a token answer: a fault says where and what, never what was there.
TEST(StrictJson, ErrorsNeverQuoteTheText) {
  const std::string secret = "ya29.s3cret-token";
  const std::vector<std::string> texts = {
      R"({"access_token":")" + secret + "\n\"}",              // a control character inside a string
      R"({"access_token":)" + secret + "}",                    // a bare word
      R"({"access_token":")" + secret,                         // cut off
      R"({"access_token":")" + secret + R"("} )" + secret,     // trailing text
      R"({")" + secret + R"(":1,")" + secret + R"(":2})",      // a repeated member
  };
  for (const auto& text : texts) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("invalid JSON at byte ")) << r.error();
    EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("last read"), std::string::npos) << r.error();
  }
  EXPECT_EQ(parse_json("[1,tru]").error(), "invalid JSON at byte 7: syntax error while parsing value - invalid literal");
}

TEST(StrictJson, TakesDeepButAllowedNestingAndTrailingWhiteSpace) {
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  // A reader may allow more, or less, than the stored files' limit.
  EXPECT_TRUE(parse_json(std::string(256, '[') + std::string(256, ']'), 256).has_value());
  auto deep = parse_json(std::string(257, '[') + std::string(257, ']'), 256);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("deeper than 256"), std::string::npos) << deep.error();
  auto r = parse_json(" {\"b\":[1,{\"c\":null}],\"a\":\"x\"} \n\t");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(write_json(*r), R"({"a":"x","b":[1,{"c":null}]})");
}

TEST(StrictJson, KeepsNumberKindsApart) {
  auto r = parse_json(R"([18446744073709551615, -9223372036854775808, 5, 5.0, 1e2, -0])");
  ASSERT_TRUE(r.has_value()) << r.error();
  const Json& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(json_u64(a[0]), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json_i64(a[0]), std::nullopt);
  EXPECT_EQ(json_i64(a[1]), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json_u64(a[1]), std::nullopt);
  EXPECT_EQ(json_u64(a[2]), 5u);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(json_u64(a[3]), std::nullopt);
  EXPECT_EQ(json_f64(a[4]), 100.0);
  EXPECT_EQ(write_json(a), "[18446744073709551615,-9223372036854775808,5,5.0,100.0,0]");
}

TEST(StrictJson, OrderedReadKeepsMemberOrder) {
  auto r = parse_json_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(write_json(*r), R"({"z":1,"a":2})");
  EXPECT_FALSE(parse_json_ordered(R"({"z":1,"z":2})").has_value());
}

// Value kinds, member order and every double's bits, not just equality:
// 5 and 5.0 compare equal but are stored and written apart.
template <class J>
bool same_reading(const J& a, const J& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), k = b.begin(); i != a.end(); ++i, ++k) {
      if (i.key() != k.key() || !same_reading(*i, *k)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_reading(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.template get<double>()) == std::signbit(b.template get<double>()) && a == b;
  return a == b;
}

// The reader walks the text itself; it gives what the library's own parser
// with a builder per value gave, value for value and sentence for sentence.
TEST(StrictJson, AnswersAsTheLibraryReaderDid) {
  const std::vector<std::string> texts = {
      "", " ", "tru", "[1,tru]", "nul", "fals", "truex", "true false", "/", "/* c */ 1", "'a'", "NaN", "+1", ".5",
      "\xEF", "\xEF\xBB", "\xEFx", " \xEF", "{\"a\":1} x", "[1] [2]", "[1,2]\n]",
      "-", "-x", "1.", "1.e", "1e", "1e+", "1e+x", "01", "-01", "1.5.5", "1.5e3", "1E-2", "1e-400", "5e-324", "-0", "-0.0",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "123456789012345678901234",
      "\"abc", "\"a\\", "\"a\\x\"", "\"\\/\\b\\f\\n\\r\\t\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\uD800\"", "\"\\uD800\\\"",
      "\"\\uD800\\u\"", "\"\\uD800\\u12\"", "\"\\uD800\\u0041\"", "\"\\uDC00\"", "\"\\uD83D\\uDE00\"", "\"\\u0000\\u00e9\\u20AC\"",
      "\"\xC3\xA9\"", "\"\xC3\"", "\"\xC3", "\"\xE0\x80\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"",
      "\"\xFF\"", "\"\x80\"", "\"\xC0\xAF\"", "\"a\tb\"", "\"\x01\"", "\"\x1f\"", "\"\x7f\"", "\"\n\"", "\"\b\"", "\"\x0b\"",
      "{", "{\"a\"", "{\"a\":", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\":1,2}", "{\"a\":1,}", "[", "[1", "[1,", "[1 2]",
      "[,]", "[]", "{}", ":", ",", "]", "}", "{\"b\":1,\"a\":2,\"c\":{}}", "{\"a\":1,\"b\":2,\"a\":3}", "{\"b\":1,\"a\":2,\"b\":3}",
      "{\"a\":\"x\"\"b\"}", std::string(129, '{'), std::string(128, '[') + std::string(128, ']'),
      "[\"abcdefghijklmnop\\nqrstuvwxyz0123456789\",\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 abcdefghij\\\"\"]",
      "  {\"x\" : [ 1 , 2.5e1, -3 ], \"\" : {\"\":null}}  \n\t\r",
  };
  for (const auto& text : texts) {
    for (std::size_t depth : {kMaxJsonDepth, std::size_t{2}}) {
      auto now = parse_json(text, depth);
      auto before = testing::reference_json::parse<Json>(text, depth);
      ASSERT_EQ(now.has_value(), before.has_value()) << text;
      if (now) {
        EXPECT_TRUE(same_reading(*now, *before)) << text << " -> " << write_json(*now);
      } else {
        EXPECT_EQ(now.error(), before.error()) << text;
      }
      auto ordered = parse_json_ordered(text, depth);
      auto ordered_before = testing::reference_json::parse<OrderedJson>(text, depth);
      ASSERT_EQ(ordered.has_value(), ordered_before.has_value()) << text;
      if (ordered) {
        EXPECT_TRUE(same_reading(*ordered, *ordered_before)) << text;
      } else {
        EXPECT_EQ(ordered.error(), ordered_before.error()) << text;
      }
    }
  }
}

// Plain runs of a string are passed over a word at a time: a quote, escape,
// control byte or UTF-8 byte, good or bad, at any place in or across a word
// ends the run at that byte, with the library reader's answer or fault.
TEST(StrictJson, ReadsAStringEndingAtEveryPlaceInAWord) {
  for (const std::string special : {"\"", "\\n", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9", "\xc3", "\xff"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = "abcdefghijklmnopq";
      text.insert(at, special);
      for (const std::string& whole : {"\"" + text + "\"", "[\"" + text + "\",\"rs\"]"}) {
        auto now = parse_json(whole);
        auto before = testing::reference_json::parse<Json>(whole, kMaxJsonDepth);
        ASSERT_EQ(now.has_value(), before.has_value()) << whole;
        if (now) {
          EXPECT_EQ(*now, *before) << whole;
        } else {
          EXPECT_EQ(now.error(), before.error()) << whole;
        }
      }
    }
  }
}

// Where the library's parser was wrong for a strict reader: it quoted a
// number too large for a double in its sentence, and it took a zero byte
// for the end of the text, so anything after one was never read.
TEST(StrictJson, RefusesWhatTheLibraryReaderGotWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1e400]", "invalid JSON at byte 6: number overflow"},
      {"{\"token\":-12345678901234567890e999}", "invalid JSON at byte 34: number overflow"},
      {std::string("{}\0{\"more\":1}", 13), "invalid JSON at byte 3: syntax error while parsing value - invalid literal"},
      {std::string("[1,\0]", 5), "invalid JSON at byte 4: syntax error while parsing value - invalid literal"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(r.error().find("12345"), std::string::npos);
  }
}

TEST(JsonNumbers, DoublesAreShortestRoundTripText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text);
    if (std::isfinite(value)) {
      auto back = parse_json(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(back->get<double>(), value) << text;
    }
  }
}

TEST(JsonWriter, PrettyLayoutKeepsCallerOrder) {
  OrderedJson record;
  record["id"] = "abc";
  record["enabled"] = true;
  record["nodes"] = OrderedJson::array({1, 2.5});
  record["empty"] = OrderedJson::object();
  record["none"] = OrderedJson::array();
  EXPECT_EQ(write_json_pretty(record),
            "{\n"
            "  \"id\": \"abc\",\n"
            "  \"enabled\": true,\n"
            "  \"nodes\": [\n"
            "    1,\n"
            "    2.5\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(write_json(record), R"({"id":"abc","enabled":true,"nodes":[1,2.5],"empty":{},"none":[]})");
}

// Plain stretches are passed over a word at a time, and plain ASCII is
// copied whole: an escape at any place in or across a word, among plain
// ASCII or beside multi-byte text, comes out as the library writes it.
TEST(JsonWriter, EscapesAtEveryPlaceInAWord) {
  for (const std::string base : {"abcdefgh" "\xc3\xa9" "ijklmnop", "abcdefghijklmnopq"}) {
    for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9"}) {
      for (std::size_t at = 0; at <= 17; ++at) {
        if (at == 9 && base[8] != 'i') continue;  // inside the two bytes of "é"
        std::string text = base;
        text.insert(at, special);
        std::string out = "[";
        append_json_string(out, text);
        EXPECT_EQ(out, "[" + nlohmann::json(text).dump()) << base << " " << at;
      }
    }
  }
}

TEST(JsonWriter, EscapesControlsAndMendsBrokenText) {
  Json v = std::string("q\"b\\\n\t\x01\x7f é \xff");
  EXPECT_EQ(write_json(v), "\"q\\\"b\\\\\\n\\t\\u0001\x7f é \xEF\xBF\xBD\"");
  EXPECT_EQ(write_json(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonWriter, OneDecimalRoundsHalvesAwayFromZero) {
  struct Case {
    double value;
    Json written;
  };
  for (const Case& c : {Case{12.25, 12.3}, Case{-12.25, -12.3}, Case{1280.0 / 1024, 1.3}, Case{262144.0 / 1048576, 0.3},
                        Case{0.04, 0.0}, Case{7.0, 7.0}, Case{std::nan(""), nullptr},
                        Case{std::numeric_limits<double>::infinity(), nullptr}}) {
    EXPECT_EQ(one_decimal(c.value), c.written) << c.value;
  }
}

// Size limits count the text instead of writing it: the count must be the
// written length exactly, or a limit would move.
TEST(JsonTextSize, EqualsTheWrittenLengthByteForByte) {
  std::string every_control;
  for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
  const std::vector<Json> values{
      Json(),
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -3.5,
      1e16,
      1.5e-7,
      5e-324,
      -1.7976931348623157e308,
      7.0,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      "",
      "plain words",
      "q\"b\\/\b\f\n\r\t" + every_control + "\x7f",
      std::string("nul \0 inside", 12),
      "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80 and \xe2\x80\xa8",
      "broken \xff\xc3 and \xed\xa0\x80 text",
      std::string(40, 'a') + "\n" + std::string(40, 'b'),
      Json::array(),
      Json::object(),
      Json::array({1, "two", nullptr, Json::array({Json::object()})}),
      Json{{"k\"ey", "v\n"}, {"\xc3\xa9", {{"inner", Json::array({0.5, -0.0, 12345678901234567890ull})}}}, {"", ""}},
  };
  for (const Json& value : values) EXPECT_EQ(json_text_size(value), write_json(value).size()) << write_json(value);
  // Text is read a word at a time: an escape or a multi-byte letter at any place in or across a word.
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x7f", "\xc3\xa9", "\xe2\x80\xa6", "\xff"}) {
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text(17, 'a');
      text.insert(at, special);
      EXPECT_EQ(json_text_size(Json(text)), write_json(Json(text)).size()) << at;
    }
  }

  Json deep = "bottom";
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) {
    deep = i % 2 ? Json::array({deep, i}) : Json{{"d", deep}, {"n", -static_cast<std::int64_t>(i)}};
  }
  EXPECT_EQ(json_text_size(deep), write_json(deep).size());
}

}  // namespace
}  // namespace vantrel
