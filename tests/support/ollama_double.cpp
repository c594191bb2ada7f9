/*
 * Plays the Ollama HTTP API on loopback from one State, which the setters change under its mutex.
 * handle() locks that mutex for each request, applies the faults and overridden routes, then picks
 * the endpoint; it unlocks while it sleeps, waits for a release or runs the generate hook. Pulls
 * and paused chats go on streaming from a callback in the reply, which shares ownership of State
 * and takes the lock itself. release_chats() raises a counter that held chats and paused streams
 * compare with the value they saw before.
 */
#include "support/ollama_double.hpp"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantrel::testing {

struct OllamaDouble::State {
  mutable std::mutex mutex;
  std::condition_variable released;
  std::vector<OllamaModel> models{{"llama3.2:3b"}};
  std::function<std::string(const Json&)> answer = [](const Json&) { return std::string("{}"); };
  std::optional<std::string> chat_error;
  // Wins over chat_error when both are set.
  std::optional<std::string> raw;
  OllamaFault fault = OllamaFault::none;
  std::chrono::milliseconds delay{};
  bool hold = false;
  // Counts the release_chats() calls. A waiter keeps the count it saw and goes on once it differs,
  // so a spurious wakeup frees nobody.
  std::uint64_t releases = 0;
  std::size_t chat_piece = 4;
  // Characters of content between two waits of a streamed chat; 0 sends the whole stream at once.
  std::size_t chat_pause = 0;
  // Set as the double goes: a paused stream stops waiting.
  bool closing = false;
  std::vector<Json> chats;
  // Chats whose client hung up while they were held.
  std::size_t abandoned = 0;
  Json loaded = Json::array();
  std::map<std::string, std::string> routes;
  std::chrono::milliseconds show_delay{};
  // Shared with the streams it is being sent on: a long script isn't copied per pull.
  std::shared_ptr<const PullScript> pull = std::make_shared<const PullScript>();
  std::size_t pulls_abandoned = 0;
  std::function<void(const Json&)> generate_hook;
};

namespace {

ServerReply json_reply(int status, const Json& body) {
  return ServerReply{status, {{"content-type", "application/json; charset=utf-8"}}, write_json(body)};
}

ServerReply not_found(std::string_view model) {
  return json_reply(404, Json{{"error", fmt::format("model '{}' not found", model)}});
}

// A constant, so the timestamps are the same on each run.
std::string iso_time() { return "2026-12-01T10:00:00.000000000Z"; }

// One NDJSON line as an HTTP chunk.
std::string chunk(const std::string& line) { return fmt::format("{:x}\r\n{}\n\r\n", line.size() + 1, line); }

// The body as HTTP chunks: one per NDJSON line, as the server flushes them.
std::string chunked(const std::vector<std::string>& lines) {
  std::string out;
  // The chunk size is in hex and counts the added newline: a 9-character line is sent with size a,
  // which is 10.
  for (const auto& line : lines) out += chunk(line);
  // The zero-size chunk ends a chunked body; without it a client would wait for more.
  return out + "0\r\n\r\n";
}

}  // namespace

// state_ is declared before server_, so it exists before the server can pass a request to
// handle().
OllamaDouble::OllamaDouble(LoopbackServerOptions options)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<LoopbackServer>([this](const ReceivedRequest& r) { return handle(r); }, options)) {}

// closing is set before the release, so a paused stream that wakes up ends instead of sending its
// next part. The inner block frees the mutex because release_chats() locks it again. The server is
// reset last, while state_ is still there for its handler.
OllamaDouble::~OllamaDouble() {
  {
    std::lock_guard held(state_->mutex);
    state_->closing = true;
  }
  release_chats();
  server_.reset();
}

std::uint16_t OllamaDouble::port() const { return server_->port(); }
std::string OllamaDouble::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void OllamaDouble::set_models(std::vector<OllamaModel> models) {
  std::lock_guard held(state_->mutex);
  state_->models = std::move(models);
}

void OllamaDouble::answer_with(std::function<std::string(const Json&)> answer) {
  std::lock_guard held(state_->mutex);
  state_->answer = std::move(answer);
}

void OllamaDouble::answer_error(std::optional<std::string> text) {
  std::lock_guard held(state_->mutex);
  state_->chat_error = std::move(text);
}

void OllamaDouble::answer_raw(std::optional<std::string> body) {
  std::lock_guard held(state_->mutex);
  state_->raw = std::move(body);
}

void OllamaDouble::set_fault(OllamaFault fault, std::chrono::milliseconds delay) {
  {
    std::lock_guard held(state_->mutex);
    state_->fault = fault;
    state_->delay = delay;
  }
  // hang is left to the server, so handle() has no case for it. Setting another fault switches it
  // off again.
  server_->set_hang(fault == OllamaFault::hang);
}

