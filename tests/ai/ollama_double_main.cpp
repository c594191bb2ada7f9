// The tests' loopback Ollama as a program of its own, for the end-to-end
// tests of the real program: prints its address, then one line per chat it
// answers ("chat <model>"). Commands on standard input: "hold" (chats wait),
// "release" (once the held chat has arrived).
// Ends when its input ends.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ollama_double.hpp"

int main() {
  vantrel::testing::OllamaDouble server;
  std::mutex out;
  server.answer_with([&](const vantrel::Json& request) -> std::string {
    std::lock_guard held(out);
    std::cout << "chat " << request.value("model", "") << std::endl;
    const bool structured = request.contains("format");
    if (structured) {
      return R"({"summary":"Vantrel shows what this computer is doing.","activity":"Sampling the system.",)"
             R"("known":true,"publisher":"Vantrel"})";
    }
    return "Vantrel itself uses little.";
  });
  {
    std::lock_guard held(out);
    std::cout << server.url() << std::endl;
  }
  std::size_t chats_before_hold = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "hold") {
      chats_before_hold = server.chats().size();
      server.hold_chats(true);
    }
    if (line == "release") {
      // A release that came before the held chat would leave it waiting.
      for (int i = 0; i < 1000 && server.chats().size() == chats_before_hold; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server.hold_chats(false);
      server.release_chats();
    }
    std::lock_guard held(out);
    std::cout << "ok " << line << std::endl;
  }
  return 0;
}
