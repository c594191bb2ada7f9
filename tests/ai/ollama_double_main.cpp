// The tests' loopback Ollama as a program of its own, for the end-to-end
// tests of the real program: prints its address, then one line per chat it
// answers ("chat <model> <kind>", the kind as ollama_request_kind names it).
// An optional first argument names a script file (OllamaScript::load_file).
// Commands on standard input: "hold" (chats wait), "release" (once the held
// chat has arrived), "last" (prints "last " and the last chat's messages as
// JSON; "last <kind>" the last of that kind, after "last <kind> "), and the script lines of OllamaScript::apply_line; each is
// acknowledged with "ok <line>", or "unknown <line>".
// Ends when its input ends.
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ollama_double.hpp"
#include "support/ollama_script.hpp"

int main(int argc, char** argv) {
  // The server last: it is ended first, and a chat still being answered when
  // the input ends uses the script and the lock.
  vantrel::testing::OllamaScript script;
  std::mutex out;
  vantrel::testing::OllamaDouble server;
  if (argc > 1) {
    if (auto problem = script.load_file(argv[1], server)) {
      std::cerr << "ollama double: " << *problem << std::endl;
      return 2;
    }
  }
  server.answer_with([&](const vantrel::Json& request) -> std::string {
    std::lock_guard held(out);
    std::cout << "chat " << request.value("model", "") << " " << vantrel::testing::ollama_request_kind(request)
              << std::endl;
    return script.answer(request);
  });
  {
    std::lock_guard held(out);
    std::cout << server.url() << std::endl;
  }
  std::size_t chats_before_hold = 0;
  for (std::string line; std::getline(std::cin, line);) {
    bool known = true;
    if (line == "hold") {
      chats_before_hold = server.chats().size();
      server.hold_chats(true);
    } else if (line == "release") {
      // A release that came before the held chat would leave it waiting.
      for (int i = 0; i < 1000 && server.chats().size() == chats_before_hold; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      server.hold_chats(false);
      server.release_chats();
    } else if (line == "last" || line.starts_with("last ")) {
      const std::string kind = line == "last" ? "" : line.substr(5);
      const auto chats = server.chats();
      vantrel::Json messages;
      for (auto chat = chats.rbegin(); chat != chats.rend(); ++chat) {
        if (!kind.empty() && vantrel::testing::ollama_request_kind(*chat) != kind) continue;
        messages = chat->value("messages", vantrel::Json());
        break;
      }
      std::lock_guard held(out);
      std::cout << line << " " << vantrel::write_json(messages) << std::endl;
    } else {
      std::lock_guard held(out);
      known = script.apply_line(line, server);
    }
    std::lock_guard held(out);
    std::cout << (known ? "ok " : "unknown ") << line << std::endl;
  }
  return 0;
}
