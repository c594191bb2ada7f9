/*
 * Checks the filling of {{name}} placeholders in a text from a JSON input. A name is a dotted
 * path; text is inserted as it is, other values as compact JSON, and null or a failed lookup as
 * nothing. Names that start with "trigger." are looked up in a slot that belongs to the thread and
 * is set for the length of a callback; while it is empty they read the input like other names. The
 * remaining tests cover the path walk and the search for names in texts and settings.
 */
#include "pipelines/kinds/template.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

// The key "a.b" can't be reached by a path, as the dot splits it, and "trigger" is a member of the
// input that the slot can hide.
Json template_context() {
  return Json::parse(R"({
    "name": "Ana", "count": 3, "flag": true, "ratio": 2.5, "nothing": null, "empty": "",
    "tags": ["a", "b"], "obj": {"z": 1, "a": [true, null]},
    "html": "<b>bold</b>", "braces": "{{name}}",
    "items": [{"title": "A"}, {"title": "B"}],
    "trigger": {"subject": "from the input"},
    "a.b": "dotted key", "spaced": "yes"
  })");
}

struct RenderCase {
  std::string text;
  std::string expected;
};

TEST(RenderTemplate, FillsPlaceholdersFromTheInput) {
  // A placeholder runs from "{{" to the next "}}". In "{{x {{y}} z}}" the name is therefore "x
  // {{y", which isn't found, and " z}}" stays as text. The index 18446744073709551616 is 2 to the
  // power of 64: it must count as not found, since wrapped to 64 bits it would be 0 and pick the
  // first item.
  const std::vector<RenderCase> cases = {
      {"Hi {{ name }}!", "Hi Ana!"},
      {"Hi {{nothing}}!", "Hi !"},
      {"Hi {{missing}}!", "Hi !"},
      {"[{{empty}}]", "[]"},
      {"{{count}} items", "3 items"},
      {"{{flag}} items", "true items"},
      {"{{ratio}}", "2.5"},
      {"{{tags}}", R"(["a","b"])"},
      {"{{obj}}", R"({"a":[true,null],"z":1})"},
      {"{{html}}", "<b>bold</b>"},
      // What a placeholder inserts is never rendered again.
      {"{{braces}}", "{{name}}"},
      {"{{\u00a0name\u2003}}", "Ana"},
      // Unclosed and stray braces stay as they are.
      {"a {{b", "a {{b"},
      {"a }} b", "a }} b"},
      {"{{name}} {{b", "Ana {{b"},
      {"{{x {{y}} z}}", " z}}"},
      {"{{name}}{{name}}", "AnaAna"},
      {"{{{name}}}", "}"},
      {"", ""},
      // Paths: members by exact key, elements by decimal index.
      {"{{items.1.title}}", "B"},
      {"{{items.+1.title}}", "B"},
      {"{{items.0001.title}}", "B"},
      {"{{items.-1.title}}", ""},
      {"{{items.01x}}", ""},
      {"{{items.2.title}}", ""},
      {"{{items.+.title}}", ""},
      {"{{items. 1.title}}", ""},
      {"{{items.18446744073709551616}}", ""},
      {"{{items..title}}", ""},
      {"{{a.b}}", ""},
      {"{{name.first}}", ""},
      {"{{Name}}", ""},
      // With the slot empty, trigger names read the input.
      {"{{trigger.subject}}", "from the input"},
      {"{{trigger}}", R"({"subject":"from the input"})"},
  };
  const Json context = template_context();
  for (const auto& c : cases) EXPECT_EQ(render_template(c.text, context), c.expected) << c.text;
}

TEST(RenderTemplate, EmptyNameInsertsTheWholeInput) {
  const Json context = Json::parse(R"({"b":1,"a":"x"})");
  EXPECT_EQ(render_template("{{}}", context), R"({"a":"x","b":1})");
  EXPECT_EQ(render_template("{{ }}", context), R"({"a":"x","b":1})");
  EXPECT_EQ(render_template("<{{}}>", Json("plain")), "<plain>");
}

TEST(RenderTemplate, TriggerNamesReadTheThreadsTriggerOutput) {
  const Json context = template_context();
  const Json trigger = Json::parse(R"({"subject":"Hello","list":[1,2]})");
  run_with_trigger_output(&trigger, [&] {
    EXPECT_EQ(render_template("{{trigger.subject}}", context), "Hello");
    EXPECT_EQ(render_template("{{ trigger.list.1 }}", context), "2");
    // After the prefix comes an empty path, which stands for the whole trigger output.
    EXPECT_EQ(render_template("{{trigger.}}", context), R"({"list":[1,2],"subject":"Hello"})");
    EXPECT_EQ(render_template("{{trigger.missing}}", context), "");
    // "trigger" alone is never a trigger name.
    EXPECT_EQ(render_template("{{trigger}}", context), R"({"subject":"from the input"})");
    EXPECT_EQ(lookup_placeholder(context, " trigger.subject "), Json("Hello"));
  });
  // Afterwards the slot is as it was: empty, so the input answers again.
  EXPECT_EQ(render_template("{{trigger.subject}}", context), "from the input");
  EXPECT_EQ(set_trigger_output(std::nullopt), std::nullopt);
}

