// A loopback server that speaks the local AI's (Ollama's) published HTTP API:
// /api/tags, /api/show, /api/chat (plain or streamed as NDJSON), /api/version,
// /api/ps, /api/pull (streamed as scripted) and /api/generate's keep_alive, with the
// "error" members and statuses a real server answers, fault switches and a
// log of what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

struct OllamaModel {
  std::string name;
  std::vector<std::string> capabilities{"completion"};
  std::string template_text = "{{ .Prompt }}";
  std::string family = "llama";
  std::string parameter_size = "3.2B";
  std::uint64_t size = 2019393189;
  Json model_info = Json{{"general.architecture", "llama"}};
};

enum class OllamaFault {
  none,
  hang,           // requests are read and never answered
  slow_headers,   // the answer waits `delay` before it starts
  drop_mid_answer,  // the body breaks off half-way
  server_error_html,  // 500 with an HTML page
};

// How /api/pull answers: `pieces` go out as they stand, one HTTP chunk each,
// `gap` apart; then the stream ends, stays silent (`stall`) or starts over
// (`endless`) until the client hangs up.
struct PullScript {
  int status = 200;
  std::string pieces_content_type = "application/x-ndjson";
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{};
  bool stall = false;
  bool endless = false;
};

class OllamaDouble {
 public:
  explicit OllamaDouble(LoopbackServerOptions options = {});
  ~OllamaDouble();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Installed models, in the order /api/tags lists them.
  void set_models(std::vector<OllamaModel> models);
  // The chat answer's content for each request (the request's JSON body in).
  void answer_with(std::function<std::string(const Json& request)> answer);
  // The chat answers with {"error": text} (status 200) instead.
  void answer_error(std::optional<std::string> text);
  // Answers /api/chat with this raw body (status 200).
  void answer_raw(std::optional<std::string> body);
  void set_fault(OllamaFault fault, std::chrono::milliseconds delay = {});
  // The models /api/ps lists, as the server writes them.
  void set_loaded(Json models);
  // Answers GET or POST `target` with this raw JSON body (status 200); none
  // gives the route back its usual answer.
  void answer_route(std::string target, std::optional<std::string> body);
  // Each /api/show answer waits this long first.
  void set_show_delay(std::chrono::milliseconds delay);
  // A streamed chat answer goes out in pieces of this many characters (4 unless set).
  void set_chat_piece(std::size_t characters);
  // A streamed chat answer waits for release_chats() after every `characters`
  // of it (none when 0), so a reader takes each part apart however busy.
  void set_chat_pause(std::size_t characters);
  // Holds each chat answer until release_chat() (or the connection closes).
  void hold_chats(bool hold);
  void release_chats();

  // A pull whose stream ends with "success" adds its model, as a server does.
  void set_pull(PullScript script);
  // How many pulls the client hung up on before the stream ended.
  std::size_t pulls_abandoned() const;
  // Runs on each /api/generate request, before it is answered.
  void on_generate(std::function<void(const Json& request)> hook);

  // The JSON bodies of the chat requests received, oldest first.
  std::vector<Json> chats() const;
  std::vector<ReceivedRequest> requests() const;
  // How many chats the server saw abandoned by the client.
  std::size_t chats_abandoned() const;

 private:
  ServerReply handle(const ReceivedRequest& request);
  ServerReply pull_reply(const ReceivedRequest& request);

  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace vantrel::testing
