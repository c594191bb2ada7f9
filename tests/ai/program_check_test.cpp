// The program check: its questions, its prompt, where a program lives as the
// model is told it, and the prepared request over a fake keyring and a real
// history database.
#include "ai/cloud/program_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_models.hpp"
#include "collectors/monitor_states.hpp"
#include "history/history.hpp"
#include "platform/keychain.hpp"
#include "support/cloud_prepare_states.hpp"
#include "support/page_commands.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

TEST(ProgramCheck, QuestionsAndPromptAreTheFixedTexts) {
  EXPECT_EQ(cloud_check_questions().text,
            R"([{"id":"harmful","text":"Is this process harmful to my computer?"},)"
            R"({"id":"unverified","text":"Why isn't it verified, and should I worry about that?"},)"
            R"({"id":"quit","text":"Is it safe to quit it or remove the program?"},)"
            R"({"id":"verify","text":"How can I check whether it's legitimate?"}])");
  const std::string_view prompt = program_check_system_prompt();
  EXPECT_EQ(prompt.size(), 1404u);
  EXPECT_EQ(
      std::string(prompt),
      "You help a non-technical person decide whether a program running on their computer could be harmful.\n"
      "You get facts from the operating system (Vantrel, a system monitor, collected them) and one question.\n"
      "Rules:\n"
      "- Judge only from the facts and your general knowledge of software. Don't invent details about this machine.\n"
      "- Be calibrated. A program that isn't from an installed package is common and usually fine for open-source "
      "tools, Flatpak and Snap apps, developer builds and games; it's a risk signal only together with others: an "
      "unfamiliar name, a temporary or Downloads location, a name imitating a system process, a changed package "
      "file, or unusual network or CPU use.\n"
      "- A changed package file (it differs from what its package installed) is a stronger warning than one that "
      "isn't from a package.\n"
      "- If you don't recognise the program, say so; use verdict \"unknown\" when the facts can't decide it.\n"
      "- Never tell the user to disable security features. Suggest safe, concrete checks.\n"
      "Answer with only a JSON object, no other text, in this shape:\n"
      "{\"verdict\": \"safe\" | \"probably_safe\" | \"suspicious\" | \"harmful\" | \"unknown\",\n"
      " \"confidence\": \"low\" | \"medium\" | \"high\",\n"
      " \"what_it_is\": \"one sentence\",\n"
      " \"answer\": \"two or three sentences answering the question directly\",\n"
      " \"reasons\": [\"short reason\", \"\xe2\x80\xa6\"],\n"
      " \"recommendation\": \"one sentence: what to do now\",\n"
      " \"how_to_verify\": [\"short concrete step\", \"\xe2\x80\xa6\"]}");
}

TEST(ProgramCheck, LocationClassesOnLinux) {
  const std::optional<std::string> home = "/home/Me/";
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* place;
  } cases[] = {
      {"/home/me/.local/bin/tool", home, "locally installed programs outside the package manager"},
      {"/usr/local/bin/git", home, "locally installed programs outside the package manager"},
      {"/opt/Foo/foo", home, "locally installed programs outside the package manager"},
      {"/usr/bin/bash", home, "programs installed by the package manager"},
      {"/SBIN/init", home, "programs installed by the package manager"},
      {"/dev/shm/x", home, "a temporary folder"},
      {"/var/tmp/Run.app/x", home, "a temporary folder"},
      {"/snap/firefox/4793/usr/lib/firefox/firefox", home, "a Flatpak or Snap app"},
      {"/var/lib/flatpak/app/Org.App/x", home, "a Flatpak or Snap app (Org.App)"},
      {"/home/me/.local/share/flatpak/app/x", home, "a Flatpak or Snap app"},
      {"/home/me/.local/share/tool", home, "the user's app data folders"},
      {"/home/me/.cache/Thing.app/run", home, "the user's app data folders (Thing.app)"},
      {"/usr/share/Games.App/bin", home, "the system's shared files (Games.App)"},
      {"/run/media/me/Disk/Tool.app/Tool", home, "an external or mounted disk"},
      {"/home/me/Downloads/Tool.app/Contents/Tool", home, "the user's Downloads folder (Tool.app)"},
      {"/home/me/Documents2/x", home, "the user's Desktop or Documents"},
      {"/home/me/bin/tool", home, "the user's home folder"},
      {"/home/meg/bin/tool", home, "another folder"},
      {"/srv/tool/x", std::nullopt, "another folder"},
      {"/srv/a.app/x", std::nullopt, "another folder (a.app)"},
  };
  for (const auto& c : cases) EXPECT_EQ(location_class(c.path, c.home), c.place) << c.path;
  EXPECT_TRUE(path_under_folder("/Users/me/Library/x", "/Users/me///", "Library/"));
  EXPECT_FALSE(path_under_folder("/Users/meg/Library/x", "/Users/me///", "Library/"));
}

