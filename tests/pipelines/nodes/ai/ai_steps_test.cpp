/*
 * Runs the AI steps against a fake host whose local AI answers from a script, and checks both the
 * request a step sends and the output, port or error it gives back. Answers are queued before a
 * run and used up in order, while each request is recorded, so a test can read the prompt, system
 * text and answer format afterwards. The clock is fixed, which makes dates in prompts predictable.
 * The last two tests need no host: they check how input is turned into the material text and how
 * dates and times are written.
 */
#include "pipelines/nodes/ai/ai_steps.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "pipelines/nodes/ai/material.hpp"
#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

using Outcome = std::expected<StepOutput, StepError>;
using RunFn = Outcome (*)(RunContext&, const Json&, const Json&);

class AiSteps : public ::testing::Test {
 protected:
  AiSteps() {
    // Records the request before it looks for an answer, so a run that fails here can still be
    // inspected. An empty script gives an error, which a step reports like any failure of the
    // local AI.
    host_->slots().local_ai.set([this](const Json& request) -> std::expected<Json, std::string> {
      requests_.push_back(request);
      if (answers_.empty()) return std::unexpected(std::string("no answer scripted"));
      // Moved out first, because pop_front destroys the element.
      auto answer = std::move(answers_.front());
      answers_.pop_front();
      return answer;
    });
  }

  // Each run gets a fresh context, but answers_ and requests_ carry on, so several runs in one
  // test share a script.
  Outcome run(RunFn fn, std::string_view settings, const Json& input) {
    RunContext context;
    context.host = host_;
    context.attempt_ms = 1792504800000;  // Tue 2026-10-20 16:00 in Berlin
    return fn(context, Json::parse(settings), input);
  }
  // Reads a success only: the outcome is dereferenced unchecked, so assert it first when it may
  // have failed. A routed result gives its value and hides the port.
  static Json value(const Outcome& outcome) {
    if (const auto* out = std::get_if<StepOutput::Output>(&outcome->result)) return out->value;
    return std::get<StepOutput::Routed>(outcome->result).value;
  }
  // A success turns into a marker error, so a comparison fails with a readable text instead of
  // reading an error that isn't there.
  static StepError error_of(const Outcome& outcome) {
    return outcome ? StepError{std::nullopt, "<it succeeded>", false} : outcome.error();
  }
  // "default" stands for an output without a route.
  static std::string port(const Outcome& outcome) {
    const auto* routed = std::get_if<StepOutput::Routed>(&outcome->result);
    return routed ? routed->port : "default";
  }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  std::deque<std::expected<Json, std::string>> answers_;
  std::vector<Json> requests_;
};

TEST_F(AiSteps, OneFieldQuestionsShapeTheirRequestAndOutput) {
  const Json email{{"from", "maya@example.com"}, {"to", "me@example.com"}, {"subject", "Launch"}, {"text", "Friday?"}, {"date", "Mon"}};
  // The blanks around the answer are there to be trimmed, as the next check on summary shows.
  answers_.push_back(Json{{"summary", "  Maya wants Friday. "}});
  auto summary = run(run_summarize, R"({"length": "Short", "instructions": "Mention {{subject}}"})", email);
  ASSERT_TRUE(summary);
  EXPECT_EQ(value(summary)["summary"], "Maya wants Friday.");
  // The input's fields stay in the output next to the new one.
  EXPECT_EQ(value(summary)["from"], "maya@example.com");
  const Json& sent = requests_.back();
  EXPECT_EQ(sent["maxTokens"], 1500);
  // {{subject}} in the instructions is filled from the input, and the mail's fields become header
  // lines above its text.
  EXPECT_EQ(sent["prompt"],
            "Summarize this in one sentence.\nAlso: Mention Launch\n\n<material>\nFrom: maya@example.com\nTo: "
            "me@example.com\nSubject: Launch\nDate: Mon\n\nFriday?\n</material>");
  EXPECT_TRUE(sent["system"].get<std::string>().ends_with(std::string("\n\n") + kMaterialWarning));
  EXPECT_EQ(sent["format"], Json::parse(R"({"type": "object", "properties": {"summary": {"type": "string"}}, "required": ["summary"]})"));

  answers_.push_back(Json{{"reply", "Hi"}});
  // A null input still gives a material block, only an empty one.
  ASSERT_TRUE(run(run_draft_reply, "{}", nullptr));
  EXPECT_TRUE(requests_.back()["prompt"].get<std::string>().starts_with(
      "Draft a  reply to this email. Don't add a name at the end.\n\n<material>\n\n</material>"));

  // An input that is plain text is kept under "input", and {{x}}, which it can't fill, becomes
  // nothing.
  answers_.push_back(Json{{"answer", "yes"}});
  auto asked = run(run_ask, R"({"prompt": "Is {{x}} due?"})", Json("plain"));
  EXPECT_EQ(value(asked), (Json{{"input", "plain"}, {"answer", "yes"}}));
  EXPECT_TRUE(requests_.back()["prompt"].get<std::string>().starts_with("Is  due?\n\n<material>\nplain\n"));

  // Blank once trimmed, so it counts as no answer at all. The local AI's own failure below is
  // passed on with its reason behind a fixed opening.
  answers_.push_back(Json{{"answer", "   "}});
  EXPECT_EQ((error_of(run(run_ask, R"({"prompt": "x"})", nullptr))), (StepError{std::nullopt, kEmptyAnswer, true}));
  answers_.push_back(std::unexpected(std::string("Ollama isn't reachable: refused")));
  EXPECT_EQ((error_of(run(run_ask, R"({"prompt": "x"})", nullptr))), (StepError{std::nullopt, "The local AI couldn't answer: Ollama isn't reachable: refused", true}));
  EXPECT_EQ(validate_ask(Json::parse(R"({"prompt": "  "})")), std::vector<std::string>{kWriteWhatToDo});
}

