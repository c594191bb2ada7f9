/*
 * These tests check the parts of the custom step that work without running a script.
 * parse_field_list turns the text of a settings field into names and types or into one sentence,
 * and validation, the input note and the list of test inputs are checked against the same
 * notation. The last test pins the step's record: its example script, form order and function
 * pointers. Expected sentences are compared in full, so a change of wording in the step has to be
 * made here too.
 */
#include "pipelines/nodes/custom/custom_step.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "commands/commands.hpp"
#include "pipelines/commands/step_test.hpp"
#include "pipelines/kinds/builders.hpp"

namespace vantrel::nodes {
namespace {

using Fields = std::vector<FieldDecl>;

// Pieces are split at commas and line breaks, and empty pieces are skipped, so a list of
// separators alone is valid and empty. Trimming covers wide and no-break spaces. A piece without a
// type, or with nothing after its colon, is any. Types ignore case and have synonyms, but names
// keep their case, so A and a are two fields.
TEST(CustomFieldList, ReadsNamesAndTypes) {
  // Sixty characters is the longest name accepted; the next test refuses sixty-one.
  const std::string sixty(60, 'a');
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"text: text, amount: number", {{"text", FieldType::text}, {"amount", FieldType::number}}},
      {"a", {{"a", FieldType::any}}},
      {"a:", {{"a", FieldType::any}}},
      {"a: any", {{"a", FieldType::any}}},
      {"a: TEXT", {{"a", FieldType::text}}},
      {"x: TeXt", {{"x", FieldType::text}}},
      {"a: string", {{"a", FieldType::text}}},
      {"a: array", {{"a", FieldType::list}}},
      {"a: yes/no, b: bool, c: Boolean", {{"a", FieldType::yes_no}, {"b", FieldType::yes_no}, {"c", FieldType::yes_no}}},
      {"o: object", {{"o", FieldType::object}}},
      {"a\nb: list", {{"a", FieldType::any}, {"b", FieldType::list}}},
      {"\u3000total\u00a0:\tnumber ", {{"total", FieldType::number}}},
      {",\n,, \n", {}},
      {"", {}},
      {"_a", {{"_a", FieldType::any}}},
      {sixty, {{sixty, FieldType::any}}},
      {"A, a", {{"A", FieldType::any}, {"a", FieldType::any}}},
  };
  for (const auto& [text, fields] : cases) {
    const auto parsed = parse_field_list(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, fields) << text;
  }
}

// Only one sentence comes back, for the leftmost fault. Within a piece the type is checked before
// repetition, so "a, a: foo" complains about foo and not about the second a. Only the first colon
// splits, which makes "b:c" the type in "a:b:c". The faulty text is quoted as typed, capitals
// included.
TEST(CustomFieldList, TheFirstFaultyPieceGivesItsSentence) {
  const std::string name_rule = " isn't a field name (letters, digits and _; starting with a letter)";
  const std::string type_rule = " isn't a type: use text, number, yes/no, list, object or any";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1a: text", "“1a”" + name_rule},
      {": text", "“”" + name_rule},
      {std::string(61, 'a'), "“" + std::string(61, 'a') + "”" + name_rule},
      {"é", "“é”" + name_rule},
      {"a-b: text", "“a-b”" + name_rule},
      {"a: foo", "“foo”" + type_rule},
      {"a: Foo Bar", "“Foo Bar”" + type_rule},
      {"a:b:c", "“b:c”" + type_rule},
      {"a, a", "“a” is listed twice"},
      {"a, a: foo", "“foo”" + type_rule},
      {"ok, 1a, a: foo", "“1a”" + name_rule},
  };
  for (const auto& [text, sentence] : cases) {
    const auto parsed = parse_field_list(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), sentence) << text;
  }
}

TEST(CustomValidate, ProblemsInTheirOrder) {
  const Json usable = {{"source", "export function run(input) { return { n: 1 } }"}, {"inputs", ""}, {"outputs", "n: number"}};
  // Each case starts from usable settings and replaces just the keys it names, so a problem in the
  // result comes from those changes alone.
  auto with = [&](Json changes) {
    Json settings = usable;
    settings.update(changes);
    return settings;
  };
  const std::string kExport = "The code must export a run function: export function run(input) { … }";
  // Problems come in the order source, inputs, outputs. Blank source or a value that isn't a
  // string gives only the first sentence, not the one about the export as well. Text that merely
  // mentions run, as in "// run later", gives no problem. Inputs that aren't a string count as
  // none, while " , " as outputs parses to an empty list and is then reported.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {usable, {}},
      {with({{"source", "  \n "}}), {"Write the code (or let the local AI write it)"}},
      {with({{"source", 42}}), {"Write the code (or let the local AI write it)"}},
      {with({{"source", "export function go() {}"}}), {kExport}},
      {with({{"source", "// run later"}}), {}},
      {with({{"inputs", "1a"}}),
       {"Fields it reads: “1a” isn't a field name (letters, digits and _; starting with a letter)"}},
      {with({{"inputs", 5}}), {}},
      {with({{"outputs", "a, a"}}), {"Fields it adds: “a” is listed twice"}},
      {with({{"outputs", " , "}}), {"List at least one field it adds"}},
      {with({{"source", ""}, {"inputs", "a: foo"}, {"outputs", ""}}),
       {"Write the code (or let the local AI write it)",
        "Fields it reads: “foo” isn't a type: use text, number, yes/no, list, object or any",
        "List at least one field it adds"}},
  };
  for (const auto& [settings, problems] : cases) EXPECT_EQ(custom_validate(settings), problems) << settings;
  EXPECT_EQ(custom_validate(Json::object()),
            (std::vector<std::string>{"Write the code (or let the local AI write it)", "List at least one field it adds"}));
}