void OllamaDouble::set_loaded(Json models) {
  std::lock_guard held(state_->mutex);
  state_->loaded = std::move(models);
}

void OllamaDouble::answer_route(std::string target, std::optional<std::string> body) {
  std::lock_guard held(state_->mutex);
  if (body) {
    state_->routes[target] = *body;
  } else {
    state_->routes.erase(target);
  }
}

void OllamaDouble::set_show_delay(std::chrono::milliseconds delay) {
  std::lock_guard held(state_->mutex);
  state_->show_delay = delay;
}

// Turning this off doesn't free a chat that is already held, as that one watches only the release
// count.
void OllamaDouble::hold_chats(bool hold) {
  std::lock_guard held(state_->mutex);
  state_->hold = hold;
}

void OllamaDouble::release_chats() {
  std::lock_guard held(state_->mutex);
  ++state_->releases;
  state_->released.notify_all();
}

void OllamaDouble::set_chat_piece(std::size_t characters) {
  std::lock_guard held(state_->mutex);
  // A piece of 0 would keep the loop in handle() that cuts up the content from moving on.
  state_->chat_piece = std::max<std::size_t>(characters, 1);
}

void OllamaDouble::set_chat_pause(std::size_t characters) {
  std::lock_guard held(state_->mutex);
  state_->chat_pause = characters;
}

void OllamaDouble::set_pull(PullScript script) {
  std::lock_guard held(state_->mutex);
  // The pointer is swapped and the old script left as it is, so a pull under way finishes with the
  // script it began with.
  state_->pull = std::make_shared<const PullScript>(std::move(script));
}

std::size_t OllamaDouble::pulls_abandoned() const {
  std::lock_guard held(state_->mutex);
  return state_->pulls_abandoned;
}

void OllamaDouble::on_generate(std::function<void(const Json& request)> hook) {
  std::lock_guard held(state_->mutex);
  state_->generate_hook = std::move(hook);
}

std::vector<Json> OllamaDouble::chats() const {
  std::lock_guard held(state_->mutex);
  return state_->chats;
}

std::vector<ReceivedRequest> OllamaDouble::requests() const { return server_->requests(); }

std::size_t OllamaDouble::chats_abandoned() const {
  std::lock_guard held(state_->mutex);
  return state_->abandoned;
}

