/*
 * Checks what is hidden from step data before it is stored, which private data may be sent on, and
 * which written texts are remembered. hide_secrets and the stored_step functions replace texts by
 * the marker. Kinds of private data travel as bits in one number: output_marks adds those of a
 * step's output, and private_data_refusal turns them into a sentence or lets the data go.
 * note_written_texts takes the long texts that a finished run's actions produced and keeps them
 * per pipeline in the LoopGuard, limited by age and number.
 */
#include "pipelines/engine/masking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/engine/loop_guard.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/run_history.hpp"
#include "pipelines/store/run_record.hpp"

namespace vantrel {
namespace {

// A std::string, so that the expected values below can be joined to it with +.
const std::string kMarker = kHiddenMarker;

TEST(Masking, SecretMembersByFoldedName) {
  // Names match regardless of case, hyphens and underscores, and also when the secret word is only
  // part of the name. The whole value is replaced whatever its type, be it 0, an object or an
  // array; only null stays. "author" is kept although it begins with "auth".
  const Json value = Json::parse(R"({"Password":null,"password":0,"passwordHint":"a cat",
    "API_Key":{"x":1},"x-auth-token":[1],"clientSecret":"s","author":"Ann","nested":[{"accessToken":"t"}]})");
  const Json masked = hide_secrets(value, {});
  EXPECT_TRUE(masked["Password"].is_null());
  for (const char* name : {"password", "passwordHint", "API_Key", "x-auth-token", "clientSecret"}) {
    EXPECT_EQ(masked[name], kMarker) << name;
  }
  EXPECT_EQ(masked["author"], "Ann");
  EXPECT_EQ(masked["nested"][0]["accessToken"], kMarker);
}

TEST(Masking, HiddenTexts) {
  struct Case {
    std::vector<std::string> hidden;
    std::string text;
    std::string stored;
  };
  // The border lies between three and four characters. In the last case the order matters: "abcd"
  // first turns "xabcd" into x and the marker, and that result is then exactly the second hidden
  // text, so a single marker remains.
  const std::vector<Case> cases = {
      {{"abc"}, "abc", kMarker},                 // a short hidden text only as the whole value
      {{"abc"}, "xabcx", "xabcx"},
      {{"abcd"}, "xabcdx", "x" + kMarker + "x"},  // a longer one wherever it occurs
      {{"abcd"}, "abcd abcd", kMarker + " " + kMarker},
      {{"ééé"}, "ééé", kMarker},                 // counted in characters, not bytes
      {{"ééé"}, "xéééx", "xéééx"},
      {{"abcd", "x" + kMarker}, "xabcd", kMarker},  // one after another over the current text
  };
  for (const auto& c : cases) {
    // The JSON route and the plain text route have to give the same result for the same text.
    EXPECT_EQ(hide_secrets(Json(c.text), c.hidden), c.stored) << c.text;
    EXPECT_EQ(stored_step_text(c.text, c.hidden), c.stored) << c.text;
  }
}

TEST(Masking, PrivateTextInAPrivateRun) {
  const Json value = Json::parse(R"({"text":{"body":"hi","count":2},"Text":"kept","notes":"n","id":"x",
    "items":[{"snippet":"s"}],"message":7})");
  // Unlike secret names, private names are compared exactly, so "Text" is kept while "text" is
  // not. Once inside a private member, its nested texts are hidden too, whatever they are called:
  // "body" is hidden because it lies under "text".
  const Json stored = stored_step_value(value, {}, true);
  EXPECT_EQ(stored["text"]["body"], kMarker);  // walked into, not replaced
  EXPECT_EQ(stored["text"]["count"], 2);
  EXPECT_EQ(stored["Text"], "kept");
  EXPECT_EQ(stored["notes"], kMarker);
  EXPECT_EQ(stored["items"][0]["snippet"], kMarker);
  EXPECT_EQ(stored["message"], 7);  // only texts
  EXPECT_EQ(stored["id"], "x");
  EXPECT_EQ(stored_step_value(value, {}, false), value);
}

TEST(Masking, RefusalToSendPrivateData) {
  EXPECT_EQ(private_data_refusal(16), std::nullopt);  // server logs may go out
  EXPECT_EQ(private_data_refusal(0), std::nullopt);
  // Bit 16 adds nothing to the sentence. The two others are joined by "and", and their reasons
  // follow in the same order, parted by a semicolon.
  EXPECT_EQ(private_data_refusal(2 | 4 | 16),
            "Not sent: the input holds connection data and what you copy (connection data stays on this computer; "
            "copied text can hold passwords and private text).");
  EXPECT_EQ(private_data_refusal(1 | 8),
            "Not sent: the input holds other people's Discord, Instagram or X messages and browser tab titles "
            "(these services let apps pass a message on only when the person who wrote it asks; tab titles stay "
            "on this computer).");
}

