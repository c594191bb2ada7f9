/*
 * Checks the scripted side of the Ollama double: lines or a JSON file set its answers, model list,
 * pulls and stream pieces. The script tells what is being asked from the shape of the request's
 * answer format and picks the reply for that kind. Some tests call the script directly, others go
 * through a real HTTP client, for which the double must first be handed the script by answer_with.
 */
#include "support/ollama_script.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "actions/kill/kill_check.hpp"
#include "actions/suggest.hpp"
#include "ai/descriptions.hpp"
#include "ai/ollama_client.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

ai::OllamaClient client_of(const OllamaDouble& server) {
  HttpClientOptions options;
  options.connect_timeout = 3s;
  return ai::OllamaClient{server.url(), "5m", http_client(false, options), ai::AddressSource::settings};
}

// kind is both the word used in a script line and the name the request must be recognised by.
struct ShapeCase {
  const char* kind;
  Json format;
};

// The answer shapes as the program's own questions ask for them, where it
// builds them in the open.
std::vector<ShapeCase> shape_cases() {
  // The property names tell the kinds apart. An object schema without properties is structured,
  // and no format at all is chat.
  return {
      {"describe", ai::model_answer_schema()},
      {"killCheck", actions::kill::kill_review_schema()},
      {"actions", actions::suggestion_schema({"quit:1"})},
      {"explain", Json{{"type", "object"}, {"properties", {{"who", {}}, {"why", {}}, {"verdict", {}}}}}},
      {"plan", Json{{"type", "object"}, {"properties", {{"summary", {}}, {"steps", {}}, {"missing", {}}}}}},
      {"planSettings", Json{{"type", "object"}, {"properties", {{"whole_pipeline_name", {}}}}}},
      {"structured", Json{{"type", "object"}}},
      {"chat", Json()},
  };
}

TEST(OllamaScript, EachQuestionGetsTheAnswerScriptedForItsKind) {
  OllamaDouble server;
  OllamaScript script;
  server.answer_with([&](const Json& request) { return script.answer(request); });
  // All kinds are scripted before the first question, each with its own text, so an answer taken
  // from the wrong kind shows up.
  for (const auto& c : shape_cases()) ASSERT_TRUE(script.apply_line(std::string("answer ") + c.kind + " for " + c.kind, server));
  for (const auto& c : shape_cases()) {
    ai::ChatRequest request{"llama3.2:3b", {{"user", "hello"}}, 0.2, std::nullopt, c.format};
    auto answer = ai::ollama_chat(client_of(server), request);
    ASSERT_TRUE(answer) << c.kind;
    EXPECT_EQ(*answer, std::string("for ") + c.kind);
    EXPECT_EQ(ollama_request_kind(server.chats().back()), c.kind);
  }
}

TEST(OllamaScript, UnscriptedKindsKeepTheDoublesFormerAnswers) {
  OllamaDouble server;
  OllamaScript script;
  // Only killCheck is scripted; the other two questions still get built-in answers. The braces
  // come back as written.
  ASSERT_TRUE(script.apply_line("answer killCheck {}", server));
  auto described = parse_json(script.answer(Json{{"format", ai::model_answer_schema()}}));
  ASSERT_TRUE(described);
  EXPECT_EQ((*described)["known"], true);
  EXPECT_EQ(script.answer(Json{{"messages", Json::array()}}), "Vantrel itself uses little.");
  EXPECT_EQ(script.answer(Json{{"format", actions::kill::kill_review_schema()}}), "{}");
}