// The note looks for declared names in the earlier output and lists those that are absent. Null
// counts as an object without fields, so both names are listed; a list, string, number or boolean
// gives no note. A faulty inputs list gives none either, as custom_validate reports that.
TEST(CustomInputNote, NamesWhatTheStepBeforeDoesntPassOn) {
  const Json settings = {{"inputs", "text: text, amount: number"}};
  const std::string both = "In a run it stops here: the step before doesn't pass on {{text}}, {{amount}}.";
  EXPECT_EQ(custom_input_note(settings, nullptr), both);
  EXPECT_EQ(custom_input_note(settings, Json::object()), both);
  EXPECT_EQ(custom_input_note(settings, Json{{"text", "hi"}}),
            "In a run it stops here: the step before doesn't pass on {{amount}}.");
  EXPECT_EQ(custom_input_note(settings, Json{{"text", "hi"}, {"amount", 2}}), std::nullopt);
  for (const Json& other : {Json::array({Json{{"text", "hi"}}}), Json("hello"), Json(5), Json(true)}) {
    EXPECT_EQ(custom_input_note(settings, other), std::nullopt) << other;
  }
  EXPECT_EQ(custom_input_note({{"inputs", "1a"}}, nullptr), std::nullopt);
  EXPECT_EQ(custom_input_note({{"inputs", ""}}, nullptr), std::nullopt);
}

TEST(CustomStepInputs, ATestIsToldEveryDeclaredInputWithItsType) {
  // The built-in commands are set up before the service is looked up, and the ASSERT below guards
  // the pointer before it is called.
  commands::built_in_commands();
  const auto* declared = step_test_services().custom_step_inputs.get();
  ASSERT_TRUE(declared);
  const auto inputs = (*declared)(Json{{"inputs", "a: text, b: number, c: yes/no, d: list, e: object, f"}});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& input : inputs) got.emplace_back(input.name, input.type);
  // The type names handed to a test differ from the notation in one place: yes/no is passed on as
  // yesNo.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "text"}, {"b", "number"}, {"c", "yesNo"}, {"d", "list"}, {"e", "object"}, {"f", "any"}}));
  EXPECT_TRUE((*declared)(Json{{"inputs", "1a"}}).empty());
  // An object that holds some of them supplies those.
  EXPECT_EQ(custom_step_inputs(Json{{"inputs", "a, b"}}, Json{{"b", nullptr}}), (Fields{{"a", FieldType::any}}));
}

TEST(CustomRecord, TheExampleScriptAndTheSettingsForm) {
  const NodeSpecs specs = custom_node_specs();
  ASSERT_EQ(specs.size(), 1u);
  const NodeSpec& spec = specs[0];
  EXPECT_EQ(spec.type_id, "custom.script");
  EXPECT_EQ(spec.kind, NodeKind::action);
  EXPECT_EQ(spec.testable.mode, Testable::Mode::describes);
  const std::string source = spec.default_config["source"];
  // The length is counted in Unicode scalars, not bytes. Any edit of the example script has to
  // update this number and, if lines change, the next one.
  EXPECT_EQ(scalar_count(source), 232u);
  EXPECT_EQ(std::count(source.begin(), source.end(), '\n'), 6);
  EXPECT_TRUE(source.ends_with("}\n"));
  EXPECT_EQ(spec.config_schema["order"], Json::array({"name", "description", "inputs", "outputs", "readFiles",
                                                      "timeLimit", "memoryMb", "source"}));
  EXPECT_EQ(spec.config_schema["required"], Json::array({"source"}));
  // A newly added step must start without problems, so the default settings have to pass the
  // step's own validation.
  EXPECT_TRUE(custom_validate(spec.default_config).empty());
  EXPECT_EQ(spec.run, &custom_run);
  EXPECT_EQ(spec.test_note, &custom_input_note);
}

}  // namespace
}  // namespace vantrel::nodes
