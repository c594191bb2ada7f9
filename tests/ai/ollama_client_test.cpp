/*
 * Checks how the client finds an Ollama server, picks a model, builds a chat request and turns
 * each outcome into JSON or a fixed sentence. The fixture tests send requests for localhost:11434
 * to a loopback server through a route, so the client keeps its default address while the test
 * decides what answers. Settings, the OLLAMA_HOST variable and the routes outlive a single call,
 * so steps within a test build on earlier ones and their order matters. Two more parts stand
 * apart: a raw socket server that floods the client while memory is sampled, and a run of the
 * JavaScript client against the same double.
 */
#include "ai/ollama_client.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "base/files.hpp"
#include "support/ollama_double.hpp"
#include "support/own_memory.hpp"
#include "support/service_routes.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ai {
namespace {

using Chosen = std::expected<std::string, OllamaError>;

using namespace std::chrono_literals;

TEST(OllamaAddress, NormalisesWhatTheUserTyped) {
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "http://localhost:11434"},
      {"0.0.0.0:11434", "http://127.0.0.1:11434"},
      {"https://localhost", "https://localhost:443"},
      {"http://localhost:8080/api/", "http://localhost:8080"},
      {"http://box:8080/api/api", "http://box:8080"},
      {"[::]", "http://[::1]:11434"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"[fe80::1]", "http://[fe80::1]:11434"},
      {"", "http://127.0.0.1:11434"},
      {"  HTTP://Box:  ", "HTTP://Box:"},
  };
  for (const auto& [typed, base] : cases) EXPECT_EQ(parse_ollama_host(typed), base) << typed;
}

class OllamaClientTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the double already has its port when the route is
  // set. Clearing the variable keeps the developer's own environment, or a value left by an
  // earlier test, from choosing the address.
  OllamaClientTest() {
    ::unsetenv("OLLAMA_HOST");
    testing::route_host("localhost", 11434, double_.port(), "");
  }
  // Runs before the members are destroyed, so no route is left pointing at a double that has gone.
  ~OllamaClientTest() override { testing::clear_routes(); }

  // The default request sets no answer length and no format. The fields are, in order, the length
  // limit, the system text, the user text and the JSON schema.
  std::expected<Json, std::string> ask(LocalAiRequest request = {{}, "sys", "Summarise this", Json()}) {
    return ask_local_ai_json(*ai_, request);
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked failed but carries
  // on.
  void set(auto change) { ASSERT_TRUE(change_ai_settings(*ai_, change)); }

  // Declaration order matters: ai_ is loaded from dir_, so the directory must come first, and it
  // is also destroyed after the fixture's hold on ai_.
  testing::TempDir dir_;
  testing::OllamaDouble double_;
  std::shared_ptr<Ai> ai_ = load_ai_state(dir_.path());
};

TEST_F(OllamaClientTest, AddressAndKeepAliveFollowTheSettingsThenTheEnvironment) {
  EXPECT_EQ(ollama_base_url(*ai_).base, kDefaultOllamaUrl);
  EXPECT_EQ(ollama_base_url(*ai_).source, AddressSource::default_address);
  ::setenv("OLLAMA_HOST", "  ", 1);
  // A blank variable counts as unset, and further down a blank setting likewise gives way to the
  // variable. A filled setting beats both.
  EXPECT_EQ(ollama_base_url(*ai_).base, kDefaultOllamaUrl);
  ::setenv("OLLAMA_HOST", "0.0.0.0:7000", 1);
  EXPECT_EQ(ollama_base_url(*ai_).base, "http://127.0.0.1:7000");
  EXPECT_EQ(ollama_base_url(*ai_).source, AddressSource::env);
  set([](AiSettings& s) { s.ollama_url = " "; });
  EXPECT_EQ(ollama_base_url(*ai_).source, AddressSource::env);
  set([](AiSettings& s) { s.ollama_url = "gpu-box"; });
  EXPECT_EQ(ollama_base_url(*ai_).base, "http://gpu-box:11434");
  EXPECT_EQ(ollama_base_url(*ai_).source, AddressSource::settings);
  ::unsetenv("OLLAMA_HOST");
  // Of these, 2 and 10 pass through unchanged, while 0, 7 and 11 fall back to "5m": 7 shows that
  // lying between accepted values isn't enough.
  for (auto [minutes, text] : {std::pair{2u, "2m"}, std::pair{7u, "5m"}, std::pair{10u, "10m"}, std::pair{0u, "5m"}, std::pair{11u, "5m"}}) {
    set([minutes](AiSettings& s) { s.ollama_keep_alive_minutes = minutes; });
    EXPECT_EQ(ollama_base_url(*ai_).keep_alive, text) << minutes;
  }
}