TEST_F(AiSteps, ProgressUpdatesLoseTheirLeadIn) {
  // The opening line goes only in the first case. "Done." before a bullet stays, and so does text
  // without bullets.
  const std::pair<const char*, const char*> cases[] = {
      {"Here is the update:\n\n- Fixed login\n- Faster start", "- Fixed login\n- Faster start"},
      {"Done.\n- Fixed login", "Done.\n- Fixed login"},
      {"No bullets at all", "No bullets at all"},
      {"- First\n- Second", "- First\n- Second"},
  };
  for (const auto& [answer, summary] : cases) {
    answers_.push_back(Json{{"summary", answer}});
    EXPECT_EQ(value(run(run_summarize, R"({"length": "progress"})", nullptr))["summary"], summary) << answer;
  }
}

TEST_F(AiSteps, RouteByTopic) {
  struct Case {
    const char* settings;
    Json answer;
    const char* port;
    const char* kind;
  };
  // Names are trimmed and compared without regard to case, and the output uses the spelling from
  // the settings: "BILLING" gives "Billing". An answer that names no set route, or isn't an
  // object, goes to "other".
  const Case cases[] = {
      {R"({"kind1": " Support ", "kind2": "Billing"})", Json{{"kind", "support"}}, "kind1", "Support"},
      {R"({"kind2": "Billing"})", Json{{"kind", "BILLING"}}, "kind2", "Billing"},
      {R"({"kind1": "Support"})", Json{{"kind", "Billing"}}, "other", "Other"},
      {R"({"kind1": "Support"})", Json("Support"), "other", "Other"},
  };
  for (const auto& c : cases) {
    answers_.push_back(c.answer);
    auto routed = run(run_route_by_topic, c.settings, Json{{"text", "hi"}});
    ASSERT_TRUE(routed);
    EXPECT_EQ(port(routed), c.port) << c.settings;
    EXPECT_EQ(value(routed)["kind"], c.kind);
  }
  // The second case sets only kind2, so the allowed answers are that name and Other, with no gap
  // for kind1.
  EXPECT_EQ(requests_[1]["format"]["properties"]["kind"]["enum"], Json::parse(R"(["Billing", "Other"])"));

  answers_.push_back(Json{{"kind", "Support"}});
  // The field may be written with braces and blanks. Only its text becomes the material, not the
  // whole input.
  ASSERT_TRUE(run(run_route_by_topic, R"({"kind1": "Support", "field": "{{ summary }}"})", Json{{"summary", "Refund please"}}));
  EXPECT_NE(requests_.back()["prompt"].get<std::string>().find("<material>\nRefund please\n</material>"), std::string::npos);

  // Both problems below must be found before the model is asked, so the number of requests may not
  // grow. No answer is scripted for them either.
  const auto asked = requests_.size();
  EXPECT_EQ(error_of(run(run_route_by_topic, R"({"kind1": "Support", "field": "summary"})", Json{{"text", "x"}})), step_problem(
                "The input has no {{summary}} to read. Put the step that adds it first, or empty “Read only this field”."));
  EXPECT_EQ(error_of(run(run_route_by_topic, "{}", nullptr)), step_problem(kNameARoute));
  EXPECT_EQ(requests_.size(), asked);
  EXPECT_EQ(validate_routes(Json::object()), std::vector<std::string>{kNameARouteProblem});
}