TEST(ProgramCheck, DescriptionFactsNameTheOpinion) {
  Description d;
  d.summary = "A terminal.";
  d.known = true;
  EXPECT_EQ(write_json(description_check_facts(d)), R"({"publisher":null,"recognised":true,"summary":"A terminal."})");
}

class ProgramCheckPrepare : public testing::CloudPrepareStates {
 protected:
  void SetUp() override {
    ::setenv("HOME", "/home/checker", 1);
    CloudPrepareStates::SetUp();
  }
  void running(std::string exe) { one_app_running(std::move(exe)); }
  Json check(std::string question = "harmful", Json provider = nullptr) {
    Json args{{"subject", {{"appId", "app-tool"}, {"label", "Tool"}, {"kind", "app"}, {"pids", Json::array()}}},
              {"questionId", std::move(question)}};
    if (!provider.is_null()) args["provider"] = std::move(provider);
    return page_json("cloud_check_prepare", args);
  }
  // The facts the model is shown, read back from the request's one message.
  Json facts_sent(const Json& answer) {
    const std::string message = answer["request"]["body"]["messages"][0]["content"];
    const std::string lead = "Facts about the program (JSON):\n";
    return *parse_json(message.substr(message.find(lead) + lead.size()));
  }
};

TEST_F(ProgramCheckPrepare, RefusalsComeBeforeAnythingIsGathered) {
  EXPECT_EQ(check("Harmful"), Json({{"error", "unknown question"}}));
  EXPECT_EQ(write_json(check("quit", "gemini")),
            R"({"hasKey":false,"previewSkipped":false,"provider":"gemini","providerLabel":"Gemini","request":null})");
  ASSERT_TRUE(keychain_write(api_key_item(CloudProvider::anthropic), "sk-ant-x"));
  EXPECT_EQ(check(), Json({{"error", "no sample yet"}}));
  running("/usr/bin/other");
  *latest_->snapshot.lock() = collectors::MonitorSnapshot{};
  EXPECT_EQ(check(), Json({{"error", "it isn't running any more"}}));
  EXPECT_TRUE(ai_->prepared_requests.lock()->empty());
}

TEST_F(ProgramCheckPrepare, TheFactsNameAPlaceNotAPath) {
  ASSERT_TRUE(keychain_write(api_key_item(CloudProvider::anthropic), "sk-ant-x"));
  running("/home/checker/Downloads/Tool.app/bin/Tool");
  const Json answer = check("verify");
  ASSERT_TRUE(answer["request"].is_object()) << answer;
  EXPECT_EQ(answer["request"]["id"], "check-1800000000000");
  EXPECT_EQ(answer["request"]["body"]["system"], std::string(program_check_system_prompt()));
  const std::string message = answer["request"]["body"]["messages"][0]["content"];
  EXPECT_TRUE(message.starts_with("Question: How can I check whether it's legitimate?\n\nFacts about the program (JSON):\n{\n  \""))
      << message;
  const Json facts = facts_sent(answer);
  EXPECT_FALSE(facts.contains("executable"));
  EXPECT_EQ(facts["executable_file"], "Tool");
  EXPECT_EQ(facts["executable_location"], "the user's Downloads folder (Tool.app)");
  EXPECT_EQ(message.find("/home/checker"), std::string::npos);

  // The same millisecond gives the same id, which replaces the first.
  ASSERT_TRUE(change_ai_settings(*ai_, [](AiSettings& s) { s.cloud_keep_identifiers = true; }));
  const Json again = check("quit");
  EXPECT_TRUE(again["request"]["redactions"].empty());
  EXPECT_EQ(again["request"]["id"], "check-1800000000000");
  auto held = ai_->prepared_requests.lock();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_NE(write_json(held->begin()->second.body).find("Is it safe to quit"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::ai