TEST_F(OllamaClientTest, AskSendsTheOneShotChatAndReadsItsJson) {
  double_.answer_with([](const Json&) { return R"({"summary": "short"})"; });
  LocalAiRequest request{1500, "You summarise.", "Text", Json{{"type", "object"}}};
  EXPECT_EQ(ask(request), (std::expected<Json, std::string>(Json{{"summary", "short"}})));
  ASSERT_EQ(double_.chats().size(), 1u);
  const Json sent = double_.chats()[0];
  EXPECT_EQ(sent["model"], "llama3.2:3b");  // the first installed model
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["keep_alive"], "5m");
  EXPECT_EQ(sent["format"], (Json{{"type", "object"}}));
  // The request's 1500 arrives as num_predict; the other two options aren't given by the request.
  EXPECT_EQ(sent["options"], (Json{{"temperature", 0.2}, {"num_ctx", 8192}, {"num_predict", 1500}}));
  EXPECT_EQ(sent["messages"], (Json::array({{{"role", "system"}, {"content", "You summarise."}},
                                             {{"role", "user"}, {"content", "Text"}}})));
  EXPECT_FALSE(sent.contains("think"));
}

TEST_F(OllamaClientTest, ThinkFollowsCapabilitiesAndTemplate) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string template_text;
    bool format;
    // An empty optional means the key must be missing from the request, which is different from
    // sending false.
    std::optional<bool> think;
  };
  // Without the thinking capability the key is left out, whatever the template says. With it,
  // think is false if the template is empty or mentions .Think. A template that doesn't mention it
  // gets true, unless a format is asked for: the last two rows differ only in that.
  const Case cases[] = {
      {{"completion"}, "{{ if .Think }}", false, std::nullopt},
      {{"completion", "thinking"}, "", false, false},
      {{"completion", "thinking"}, "{{ if $.Think }}x{{ end }}", false, false},
      {{"completion", "thinking"}, "{{ .Prompt }}", false, true},
      {{"completion", "thinking"}, "{{ .Prompt }}", true, false},
  };
  for (const auto& c : cases) {
    double_.set_models({{"qwen3", c.capabilities, c.template_text}});
    ASSERT_TRUE(ask({{}, "s", "p", c.format ? Json{{"type", "object"}} : Json()}));
    // The double keeps the chats of earlier rows too, so the newest one is at the back.
    const Json sent = double_.chats().back();
    EXPECT_EQ(sent.contains("think") ? std::optional<bool>(sent["think"].get<bool>()) : std::nullopt, c.think)
        << c.template_text << " format " << c.format;
  }
}

TEST_F(OllamaClientTest, EachFailureHasItsSentence) {
  using Result = std::expected<Json, std::string>;
  set([](AiSettings& s) { s.model = "llama3.2:3b"; });

  double_.answer_error("model requires more system memory (5.5 GiB) than is available (2.1 GiB)");
  EXPECT_EQ(ask(), Result(std::unexpected("model requires more system memory (5.5 GiB) than is available (2.1 GiB)")));
  double_.answer_error(std::nullopt);

  // Content of the wrong type and a reply with no message at all take different paths: the first
  // reports an unexpected response, the second names the model. Only the prefix is compared here,
  // since the rest is detail.
  double_.answer_raw(R"({"message": {"content": 5}})");
  auto garbled = ask();
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("unexpected response: ")) << garbled.error();
  double_.answer_raw(R"({"done": true})");
  EXPECT_EQ(ask(), Result(std::unexpected("llama3.2:3b didn't answer in the expected shape")));
  double_.answer_raw(std::nullopt);

  // The content is JSON that stops inside a string, as an answer cut by the length limit would.
  double_.answer_with([](const Json&) { return R"({"summary": "cut off)"; });
  EXPECT_EQ(ask({700, "s", "p", Json()}),
            Result(std::unexpected("llama3.2:3b's answer ran too long or wasn't in the expected shape")));

  double_.set_fault(testing::OllamaFault::server_error_html);
  EXPECT_EQ(ask(), Result(std::unexpected("HTTP 500 Internal Server Error")));
  double_.set_fault(testing::OllamaFault::drop_mid_answer);
  // The wording for a broken connection isn't pinned; the test only asks that some reason is
  // given.
  auto dropped = ask();
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().empty());
  double_.set_fault(testing::OllamaFault::none);

  set([](AiSettings& s) { s.model = "mistral"; });
  EXPECT_EQ(ask(), Result(std::unexpected("model not found: model 'mistral' not found")));

  set([](AiSettings& s) { s.ollama_offline = true; });
  EXPECT_EQ(ask(), Result(std::unexpected(std::string("Ollama isn't reachable: ") + kOllamaOffline)));
  set([](AiSettings& s) { s.ollama_offline = false; });

  // Replaces the fixture's route. Offline mode must be off again by now: its sentence starts with
  // the same words, so the check below would pass without a connection being tried.
  testing::route_host("localhost", 11434, testing::refusing_port(), "");
  auto refused = ask();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Ollama isn't reachable: ")) << refused.error();
}