TEST(OllamaScript, AnAnswerWrittenAsAJsonStringKeepsItsLineBreaks) {
  OllamaDouble server;
  OllamaScript script;
  // In this raw string a line break is written as a backslash and an n, which answer-json decodes
  // as JSON does.
  ASSERT_TRUE(script.apply_line(R"(answer-json chat "## Heading\n\n- one\n- two \"quoted\"")", server));
  EXPECT_EQ(script.answer(Json{{"messages", Json::array()}}), "## Heading\n\n- one\n- two \"quoted\"");
  // Missing text, an object and an unended string are refused, and the check after the loop shows
  // that a refused line leaves the earlier answer in place.
  for (const char* refused : {"answer-json chat", "answer-json chat {\"a\":1}", "answer-json chat \"unended"}) {
    EXPECT_FALSE(script.apply_line(refused, server)) << refused;
  }
  EXPECT_EQ(script.answer(Json{{"messages", Json::array()}}), "## Heading\n\n- one\n- two \"quoted\"");
}

TEST(OllamaScript, APauseIsACountOfCharacters) {
  OllamaDouble server;
  OllamaScript script;
  // Zero is a valid count; a sign, a letter, a second number or no number is refused.
  for (const char* line : {"pause 10000", "pause 0"}) EXPECT_TRUE(script.apply_line(line, server)) << line;
  for (const char* line : {"pause", "pause ", "pause -1", "pause 10k", "pause 1 2"}) {
    EXPECT_FALSE(script.apply_line(line, server)) << line;
  }
}

TEST(OllamaScript, AScriptFileSetsAnswersAndAPullAndRefusesWhatItDoesntKnow) {
  TempDir dir;
  const auto write = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // load_file opens the file, and each call replaces the last text.
    std::ofstream(dir.path() / "script.json") << text;
    return dir.path() / "script.json";
  };
  OllamaDouble server;
  OllamaScript script;
  EXPECT_EQ(script.load_file(write(R"({"answers":{"explain":{"verdict":"expected","who":"A","why":"B"}},"pull":"progress"})"), server),
            std::nullopt);
  // The verdict property alone marks the question as explain.
  EXPECT_EQ(script.answer(Json{{"format", {{"properties", {{"verdict", {}}}}}}}),
            R"({"verdict":"expected","who":"A","why":"B"})");
  EXPECT_EQ(script.load_file(write(R"({"pull":"sideways"})"), server), R"(unknown pull "sideways")");
  EXPECT_EQ(script.load_file(write(R"({"fault":"pull progress"})"), server), R"(unknown fault "pull progress")");
  EXPECT_EQ(script.load_file(write("[1]"), server), (dir.path() / "script.json").string() + " isn't a JSON object");
  EXPECT_FALSE(script.apply_line("answer describe", server));
  EXPECT_FALSE(script.apply_line("shout", server));
}

TEST(OllamaScript, APullWithProgressCountsUpToTheWholeLayer) {
  auto script = scripted_pull("progress");
  ASSERT_TRUE(script);
  std::vector<std::uint64_t> completed;
  for (const auto& piece : script->pieces) {
    auto line = parse_json(piece);
    ASSERT_TRUE(line) << piece;
    // Lines that carry no count are passed over, so the four expected below are progress lines
    // only.
    if (line->contains("completed")) completed.push_back((*line)["completed"].get<std::uint64_t>());
  }
  ASSERT_EQ(completed.size(), 4u);
  EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
  EXPECT_EQ(completed.back(), 2'019'377'376u);
  EXPECT_EQ(parse_json(script->pieces.back()).value()["status"], "success");
  EXPECT_EQ(parse_json(scripted_pull("fail")->pieces.back()).value()["error"], "pull model manifest: file does not exist");
}

TEST(OllamaScript, ModelListsAndPiecesComeFromLinesAndAPulledModelJoinsTheList) {
  OllamaDouble server;
  OllamaScript script;
  server.answer_with([&](const Json& request) { return script.answer(request); });
  const auto listed = [&] {
    std::vector<std::string> names;
    auto tags = ai::ollama_installed_models(client_of(server));
    if (tags) for (const auto& m : tags->models) names.push_back(m.name);
    return names;
  };
  ASSERT_TRUE(script.apply_line("models", server));
  EXPECT_EQ(listed(), std::vector<std::string>{});
  ASSERT_TRUE(script.apply_line("models qwen3:8b,llama3.2:3b", server));
  EXPECT_EQ(listed(), (std::vector<std::string>{"qwen3:8b", "llama3.2:3b"}));
  ASSERT_TRUE(script.apply_line("models", server));

  // A failed pull adds nothing; a finished one adds its model once.
  ASSERT_TRUE(script.apply_line("pull fail", server));
  auto events = [&](const std::string& model) {
    HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/api/pull";
    request.body = write_json(Json{{"model", model}, {"stream", true}});
    return client_of(server).http.send(request);
  };
  // The request itself succeeds even for a failed pull, as the failure is told inside the streamed
  // body.
  ASSERT_TRUE(events("qwen3:8b"));
  EXPECT_EQ(listed(), std::vector<std::string>{});
  ASSERT_TRUE(script.apply_line("pull progress", server));
  ASSERT_TRUE(events("qwen3:8b"));
  ASSERT_TRUE(events("qwen3:8b"));
  EXPECT_EQ(listed(), std::vector<std::string>{"qwen3:8b"});

  EXPECT_FALSE(script.apply_line("pieces 0", server));
  ASSERT_TRUE(script.apply_line("pieces 10", server));
  // 21 characters at 10 to a piece make 10, 10 and 1.
  ASSERT_TRUE(script.apply_line("answer chat 0123456789abcdefghij!", server));
  HttpRequest chat;
  chat.method = "POST";
  chat.url = server.url() + "/api/chat";
  chat.body = write_json(Json{{"model", "qwen3:8b"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}});
  auto streamed = client_of(server).http.send(chat);
  ASSERT_TRUE(streamed);
  std::vector<std::string> pieces;
  // Takes the body apart line by line: end is the next line break or, for a last line without one,
  // the end of the body, and at moves just past it.
  for (std::size_t at = 0, end; at < streamed->body.size(); at = end + 1) {
    end = streamed->body.find('\n', at);
    if (end == std::string::npos) end = streamed->body.size();
    auto line = parse_json(std::string_view(streamed->body).substr(at, end - at));
    // The line marked done closes the stream and is left out of the pieces.
    if (line && !(*line)["done"].get<bool>()) pieces.push_back((*line)["message"]["content"].get<std::string>());
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123456789", "abcdefghij", "!"}));
}

}  // namespace
}  // namespace vantrel::testing