TEST(Masking, OutputMarksSkipRestrictionsTheOutputRulesOut) {
  nodes::NodeSpec kind = nodes::build_node_spec("x.read", "Read", NodeKind::trigger);
  // The third value names an output member that lifts the restriction when it is true. If it is
  // false or absent the mark is set, so an output that says nothing counts as restricted: 1 | 16.
  // Marks that came in, such as the 4 below, are kept.
  kind.restricted.push_back({nodes::PrivateKind::othersMessages, std::nullopt, std::string("ownOnly")});
  kind.restricted.push_back({nodes::PrivateKind::serverLogs, std::nullopt, std::nullopt});
  EXPECT_EQ(output_marks(&kind, 4, Json{{"ownOnly", false}}), 4 | 1 | 16);
  EXPECT_EQ(output_marks(&kind, 0, Json{{"ownOnly", true}}), 16);
  EXPECT_EQ(output_marks(&kind, 0, Json::object()), 1 | 16);
  EXPECT_EQ(output_marks(nullptr, 2, Json::object()), 2);
}

TEST(Masking, LongTexts) {
  std::set<std::string> texts;
  collect_long_texts(Json::parse(R"({"a":"  hello  ","b":["  hello world  "],"c":"secret ‹hidden› here",
    "d":"12345678","e":"1234567","f":5})"),
                     texts);
  // Length is measured without the blanks at both ends, but the text is kept with them: "  hello
  // " counts as 5 and is left out, "  hello world  " counts as 11. Eight characters are enough,
  // seven are not, and a text that contains a hidden part is skipped.
  EXPECT_EQ(texts, (std::set<std::string>{"  hello world  ", "12345678"}));
}

TEST(Masking, WrittenTextsOfFinishedRunsOnly) {
  nodes::NodeCatalogue catalogue;
  catalogue.types.push_back(nodes::build_node_spec("t", "Trigger", NodeKind::trigger));
  catalogue.types.push_back(nodes::build_node_spec("a", "Post", NodeKind::action));
  RunRecord run;
  run.workflow_id = "p";
  run.status = RunStatus::running;
  auto step = [](std::string type, StepStatus status, Json input, Json output) {
    StepLog s;
    s.type_id = std::move(type);
    s.name = "Post";
    s.status = status;
    s.input = std::move(input);
    s.output = std::move(output);
    return s;
  };
  run.steps.push_back(step("t", StepStatus::succeeded, nullptr, Json{{"text", "from the trigger"}}));
  // Only "c" is new. The other two repeat the trigger's output and the step's own input, so the
  // action did not write them.
  run.steps.push_back(step("a", StepStatus::succeeded, Json{{"in", "an input text"}},
                           Json{{"a", "from the trigger"}, {"b", "an input text"}, {"c", "a new reply text"}}));
  run.steps.push_back(step("a", StepStatus::failed, nullptr, Json{{"c", "never written"}}));

  LoopGuard guard;
  note_written_texts(guard, catalogue, run, 1000);
  // While the run is going on, not even an empty entry for the pipeline is made.
  EXPECT_TRUE(guard.pipelines.lock()->empty());

  run.status = RunStatus::failed;  // a failed run still records what its actions wrote
  note_written_texts(guard, catalogue, run, 1000);
  auto lock = guard.pipelines.lock();
  ASSERT_EQ((*lock)["p"].written.size(), 1u);
  EXPECT_EQ((*lock)["p"].written[0].text, "a new reply text");
  EXPECT_EQ((*lock)["p"].written[0].writer, "Post");
}

TEST(Masking, WrittenTextsAgeOutAndStayBounded) {
  nodes::NodeCatalogue catalogue;
  catalogue.types.push_back(nodes::build_node_spec("a", "Post", NodeKind::action));
  LoopGuard guard;
  auto finished_run = [](int n) {
    RunRecord run;
    run.workflow_id = "p";
    run.status = RunStatus::succeeded;
    StepLog s;
    s.type_id = "a";
    s.status = StepStatus::succeeded;
    s.output = Json{{"text", "written text number " + std::to_string(n)}};
    run.steps.push_back(s);
    return run;
  };
  note_written_texts(guard, catalogue, finished_run(0), 0);
  // One millisecond before the limit the first text still counts; at exactly the limit, two lines
  // below, it is dropped.
  note_written_texts(guard, catalogue, finished_run(1), kWrittenTextKeepMs - 1);
  EXPECT_EQ((*guard.pipelines.lock())["p"].written.size(), 2u);
  note_written_texts(guard, catalogue, finished_run(2), kWrittenTextKeepMs);  // the first is 30 minutes old now
  {
    // The braces release the lock before the loop below, whose calls need the guard themselves.
    auto lock = guard.pipelines.lock();
    ASSERT_EQ((*lock)["p"].written.size(), 2u);
    EXPECT_EQ((*lock)["p"].written.front().text, "written text number 1");
  }
  for (int n = 3; n <= 600; ++n) note_written_texts(guard, catalogue, finished_run(n), kWrittenTextKeepMs);
  auto lock = guard.pipelines.lock();
  // Texts 1 to 600 are all young enough, so here the number decides: the oldest 100 go and 101 to
  // 600 stay.
  ASSERT_EQ((*lock)["p"].written.size(), 500u);
  EXPECT_EQ((*lock)["p"].written.front().text, "written text number 101");
  EXPECT_EQ((*lock)["p"].written.back().text, "written text number 600");
}

}  // namespace
}  // namespace vantrel