TEST_F(OllamaClientTest, ModelChoiceWhenTheListIsEmptyOrHangs) {
  double_.set_models({});
  EXPECT_EQ(choose_local_model(*ai_),
            (Chosen(std::unexpected(OllamaError{OllamaErrorKind::model_not_found,
                                                                                 kNoModelInstalled}))));
  // A list that never comes is reported as busy, not as a missing model, so the two cases stay
  // apart for the caller.
  double_.set_fault(testing::OllamaFault::hang);
  EXPECT_EQ(choose_local_model(*ai_), (Chosen(
                                          std::unexpected(OllamaError{OllamaErrorKind::busy, kNoAnswerIn4s}))));
  // The server still hangs here; the model remembered for this address is what turns the same
  // failure into an answer. The address must match the one in use, which is the default as nothing
  // else is set.
  remember_local_model(kDefaultOllamaUrl, "gemma3");
  EXPECT_EQ(choose_local_model(*ai_), Chosen("gemma3"));
  double_.set_fault(testing::OllamaFault::none);
}

// An Ollama that answers /api/show and then answers /api/chat with more
// than any real answer: an NDJSON stream without end, or one 100 MB answer.
// Each piece is made as it is sent, so this server holds little itself.
class FloodingOllama {
 public:
  explicit FloodingOllama(bool endless) : endless_(endless) {
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener is ready and every member, connections_ included, has been
    // constructed.
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // The flag is checked as well because a connection can still be accepted just as the
        // server stops; it is closed unserved.
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        connections_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
      }
    });
  }
  // The order matters. The flag stops the floods, and the shutdown wakes the blocked accept.
  // Joining the accepting thread first means connections_ can no longer grow while the loop walks
  // it.
  ~FloodingOllama() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepting_.join();
    for (auto& connection : connections_) connection.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves several requests on one connection and owns the descriptor, so every return closes it.
  // Bytes gather in request until the headers and the whole body are there.
  void serve(UniqueFd connection) {
    std::string request;
    char buffer[4096];
    for (;;) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length_at = request.find("Content-Length: ");
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
        // With the blank line found at 100 and a length of 20, the request is complete at 124
        // bytes. Only those are erased afterwards, so the start of a following request is kept.
        if (request.size() >= end + 4 + length) {
          if (!answer(connection.get(), request.starts_with("POST /api/show"))) return;
          request.erase(0, end + 4 + length);
          continue;
        }
      }
      const ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a client that hung up
  // into a false result; otherwise SIGPIPE would end the whole test process.
  static bool put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Returns whether the connection can take another request. Any request other than /api/show gets
  // the flood.
  bool answer(int fd, bool show) {
    if (show) {
      const std::string body = R"({"capabilities":["completion"],"template":"{{ .Prompt }}"})";
      return put(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    const std::string word = R"({"model":"m","message":{"role":"assistant","content":"word "},"done":false})" "\n";
    if (endless_) {
      // Each line is 76 bytes, so the loop stops at 790 lines, 60040 bytes, and the chunk starts
      // with ea88. Whole lines only, so no JSON object is split between chunks.
      std::string lines;
      while (lines.size() < 60000) lines += word;
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", lines.size(), lines);
      if (!put(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n")) {
        return false;
      }
      // No closing zero-length chunk is ever sent: the stream ends when the client hangs up or the
      // server stops.
      while (!stopping_ && put(fd, chunk)) {
      }
      return false;
    }
    const std::string head = R"({"model":"m","message":{"role":"assistant","content":")";
    const std::string tail = R"("},"done":true})";
    constexpr std::size_t kAnswer = 100'000'000;
    if (!put(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(head.size() + kAnswer + tail.size()) + "\r\n\r\n" + head)) {
      return false;
    }
    // 100,000,000 bytes make 1525 full pieces of 65536 and a last one of 57,600. Trimming that one
    // keeps the body equal to the promised Content-Length.
    const std::string piece(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < kAnswer; sent += piece.size()) {
      if (stopping_ || !put(fd, std::string_view(piece).substr(0, std::min(piece.size(), kAnswer - sent)))) return false;
    }
    return put(fd, tail);
  }

  const bool endless_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the accepting and connection threads read it.
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::vector<std::thread> connections_;
};