TEST(RenderTemplate, TriggerOutputSlotIsPerThreadAndRestoredAfterNesting) {
  const Json outer = Json{{"x", "outer"}};
  const Json inner = Json{{"x", "inner"}};
  std::string seen_on_other_thread;
  run_with_trigger_output(&outer, [&] {
    // Json() is null and has no members, which leaves the slot as the sole possible source of a
    // value.
    run_with_trigger_output(&inner, [&] { EXPECT_EQ(render_template("{{trigger.x}}", Json()), "inner"); });
    EXPECT_EQ(render_template("{{trigger.x}}", Json()), "outer");
    // A null pointer empties the slot for the inner run, so the name is looked up in the input.
    run_with_trigger_output(nullptr, [&] {
      EXPECT_EQ(render_template("{{trigger.x}}", Json{{"trigger", {{"x", "input"}}}}), "input");
    });
    std::thread other([&] { seen_on_other_thread = render_template("{{trigger.x}}", Json()); });
    // Joined while the outer run still holds its value, so the empty result shows that the slot
    // isn't shared between threads. The string is read after the join, so the two threads don't
    // race for it.
    other.join();
  });
  EXPECT_EQ(seen_on_other_thread, "");
  EXPECT_EQ(render_template("{{trigger.x}}", Json()), "");
}

// lookup_path returns a pointer into the JSON it was given, hence the comparison of addresses; the
// pointer is good only while that value lives. A null pointer means not found.
TEST(LookupPath, WalksMembersAndIndexesOnly) {
  const Json context = template_context();
  EXPECT_EQ(lookup_path(context, "  "), &context);
  EXPECT_EQ(lookup_path(context, " obj.a.0 "), &context["obj"]["a"][0]);
  // A member that holds null is found: the result points to a JSON null and isn't a null pointer.
  EXPECT_EQ(*lookup_path(context, "obj.a.1"), Json(nullptr));
  EXPECT_EQ(lookup_path(context, "count.0"), nullptr);
  EXPECT_EQ(lookup_path(context, "items."), nullptr);
  const Json list = Json::array({7});
  EXPECT_EQ(lookup_path(list, "+0"), &list[0]);
  // One plus sign is allowed before an index, but a minus isn't, not even for zero.
  EXPECT_EQ(lookup_path(list, "-0"), nullptr);
  EXPECT_EQ(lookup_path(list, "++0"), nullptr);
  // Empty segments are keys like any other.
  const Json odd = Json{{"", Json{{"", 5}}}};
  // The path "." splits into two empty segments, so it goes down through two members.
  EXPECT_EQ(lookup_path(odd, "."), &odd[""][""]);
}

TEST(TemplateNames, ListsTrimmedNamesInOrderWithDuplicates) {
  EXPECT_EQ(template_names("{{ a }} and {{b.c}} and {{a}} then {{ unclosed"),
            (std::vector<std::string>{"a", "b.c", "a"}));
  EXPECT_EQ(template_names("{{}}"), (std::vector<std::string>{""}));
  EXPECT_TRUE(template_names("no placeholders }} {{").empty());
}

// Settings count if a text value anywhere inside holds a trigger placeholder or is itself a
// trigger path without braces, as in " trigger.subject ". The dot is needed: "trigger" and
// "triggers.x" don't count.
TEST(RefersToTrigger, LooksThroughValuesNotKeys) {
  struct RefCase {
    const char* settings;
    bool expected;
  };
  const std::vector<RefCase> cases = {
      {R"({"text":"x {{ trigger.id }}"})", true},
      {R"({"field":" trigger.subject "})", true},
      {R"({"deep":[{"a":[1,"{{trigger.}}"]}]})", true},
      {R"({"trigger.subject":"plain"})", false},
      {R"({"text":"{{trigger}}"})", false},
      {R"({"text":"trigger"})", false},
      {R"({"text":"triggers.x"})", false},
      {R"({"text":"{{ input.trigger.x }}"})", false},
      {R"({"n":5,"b":true,"z":null})", false},
      {R"("trigger.x")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(refers_to_trigger(Json::parse(c.settings)), c.expected) << c.settings;
}

}  // namespace
}  // namespace vantrel