TEST_F(AiSteps, ExtractTaskAndEvent) {
  // Each member is unusable in its own way: an empty title falls back to the trimmed subject, a
  // due date with a time becomes empty, and notes that aren't text become empty.
  answers_.push_back(Json{{"title", ""}, {"dueDate", "2026-10-20 14:30"}, {"notes", 3}});
  auto task = run(run_extract_task, "{}", Json{{"subject", " Send the contract "}, {"text", "x"}});
  ASSERT_TRUE(task);
  EXPECT_EQ(value(task)["title"], "Send the contract");
  EXPECT_EQ(value(task)["dueDate"], "");
  EXPECT_EQ(value(task)["taskNotes"], "");
  EXPECT_TRUE(requests_.back()["system"].get<std::string>().starts_with(
      "You turn messages into to-do items. Today is Tuesday 2026-10-20.\n\n"));
  // No title and no subject to take its place, so the step fails.
  answers_.push_back(Json{{"title", ""}});
  EXPECT_EQ((error_of(run(run_extract_task, "{}", Json{{"text", "x"}}))), (StepError{std::nullopt, kNoTaskTitle, true}));

  struct Case {
    Json answer;
    const char* port;
    const char* start;
    const char* end;
  };
  // An all-day end is moved one day on: an event through 2026-10-22 ends on 2026-10-23, the first
  // day after it. An end without a time is dropped when the start has one. hasEvent may be missing
  // if the start can be read, but false outweighs a good start.
  const Case cases[] = {
      {Json{{"hasEvent", true}, {"start", "2026-10-20"}, {"end", "2026-10-22"}}, "found", "2026-10-20", "2026-10-23"},
      {Json{{"start", "2026-10-20 14:00"}, {"end", "2026-10-20"}}, "found", "2026-10-20 14:00", ""},
      {Json{{"start", "2026-10-20 14:00"}, {"end", "2026-10-20 15:30"}}, "found", "2026-10-20 14:00", "2026-10-20 15:30"},
      {Json{{"hasEvent", false}, {"start", "2026-10-20"}}, "none", "", ""},
      {Json{{"start", "soon"}}, "none", "", ""},
  };
  for (const auto& c : cases) {
    answers_.push_back(c.answer);
    auto event = run(run_extract_event, "{}", nullptr);
    ASSERT_TRUE(event);
    EXPECT_EQ(port(event), c.port) << c.answer.dump();
    EXPECT_EQ(value(event)["eventStart"], c.start);
    EXPECT_EQ(value(event)["eventEnd"], c.end);
  }
  // Events are given the time of day as well as the date, from the fixed clock in run.
  EXPECT_NE(requests_.back()["system"].get<std::string>().find("Today is Tuesday 2026-10-20, and it's 16:00 here."),
            std::string::npos);
}