// The most this process held at once while `work` ran, above what it held before.
std::size_t peak_growth(const std::function<void()>& work) {
  auto resident = [] { return testing::own_memory_now(); };
  const std::size_t before = resident();
  std::atomic<bool> done{false};
  std::size_t peak = before;
  // Samples the whole process, which includes the test's own server; that is why the flood is sent
  // from one small reused buffer.
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak, resident());
      std::this_thread::sleep_for(2ms);
    }
  });
  work();
  done = true;
  // peak is a plain variable written by the watcher, so it may be read only after the join. It
  // starts at before and never falls, so the subtraction below can't wrap.
  watcher.join();
  return std::max(peak, resident()) - before;
}

TEST_F(OllamaClientTest, AnAnswerPastTheCapFailsWithItsSentenceAndLittleMemory) {
  set([](AiSettings& s) { s.model = "m"; });
  for (const bool endless : {true, false}) {
    FloodingOllama server(endless);
    // The server is new on each pass and has its own port, so the route must be set again before
    // asking.
    testing::route_host("localhost", 11434, server.port(), "");
    std::expected<Json, std::string> asked;
    const std::size_t grew = peak_growth([&] { asked = ask(); });
    EXPECT_EQ(asked, (std::expected<Json, std::string>(std::unexpected(kOllamaAnswerTooLarge)))) << endless;
    std::cout << (endless ? "endless stream" : "100 MB answer") << ": at most " << grew / 1024 / 1024
              << " MB above where it started\n";
    EXPECT_LT(grew, 100u * 1024 * 1024) << (endless ? "endless stream" : "100 MB answer");
  }
}

}  // namespace
}  // namespace vantrel::ai

namespace vantrel::ai {
namespace {

// The official JavaScript client reads what the loopback Ollama serves, so the
// double can't drift from the real API.
TEST(OllamaDouble, TheOfficialClientReadsWhatItServes) {
  // From tests/ai/ollama_client_test.cpp this climbs to tests and then into ollama_js.
  const auto peer = std::filesystem::path(__FILE__).parent_path().parent_path() / "ollama_js";
  testing::OllamaDouble served;
  served.set_models({{"llama3.2:3b", {"completion", "tools"}}});
  served.answer_with([](const Json&) { return std::string(R"({"summary": "short and sweet"})"); });
  auto printed = testing::run_peer("node '" + (peer / "check_double.mjs").string() + "' " + served.url());
  ASSERT_TRUE(printed) << printed.error();
  std::vector<Json> lines;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  // An ASSERT, because the checks below index into lines and would read past the end if the script
  // printed fewer.
  ASSERT_EQ(lines.size(), 5u) << *printed;
  EXPECT_EQ(lines[0], Json::parse(R"({"list": ["llama3.2:3b"]})"));
  EXPECT_EQ(lines[1], Json::parse(R"({"capabilities": ["completion", "tools"], "family": "llama"})"));
  EXPECT_EQ(lines[2], Json::parse(R"({"chat": "{\"summary\": \"short and sweet\"}", "done": true})"));
  EXPECT_EQ(lines[3]["streamed"], R"({"summary": "short and sweet"})");
  // More than two parts shows that the answer really came as a stream, without fixing how the
  // double cuts it.
  EXPECT_GT(lines[3]["parts"].get<int>(), 2);
  EXPECT_EQ(lines[4], Json::parse(R"({"error": "model 'missing' not found", "status": 404})"));
  EXPECT_EQ(served.chats()[0]["format"]["required"], Json::parse(R"(["summary"])"));
}

}  // namespace
}  // namespace vantrel::ai
