// The custom step writer on its whole road: the local AI double answers, and
// the real vantrel-sandbox built beside the tests test-loads each module.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "pipelines/commands/plan_command.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/ollama_double.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

constexpr char kGoodModule[] = "export function run(input) {\n  return { n: 1 };\n}";

class CustomWriteTest : public ::testing::Test {
 protected:
  CustomWriteTest() {
    install_keychain(std::make_shared<Keychain>(std::make_shared<testing::FakeSecretBackend>()));
    server_.set_models({{"qwen3:8b"}});
    EXPECT_TRUE(ai::change_ai_settings(*ai_, [&](ai::AiSettings& s) { s.ollama_url = server_.url(); }));
    host_->slots().sandbox.set([this, client = SandboxClient::make(VANTREL_SANDBOX_PROGRAM, clock_)](
                                   const SandboxRequest& request) {
      sent_.push_back(request);
      return client->run(request);
    });
  }
  ~CustomWriteTest() override { install_keychain(nullptr); }

  void answers(std::vector<std::string> texts) {
    server_.answer_with([texts, count = std::make_shared<std::size_t>(0)](const Json&) {
      const std::size_t at = std::min((*count)++, texts.size() - 1);
      return texts[at];
    });
  }
  std::expected<OrderedJson, std::string> write(std::string description = "count the words",
                                                std::string inputs = "text: text", std::string outputs = "n: number",
                                                bool files = false) {
    return pipelines_custom_write(*ai_, host_.get(), {description, inputs, outputs, files});
  }

  testing::TempDir dir_;
  testing::ScopedEnv no_host_{"OLLAMA_HOST", nullptr};
  testing::ScopedEnv home_{"HOME", dir_.path().c_str()};
  testing::OllamaDouble server_;
  std::shared_ptr<ai::Ai> ai_ = ai::load_ai_state(dir_.path());
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<PipelineHost> host_ = std::make_shared<PipelineHost>(PipelinesStore::pending(), *clock_);
  std::vector<SandboxRequest> sent_;
};

TEST_F(CustomWriteTest, AFencedModuleLoadsOnce) {
  answers({std::string("Here it is:\n```js\n") + kGoodModule + "\n```\nEnjoy."});
  auto written = write();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["source"], std::string(kGoodModule) + "\n");
  EXPECT_EQ((*written)["problem"], nullptr);
  const auto chats = server_.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["options"]["temperature"], 0.2);
  EXPECT_EQ(chats[0]["options"]["num_predict"], 2000);
  EXPECT_FALSE(chats[0].contains("format"));
  EXPECT_EQ(chats[0]["messages"][1]["content"],
            "What the step does: count the words\n\nInput fields: text (text)\nOutput fields: n (number)");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].input, (Json{{"text", ""}}));
  EXPECT_EQ(sent_[0].ms, 2000u);
  EXPECT_EQ(sent_[0].memory_mb, 32u);
  EXPECT_EQ(sent_[0].fuel, 20'000'000'000u);
}

TEST_F(CustomWriteTest, ASyntaxErrorIsRetriedWithItsProblem) {
  answers({"```js\nexport function run(input) { return {\n```", "no code here ```"});
  auto written = write();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["source"], "export function run(input) { return {\n");
  ASSERT_TRUE((*written)["problem"].is_string());
  const auto chats = server_.chats();
  ASSERT_EQ(chats.size(), 2u);
  const std::string retry = chats[1]["messages"][1]["content"];
  EXPECT_NE(retry.find("\n\nYour last code failed with: " + (*written)["problem"].get<std::string>()), std::string::npos);
  EXPECT_NE(retry.find("\nFix it. The last code was:\nexport function run(input) { return {\n"), std::string::npos);

  answers({"```js\nexport function run(input) { return {\n```", std::string("```\n") + kGoodModule + "\n```"});
  auto fixed = write();
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["source"], std::string(kGoodModule) + "\n");
  EXPECT_EQ((*fixed)["problem"], nullptr);
}

TEST_F(CustomWriteTest, ThrowingAndEndlessModulesCountAsLoading) {
  answers({"export function run(input) { throw new Error('no input'); }"});
  auto throwing = write();
  ASSERT_TRUE(throwing) << throwing.error();
  EXPECT_EQ((*throwing)["problem"], nullptr);
  answers({"export function run(input) { for (;;) {} }"});
  auto endless = write();
  ASSERT_TRUE(endless) << endless.error();
  EXPECT_EQ((*endless)["problem"], nullptr);
}

TEST_F(CustomWriteTest, RefusalsAndNoCode) {
  answers({kGoodModule});
  EXPECT_EQ(write("   "), std::unexpected(std::string("Describe what the step should do first.")));
  EXPECT_EQ(write("x", "text: text", ""), std::unexpected(std::string("List at least one field it adds first.")));
  EXPECT_EQ(write("x", "1bad: text"),
            std::unexpected(std::string("Fields it reads: \u201c1bad\u201d isn't a field name (letters, digits and _; "
                                        "starting with a letter)")));
  EXPECT_TRUE(server_.chats().empty());
  for (const std::string& answer : {std::string("```js"), std::string(50'001, 'x'), std::string("  ")}) {
    answers({answer});
    EXPECT_EQ(write(), std::unexpected(std::string("The local AI didn't write any code."))) << answer.substr(0, 10);
  }
  answers({kGoodModule});
  auto no_inputs = write("x", "");
  ASSERT_TRUE(no_inputs);
  EXPECT_NE(server_.chats().back()["messages"][1]["content"].get<std::string>().find("Input fields: (none)\n"),
            std::string::npos);
}

TEST_F(CustomWriteTest, ReadingFiles) {
  answers({kGoodModule});
  ASSERT_TRUE(write("read it", "", "n: number", true));
  const std::string system = server_.chats().back()["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with(" This step may read the incoming file: `files.read(input)` (pass the whole input "
                               "object) returns its text (UTF-8, up to 1 MB) and throws if it can't be read. It can't "
                               "read any other file."));
  EXPECT_TRUE(sent_.back().files);
}

}  // namespace
}  // namespace vantrel