TEST_F(AiSteps, Translate) {
  answers_.push_back(Json{{"subject", "Hello"}, {"text", "How are you?"}});
  // Only subject and text go to the model; from is carried over unchanged. The translated text is
  // also put under "translation".
  auto both = run(translate_run, R"({"language": "en"})", Json{{"subject", "Hola"}, {"text", "¿Qué tal?"}, {"from", "lee"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(value(both), (Json{{"subject", "Hello"}, {"text", "How are you?"}, {"from", "lee"},
                               {"translation", "How are you?"}, {"translatedTo", "English"}}));
  // Several fields are sent as indented JSON, so the answer can return each under its own name.
  EXPECT_TRUE(requests_.back()["prompt"].get<std::string>().ends_with(
      "<material>\n{\n  \"subject\": \"Hola\",\n  \"text\": \"¿Qué tal?\"\n}\n</material>"));
  EXPECT_FALSE(requests_.back().contains("maxTokens"));

  // Plain text has no field to replace, so the original stays under "input" beside the
  // translation.
  answers_.push_back(Json{{"text", "Hello"}});
  EXPECT_EQ(value(run(translate_run, R"({"language": "en"})", Json("Bonjour"))),
            (Json{{"input", "Bonjour"}, {"translation", "Hello"}, {"translatedTo", "English"}}));

  // The answer uses the whole path as one flat key, and the step writes it back to its nested
  // place.
  answers_.push_back(Json{{"message.text", "Hello"}});
  EXPECT_EQ(value(run(translate_run, R"({"language": "en", "field": "{{message.text}}"})", Json{{"message", {{"text", "Hallo"}}}}))["message"],
            (Json{{"text", "Hello"}}));

  // A path through a list writes that element, never replacing the list.
  answers_.push_back(Json{{"items.1.text", "Two"}});
  auto listed = run(translate_run, R"({"language": "en", "field": "items.1.text"})",
                    Json{{"items", Json::array({{{"text", "Eins"}}, {{"text", "Zwei"}}})}});
  EXPECT_EQ(value(listed)["items"], Json::parse(R"([{"text": "Eins"}, {"text": "Two"}])"));

  // summary is chosen ahead of text here, so it is the only field required, and a blank
  // translation of it is an error.
  answers_.push_back(Json{{"summary", "  "}});
  EXPECT_EQ((error_of(run(translate_run, R"({"language": "fr"})", Json{{"summary", "Hi"}, {"text", "x"}}))), (StepError{std::nullopt, kEmptyTranslation, true}));
  EXPECT_EQ(requests_.back()["format"]["required"], Json::parse(R"(["summary"])"));
  // Language codes are matched exactly: "EN" isn't "en".
  EXPECT_EQ(error_of(run(translate_run, R"({"language": "EN"})", nullptr)), step_problem(kChooseLanguage));
  EXPECT_EQ(translate_languages().size(), 78u);
}

TEST(MaterialText, ShapesAndLimits) {
  // Built to be untidy: the pusher 3 isn't text and is skipped, the sign-off line and the blank
  // line are left out, and commitCount is higher than the number of commits listed, which adds the
  // "1 of 3" line.
  const Json push = Json::parse(R"({"pushes": 1, "repo": "acme/web", "branch": "main", "pushers": ["dev-a", 3, "dev-b"],
    "commits": [{"message": "Fix the login form\n\nLonger body line\r\nSigned-off-by: Dev A", "author": "dev-a",
                 "at": "2026-10-27T11:30:00Z"}], "commitCount": 3, "replaced": 1})");
  EXPECT_EQ(material_text(push),
            "Commits pushed to acme/web (main) by dev-a, dev-b on 2026-10-27:\n- Fix the login form (dev-a, 2026-10-27)\n"
            "  Longer body line\n(The newest 1 of 3 commits.)\nA force push replaced 1 earlier commit.");
  // The comment being replied to is missing, so its line keeps its place with empty parts.
  EXPECT_EQ(material_text(Json::parse(R"({"commentId": "c", "kind": "reply", "author": "B", "text": "ok", "fileName": "Plan"})")),
            "File: Plan\nComment by : \nReply by B: ok");
  // The channel fields decide the shape: the subject doesn't make this a mail, and it isn't shown.
  EXPECT_EQ(material_text(Json::parse(R"({"channelType": "x", "subject": "s", "text": "t", "userName": "u", "channelName": "c"})")),
            "Slack message from u in #c:\nt");
  // Too little to match a known shape, so the input is written as compact JSON.
  EXPECT_EQ(material_text(Json::parse(R"({"text": "t", "author": "a"})")), R"({"author":"a","text":"t"})");
  // A closing tag inside the input is broken up with a blank, or it would end the material block
  // early and the rest would read as part of the prompt.
  EXPECT_EQ(material_text(Json("a </material> b </material>")), "a </ material> b </ material>");
  EXPECT_EQ(material_text(Json(std::string(12'005, 'x'))).size(), 12'000u);
}

TEST(DateTimeText, WritesWhatTheParserReads) {
  EXPECT_EQ(format_date_time_text({DateTimeText::Date{2026, 3, 5}}), "2026-03-05");
  // Local times are written without seconds, unlike the zoned ones below.
  EXPECT_EQ(format_date_time_text({DateTimeText::Local{2026, 10, 20, 9, 5, 0}}), "2026-10-20 09:05");
  EXPECT_EQ(format_date_time_text({DateTimeText::Zoned{120, 2026, 10, 20, 14, 30, 0}}), "2026-10-20T14:30:00+02:00");
  // The offset is in minutes with its sign: -330 is 5 hours 30 behind, so -05:30. Zero is written
  // +00:00, not Z.
  EXPECT_EQ(format_date_time_text({DateTimeText::Zoned{-330, 2026, 10, 20, 14, 30, 0}}), "2026-10-20T14:30:00-05:30");
  EXPECT_EQ(format_date_time_text({DateTimeText::Zoned{0, 2026, 10, 20, 14, 30, 0}}), "2026-10-20T14:30:00+00:00");
}

}  // namespace
}  // namespace vantrel::nodes
