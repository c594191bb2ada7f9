/*
 * Checks how the If step decides and what it tells the user. Two tables drive evaluate_condition
 * and parse_finite_number directly, then describe_if and run_if are checked on small inputs, where
 * the same decision becomes a sentence or an output port. An unknown operator, a missing field or
 * text that isn't a number yields an answer of false or an empty result here, not an exception.
 * The tests share no state, so rows can be added in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/logic/logic_steps.hpp"

namespace vantrel::nodes {
namespace {

// Runs one row per call and expects the plain yes or no. Values that aren't text are compared
// through their JSON text, so 4.50 equals "4.5" and an array contains "\"b\"". Without match_case,
// É and é are the same letter, but ß isn't widened to SS, so "Straße" differs from "STRASSE".
TEST(EvaluateCondition, TheElevenComparisons) {
  struct Case {
    // Operator names are matched exactly: "bigger", "" and "EQUALS" fit none of them, and the
    // condition then simply doesn't hold.
    std::string op;
    // An empty optional means the field isn't in the input, while Json(nullptr) means it is there
    // and null. Both read as empty text, so both equal "".
    std::optional<Json> field;
    std::string value;
    // The wildcard operator pays no heed to this flag: "Report.PDF" passes "*.pdf; *.docx" even
    // when it is true.
    bool match_case;
    bool holds;
  };
  const std::optional<Json> missing;
  // Some rows guard rules that are easy to break. Patterns are split at semicolons and commas, and
  // a list with no pattern left, such as " ; , ", lets anything through. Greater and less compare
  // numbers: as text "9.5" would sort after "10", but as a number it is smaller. If either side
  // isn't a finite number, both answers are false, so less is not the opposite of greater. Blank
  // text counts as empty, but 0 and false don't, and equals doesn't trim " a".
  const std::vector<Case> cases = {
      {"equals", Json("paid"), "Paid", false, true},
      {"equals", Json("paid"), "Paid", true, false},
      {"not_equals", Json("paid"), "Paid", false, false},
      {"not_equals", Json("paid"), "Paid", true, true},
      {"equals", Json("ÉCOLE"), "école", false, true},
      {"equals", Json("Straße"), "STRASSE", false, false},
      {"equals", Json(42), "42", false, true},
      {"equals", Json(4.50), "4.5", false, true},
      {"equals", Json(true), "TRUE", false, true},
      {"equals", Json(" a"), "a", false, false},
      {"equals", Json(""), "", false, true},
      {"equals", Json(nullptr), "", false, true},
      {"equals", missing, "", false, true},
      {"equals", Json("a"), "", false, false},
      {"contains", Json("Invoice 42"), "invoice", false, true},
      {"contains", Json("Invoice 42"), "invoice", true, false},
      {"contains", Json("anything"), "", false, true},
      {"contains", missing, "", false, true},
      {"not_contains", Json("anything"), "", false, false},
      {"not_contains", missing, "x", false, true},
      {"starts_with", Json("Report.pdf"), "report", false, true},
      {"starts_with", Json("x"), "", false, true},
      {"ends_with", Json("Report.PDF"), ".pdf", false, true},
      {"ends_with", Json("Report.PDF"), ".pdf", true, false},
      {"ends_with", Json("x"), "", false, true},
      {"contains", Json::array({"a", "B"}), "\"b\"", false, true},
      {"contains", Json{{"k", 1}}, "{\"k\":1}", false, true},
      {"matches", Json("Report.PDF"), "*.pdf; *.docx", false, true},
      {"matches", Json("Report.PDF"), "*.pdf; *.docx", true, true},
      {"matches", Json("notes.docx"), "*.pdf, *.docx", false, true},
      {"matches", Json("Report.PDF"), "*.doc", false, false},
      {"matches", Json("Report.PDF"), "", false, true},
      {"matches", Json("Report.PDF"), " ; , ", false, true},
      {"matches", Json("a1"), "a?", false, true},
      {"greater", Json("9.5"), "10", false, false},
      {"greater", Json("12"), "10", false, true},
      {"greater", Json(12), "10", false, true},
      {"greater", Json("12 apples"), "10", false, false},
      {"greater", Json(" 12 "), " 10", false, true},
      {"greater", Json("12"), "ten", false, false},
      {"greater", missing, "-1", false, false},
      {"less", Json("9.5"), "10", false, true},
      {"less", Json("12"), "10", false, false},
      {"less", Json("-inf"), "0", false, false},
      {"empty", Json::array(), "", false, true},
      {"empty", Json::object(), "", false, true},
      {"empty", Json("   "), "", false, true},
      {"empty", missing, "", false, true},
      {"empty", Json(nullptr), "", false, true},
      {"empty", Json(false), "", false, false},
      {"empty", Json(0), "", false, false},
      {"empty", Json("x"), "", false, false},
      {"not_empty", Json::array(), "", false, false},
      {"not_empty", Json(0), "", false, true},
      {"bigger", Json("12"), "10", false, false},
      {"", Json("a"), "a", false, false},
      {"EQUALS", Json("a"), "a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_condition(c.op, c.field, c.value, c.match_case), c.holds)
        << c.op << " " << (c.field ? c.field->dump() : "(missing)") << " " << c.value << " " << c.match_case;
  }
}

// The text has to be a number from end to end once the blanks around it are gone; there is no
// reading of a leading part, so "12 apples" gives nothing.
TEST(ParseFiniteNumber, TheWholeTextAsADecimalNumber) {
  // A value too small for a double is accepted as 0 ("1e-999"), while one too large is refused.
  // The last row is the largest finite double, and "1.8e308" in the list below lies just past it.
  const std::vector<std::pair<std::string, double>> numbers = {
      {".5", 0.5},     {"5.", 5},       {"+1e3", 1000},   {" -2.5E-1 ", -0.25}, {"0", 0},
      {"007", 7},      {"1e+2", 100},   {"12", 12},       {"1e-999", 0},        {"\t3\n", 3},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& [text, value] : numbers) {
    const auto parsed = parse_finite_number(text);
    // Stops the test before the empty result would be dereferenced on the next line.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // Refused are other bases, digit separators, the names of infinity and NaN, signs or exponents
  // without digits, and digits outside ASCII.
  for (std::string text : {"0x10", "1,000", "inf", "-inf", "nan", "NaN", "Infinity", "1e999", "-1e999",
                           "1.8e308", "", " ", ".", "+", "-.", "e5", "1e", "1e+", "1.2.3", "--1", "1 2", "12 apples",
                           "0b1", "1_000", "٣", "1e5x"}) {
    EXPECT_EQ(parse_finite_number(text), std::nullopt) << text;
  }
}

// The sentence names the port first, then the field with its value, then the comparison worded as
// it turned out, so a failed "contains" reads "doesn't contain".
TEST(DescribeIf, SaysWhichWayTheInputGoes) {
  const Json invoice = {{"subject", "Invoice 42"}};
  EXPECT_EQ(describe_if({{"field", "subject"}, {"op", "contains"}, {"value", "invoice"}}, invoice),
            "Goes out of Yes: subject (“Invoice 42”) contains “invoice”.");
  EXPECT_EQ(describe_if({{"field", "subject"}, {"op", "contains"}, {"value", "invoice"}, {"matchCase", true}}, invoice),
            "Goes out of No: subject (“Invoice 42”) doesn't contain “invoice”.");
  // Makes 70 characters in 71 bytes, since é takes two in UTF-8. The sentence shows the first 60
  // and an ellipsis.
  const std::string seventy = std::string(69, 'a') + "é";
  EXPECT_EQ(describe_if({{"field", "text"}, {"op", "not_empty"}}, {{"text", seventy}}),
            "Goes out of Yes: text (“" + std::string(60, 'a') + "…”) isn't empty.");
  // Exactly 60 characters are shown whole, with no ellipsis. A failed "empty" reads the same as a
  // "not_empty" that holds; the port tells them apart.
  EXPECT_EQ(describe_if({{"field", "text"}, {"op", "empty"}}, {{"text", std::string(60, 'a')}}),
            "Goes out of No: text (“" + std::string(60, 'a') + "”) isn't empty.");
  EXPECT_EQ(describe_if({{"field", "size"}, {"op", "greater"}, {"value", "10"}}, Json::object()),
            "Goes out of No: size (not in the input) isn't more than “10”.");
  EXPECT_EQ(describe_if({{"field", "size"}, {"op", "less"}, {"value", "10"}}, {{"size", 4.5}}),
            "Goes out of Yes: size (“4.5”) is less than “10”.");
  // An operator without wording of its own falls back to "doesn't pass" and goes to No. The quoted
  // value keeps its capitals, although the comparison ignores case.
  EXPECT_EQ(describe_if({{"field", "name"}, {"op", "bigger"}, {"value", "Paid"}}, {{"name", "PAID"}}),
            "Goes out of No: name (“PAID”) doesn't pass “Paid”.");
  EXPECT_EQ(describe_if({{"field", "tags"}, {"op", "equals"}, {"value", "x"}}, {{"tags", Json::array({"A"})}}),
            "Goes out of No: tags (“[\"A\"]”) isn't “x”.");
}

// The step changes nothing in the input; its decision shows only in the port name, "true" or
// "false".
TEST(RunIf, HandsTheInputOnByTheDecidedPort) {
  RunContext context;
  const Json input = {{"name", "Report.PDF"}, {"size", 3}};
  const Json settings = {{"field", "name"}, {"op", "ends_with"}, {"value", ".pdf"}, {"matchCase", false}};
  auto yes = run_if(context, settings, input);
  ASSERT_TRUE(yes);
  // get_if gives null when the result holds another kind of output, so the assertion below also
  // proves that the step routed.
  const auto* routed = std::get_if<StepOutput::Routed>(&yes->result);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->port, "true");
  EXPECT_EQ(routed->value, input);
  // With case respected, "Report.PDF" no longer ends with ".pdf", and the same input leaves by the
  // other port.
  Json strict = settings;
  strict["matchCase"] = true;
  auto no = run_if(context, strict, input);
  ASSERT_TRUE(no);
  EXPECT_EQ(std::get<StepOutput::Routed>(no->result).port, "false");
  // Any input is handed on, whatever its type.
  auto text = run_if(context, {{"field", "x"}, {"op", "empty"}}, Json("plain"));
  // A plain string has no field "x", so the field counts as missing, "empty" holds and the port is
  // "true".
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<StepOutput::Routed>(text->result).value, "plain");
  EXPECT_EQ(std::get<StepOutput::Routed>(text->result).port, "true");
}

}  // namespace
}  // namespace vantrel::nodes