// Runs inside handle() with the mutex already held, so it must not lock it. The callback it
// returns does lock, and so has to run after handle() has let go.
ServerReply OllamaDouble::pull_reply(const ReceivedRequest& request) {
  const std::shared_ptr<const PullScript> shared = state_->pull;
  const PullScript& script = *shared;
  // An error status without endless is a plain reply with the first piece as its body; further
  // pieces, gap and stall play no part.
  if (script.status != 200 && !script.endless) {
    std::string body = script.pieces.empty() ? "" : script.pieces.front();
    return ServerReply{script.status, {{"content-type", script.pieces_content_type}}, body};
  }
  auto state = state_;
  // Copied, along with the model name, so that the callback doesn't refer to the request.
  auto peer_gone = request.peer_gone;
  const auto body = parse_json(request.body);
  const std::string model = body && body->is_object() ? body->value("model", "") : "";
  ServerReply reply{script.status, {{"content-type", script.pieces_content_type}, {"transfer-encoding", "chunked"}}, ""};
  reply.then = [state, shared, peer_gone, model](const std::function<bool(std::string_view)>& write) {
    const PullScript& script = *shared;
    auto abandoned = [&] {
      std::lock_guard held(state->mutex);
      ++state->pulls_abandoned;
    };
    // Each piece is framed in one buffer kept for the whole stream, and goes
    // out in one write, as a server flushes one chunk.
    std::string frame;
    // With endless set, only a failed write leaves this loop, and the stall, the model update and
    // the closing chunk are not reached.
    do {
      for (const auto& piece : script.pieces) {
        frame.clear();
        // The size is in hex and covers the piece alone: 26 bytes are announced as 1a.
        fmt::format_to(std::back_inserter(frame), "{:x}\r\n", piece.size());
        frame.append(piece).append("\r\n");
        // A failed write is taken as the client having hung up, and the pull counts as abandoned.
        if (!write(frame)) return abandoned();
        if (script.gap.count() > 0) std::this_thread::sleep_for(script.gap);
      }
    } while (script.endless);
    // Nothing is written during a stall, so no write can fail; the hang-up shows only through
    // peer_gone, polled every 5 ms.
    if (script.stall) {
      while (!peer_gone || !peer_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return abandoned();
    }
    // Only the last piece is searched, so a "success" earlier in the script adds no model.
    const bool succeeded = !script.pieces.empty() && script.pieces.back().find("\"success\"") != std::string::npos;
    if (succeeded && !model.empty()) {
      std::lock_guard held(state->mutex);
      // Pulling a model that is already listed must not list it twice.
      const bool listed = std::any_of(state->models.begin(), state->models.end(), [&](const OllamaModel& m) { return m.name == model; });
      if (!listed) state->models.push_back(OllamaModel{model});
    }
    // Sent after the model was added, so a client that reads to the end of the stream finds it in
    // /api/tags.
    write("0\r\n\r\n");
  };
  return reply;
}

ServerReply OllamaDouble::handle(const ReceivedRequest& request) {
  std::unique_lock held(state_->mutex);
  if (state_->fault == OllamaFault::slow_headers) {
    // Copied while locked, since set_fault() may change it during the sleep.
    auto delay = state_->delay;
    held.unlock();
    std::this_thread::sleep_for(delay);
    held.lock();
  }
  const ServerReply html_error{500, {{"content-type", "text/html"}}, "<html><body><h1>500 Internal Server Error</h1></body></html>"};
  // A chat is let past here so that it is still logged, and held if asked, before it gets the same
  // page further down.
  if (state_->fault == OllamaFault::server_error_html && request.target != "/api/chat") return html_error;
  // The pointer leads into state_->models and holds only while the mutex does, because
  // set_models() replaces the vector.
  auto find_model = [&](std::string_view name) -> const OllamaModel* {
    for (const auto& m : state_->models) {
      if (m.name == name) return &m;
    }
    return nullptr;
  };
  // An overridden route wins over the usual answer whatever the method. Overriding /api/chat also
  // keeps those requests out of chats().
  if (auto route = state_->routes.find(request.target); route != state_->routes.end()) {
    return ServerReply{200, {{"content-type", "application/json; charset=utf-8"}}, route->second};
  }
  auto body = parse_json(request.body);
  if (request.method == "GET" && request.target == "/api/ps") return json_reply(200, Json{{"models", state_->loaded}});
  if (request.method == "GET" && request.target == "/api/tags") {
    Json models = Json::array();
    for (const auto& m : state_->models) {
      models.push_back({{"name", m.name}, {"model", m.name}, {"size", m.size}, {"modified_at", iso_time()},
                        {"digest", "a80c4f17acd5"},
                        {"details", {{"format", "gguf"}, {"family", m.family}, {"parameter_size", m.parameter_size},
                                     {"quantization_level", "Q4_K_M"}}}});
    }
    return json_reply(200, Json{{"models", std::move(models)}});
  }
  if (request.method == "POST" && request.target == "/api/show") {
    std::string name = body && body->contains("model") ? (*body)["model"].get<std::string>() : "";
    if (state_->show_delay.count() > 0) {
      auto delay = state_->show_delay;
      held.unlock();
      std::this_thread::sleep_for(delay);
      held.lock();
    }
    // Looked up after the delay, not before, because the models may have changed while the mutex
    // was free.
    const auto* model = find_model(name);
    if (!model) return not_found(name);
    return json_reply(200, Json{{"modelfile", "FROM " + name},
                                {"template", model->template_text},
                                {"details", {{"family", model->family}, {"parameter_size", model->parameter_size},
                                             {"quantization_level", "Q4_K_M"}}},
                                {"model_info", model->model_info},
                                {"capabilities", model->capabilities}});
  }
  if (request.method == "POST" && request.target == "/api/chat") {
    if (!body || !body->is_object() || !body->contains("model")) return json_reply(400, Json{{"error", "invalid request"}});
    std::string name = (*body)["model"].get<std::string>();
    // Logged before the model is looked up, so chats() also holds requests answered with 404.
    state_->chats.push_back(*body);
    if (!find_model(name)) return not_found(name);
    if (state_->hold) {
      // Only a release after this point frees the chat; earlier ones are already in the count.
      const auto seen = state_->releases;
      while (state_->releases == seen) {
        if (request.peer_gone && request.peer_gone()) {
          ++state_->abandoned;
          return ServerReply{200, {}, "", true};
        }
        // Frees the mutex while waiting. The 10 ms limit is there because a client hanging up
        // notifies nobody, so peer_gone has to be polled.
        state_->released.wait_for(held, std::chrono::milliseconds(10));
      }
    }
    if (state_->fault == OllamaFault::server_error_html) return html_error;
    if (state_->raw) return ServerReply{200, {{"content-type", "application/json"}}, *state_->raw};
    if (state_->chat_error) return json_reply(200, Json{{"error", *state_->chat_error}});
    // The answer function runs with the mutex held, so it must not call methods of this double
    // that lock it, such as chats(); that would deadlock.
    std::string content = state_->answer(*body);
    if (state_->fault == OllamaFault::drop_mid_answer) {
      std::string whole = write_json(Json{{"model", name}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}});
      // The length header promises the whole body but half is sent: of 200 bytes, 100 go out, so
      // the client can tell that the answer is cut short.
      return ServerReply{200, {{"content-type", "application/json"}, {"content-length", std::to_string(whole.size())}},
                         whole.substr(0, whole.size() / 2), true};
    }
    // A request without "stream" is streamed, as Ollama does; only false turns it off.
    const bool stream = !body->contains("stream") || (*body)["stream"] != false;
    if (!stream) {
      return json_reply(200, Json{{"model", name}, {"created_at", iso_time()},
                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                  {"done_reason", "stop"}, {"done", true}, {"total_duration", 1000000},
                                  {"prompt_eval_count", 26}, {"eval_count", 12}});
    }
    std::vector<std::string> lines;
    // Streamed in pieces of a few characters, then the closing record.
    const std::size_t piece = state_->chat_piece;
    // With pieces of 4, "hello world" becomes "hell", "o wo" and "rld". Empty content gives no
    // piece, just the closing record.
    for (std::size_t at = 0; at < content.size(); at += piece) {
      lines.push_back(write_json(Json{{"model", name}, {"created_at", iso_time()},
                                      {"message", {{"role", "assistant"}, {"content", content.substr(at, piece)}}},
                                      {"done", false}}));
    }
    lines.push_back(write_json(Json{{"model", name}, {"created_at", iso_time()},
                                    {"message", {{"role", "assistant"}, {"content", ""}}}, {"done_reason", "stop"},
                                    {"done", true}, {"prompt_eval_count", 26}, {"eval_count", 12}}));
    const HeaderPairs headers{{"content-type", "application/x-ndjson"}, {"transfer-encoding", "chunked"}};
    const std::size_t pause = state_->chat_pause;
    // Content no longer than one pause has nothing to wait for and goes out whole.
    if (pause == 0 || content.size() <= pause) return ServerReply{200, headers, chunked(lines)};
    // The parts between pauses; the first goes out at once, each other one on a release.
    std::vector<std::string> parts(1);
    std::size_t next_pause = pause;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      parts.back() += chunk(lines[i]);
      // False for the last content line and the closing record, so the end of the stream never
      // waits for a release of its own.
      const bool more_content = i + 2 < lines.size();
      // Pauses fall on line ends, at the first one that reaches the mark. With 10 characters,
      // pieces of 4 and a pause of 4, the parts hold 4, 4 and 2 characters, the last with the
      // closing record, and two releases let it all out.
      if (more_content && std::min((i + 1) * piece, content.size()) >= next_pause) {
        parts.emplace_back();
        next_pause += pause;
      }
    }
    parts.back() += "0\r\n\r\n";
    std::string first = std::move(parts.front());
    parts.erase(parts.begin());
    // The count is captured while the mutex is held, so a release that comes before the stream
    // first waits still frees the second part.
    return ServerReply{200, headers, std::move(first), false,
                       [state = state_, parts = std::move(parts), seen = state_->releases](
                           const std::function<bool(std::string_view)>& write) {
                         std::uint64_t waited = seen;
                         for (const auto& part : parts) {
                           {
                             std::unique_lock held(state->mutex);
                             state->released.wait(held, [&] { return state->releases != waited || state->closing; });
                             if (state->closing) return;
                             // Takes the current count, so several releases made during one write
                             // free one part, not several.
                             waited = state->releases;
                           }
                           if (!write(part)) return;
                         }
                       }};
  }
  if (request.method == "GET" && request.target == "/api/version") return json_reply(200, Json{{"version", "0.12.6"}});
  if (request.method == "POST" && request.target == "/api/pull") return pull_reply(request);
  if (request.method == "POST" && request.target == "/api/generate") {
    if (!body || !body->is_object() || !body->contains("model")) return json_reply(400, Json{{"error", "invalid request"}});
    // The hook is copied and run unlocked, so it may call the double's own methods, for example
    // set_loaded(), and the answer below sees the change.
    if (auto hook = state_->generate_hook) {
      held.unlock();
      hook(*body);
      held.lock();
    }
    const std::string name = (*body)["model"].get<std::string>();
    // Only a numeric 0 unloads; a missing keep_alive or the string "0" is answered as a load.
    const bool unload = body->contains("keep_alive") && (*body)["keep_alive"] == 0;
    if (unload) {
      // An unload drops the entries with this name from what /api/ps lists. A load adds none; only
      // set_loaded() does.
      Json kept = Json::array();
      for (const auto& m : state_->loaded) {
        if (m.value("name", "") != name) kept.push_back(m);
      }
      state_->loaded = std::move(kept);
    }
    return json_reply(200, Json{{"model", name}, {"created_at", iso_time()}, {"response", ""}, {"done", true},
                                {"done_reason", unload ? "unload" : "load"}});
  }
  // An unknown address gets plain text, whereas a missing model gets a JSON "error".
  return ServerReply{404, {{"content-type", "text/plain"}}, "404 page not found"};
}

}  // namespace vantrel::testing
