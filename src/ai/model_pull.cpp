#include "ai/model_pull.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_state.hpp"
#include "ai/local_chat.hpp"
#include "base/clock.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace vantrel::ai {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPullErrorBodyMaxBytes = 1 << 20;
// A real pull names a few statuses: the manifest, one per part, the checks.
constexpr std::size_t kStatusesSentAtOnce = 64;

OllamaError other(std::string text) { return OllamaError{OllamaErrorKind::other, std::move(text)}; }

// One progress line in the compact form, its texts viewing the line.
struct CompactProgress {
  std::string_view status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::string_view> error;
};

// Ollama writes each progress line as one compact object of plain strings
// and whole numbers. That form is read here directly, several times faster
// than the general reader, which is left everything else (escapes, spaces,
// nesting, other number forms, repeated names) and so every error sentence.
std::optional<CompactProgress> read_compact_progress(std::string_view line) {
  constexpr std::string_view kFields[] = {"status", "completed", "total", "error"};
  constexpr std::size_t kMaxMembers = 8;
  CompactProgress out;
  std::array<std::string_view, kMaxMembers> names{};
  std::size_t members = 0;
  std::size_t i = 0;
  auto at = [&](char c) { return i < line.size() && line[i] == c; };
  // A string without escapes or control bytes, `i` on its opening quote;
  // one pass, and the UTF-8 check only for a text that isn't all ASCII.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    const std::size_t start = ++i;
    bool ascii = true;
    for (; i < line.size() && line[i] != '"'; ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ascii = ascii && c < 0x80;
    }
    if (i == line.size()) return std::nullopt;
    const std::string_view text = line.substr(start, i - start);
    if (!ascii && !is_valid_utf8(text)) return std::nullopt;
    ++i;
    return text;
  };
  if (!at('{')) return std::nullopt;
  ++i;
  if (at('}')) return i + 1 == line.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    if (!at('"') || members == kMaxMembers) return std::nullopt;
    const auto name = plain_string();
    if (!name || !at(':')) return std::nullopt;
    ++i;
    for (std::size_t m = 0; m < members; ++m) {
      if (names[m] == *name) return std::nullopt;
    }
    names[members++] = *name;
    const std::size_t field = static_cast<std::size_t>(std::ranges::find(kFields, *name) - std::begin(kFields));
    if (at('"')) {
      const auto text = plain_string();
      if (!text || field == 1 || field == 2) return std::nullopt;
      if (field == 0) out.status = *text;
      if (field == 3) out.error = *text;
    } else if (line.substr(i).starts_with("null")) {
      i += 4;
    } else {
      const std::size_t start = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == start || (line[start] == '0' && i - start > 1)) return std::nullopt;
      if (at('.') || at('e') || at('E')) return std::nullopt;
      std::uint64_t number = 0;
      if (std::from_chars(line.data() + start, line.data() + i, number).ec != std::errc()) return std::nullopt;
      if (field == 0 || field == 3) return std::nullopt;
      if (field == 1) out.completed = number;
      if (field == 2) out.total = number;
    }
    if (at('}')) return i + 1 == line.size() ? std::optional(out) : std::nullopt;
    if (!at(',')) return std::nullopt;
    ++i;
  }
}

// Holds the slot's flag for one download and empties the slot on every way out.
class PullSlot {
 public:
  static std::optional<PullSlot> take(Ai& ai) {
    auto slot = ai.pull_slot.lock();
    if (slot.poisoned() || slot->has_value()) return std::nullopt;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    *slot = flag;
    return PullSlot(ai, std::move(flag));
  }
  PullSlot(PullSlot&& other) noexcept : ai_(std::exchange(other.ai_, nullptr)), flag_(std::move(other.flag_)) {}
  PullSlot(const PullSlot&) = delete;
  ~PullSlot() {
    if (ai_) ai_->pull_slot.lock()->reset();
  }
  const std::atomic<bool>& flag() const { return *flag_; }

 private:
  PullSlot(Ai& ai, CancelFlag flag) : ai_(&ai), flag_(std::move(flag)) {}
  Ai* ai_;
  CancelFlag flag_;
};

// Sends progress on, thinning the lines of statuses already sent: a flood of
// count updates would otherwise swamp the page.
class PullEvents {
 public:
  PullEvents(std::string model, const std::function<void(const PullEvent&)>& emit, Clock& clock)
      : model_(std::move(model)), emit_(emit), clock_(clock) {}

  void progress(std::string_view status, std::optional<std::uint64_t> completed,
                std::optional<std::uint64_t> total) {
    const auto now = clock_.monotonic();
    const bool first = first_sight(status);
    if (!first && now - last_sent_ < kPullEventEvery) {
      if (!held_ || held_->status != status) {
        held_.emplace(PullEvent{model_, std::string(status), {}, {}, false, std::nullopt});
      }
      held_->completed = completed;
      held_->total = total;
      return;
    }
    // The part's last counts go out before the next part.
    if (held_ && held_->status != status) flush();
    send(PullEvent{model_, std::string(status), completed, total, false, std::nullopt}, now);
  }

  void finish(const std::expected<void, OllamaError>& outcome) {
    flush();
    PullEvent last{model_, outcome ? "success" : "failed", std::nullopt, std::nullopt, true, std::nullopt};
    if (!outcome) last.error = fmt_ollama_error(outcome.error());
    emit_(last);
  }

 private:
  void flush() {
    if (held_) send(*std::exchange(held_, std::nullopt), clock_.monotonic());
  }
  // A status goes out at once only the first time it comes: a server that
  // flips between statuses, or names a new one on every line, is thinned too.
  bool first_sight(std::string_view status) {
    const std::size_t hash = std::hash<std::string_view>{}(status);
    if (std::ranges::find(statuses_seen_, hash) != statuses_seen_.end()) return false;
    if (statuses_seen_.size() == kStatusesSentAtOnce) return false;
    statuses_seen_.push_back(hash);
    return true;
  }
  void send(PullEvent event, Clock::Monotonic now) {
    last_sent_ = now;
    held_.reset();
    emit_(event);
  }

  std::string model_;
  const std::function<void(const PullEvent&)>& emit_;
  Clock& clock_;
  Clock::Monotonic last_sent_{};
  std::optional<PullEvent> held_;
  std::vector<std::size_t> statuses_seen_;
};

// Reads the stream as it arrives; `fault` ends the transfer.
struct PullReader {
  explicit PullReader(PullEvents& sink) : events(sink) {}
  PullEvents& events;
  std::string buffer;
  std::string error_body;
  std::optional<int> status;
  bool success = false;
  std::optional<OllamaError> fault;

  bool take_line(std::string_view line) {
    if (line.size() > kProgressLineMaxBytes) {
      fault = other(kProgressLineTooLong);
      return false;
    }
    if (auto compact = read_compact_progress(line)) {
      if (compact->error) {
        fault = other(std::string(*compact->error));
        return false;
      }
      events.progress(compact->status, compact->completed, compact->total);
      return !see_success(compact->status);
    }
    auto progress = read_pull_progress(line);
    if (!progress) {
      fault = other(kBadProgressLine + progress.error());
      return false;
    }
    if (progress->error) {
      fault = other(*progress->error);
      return false;
    }
    events.progress(progress->status, progress->completed, progress->total);
    return !see_success(progress->status);
  }

  // The server's last word: the download is done, so the transfer ends here
  // and whatever follows (more bytes, silence, a broken connection) changes nothing.
  bool see_success(std::string_view line_status) {
    success = line_status == "success";
    return success;
  }

  bool take(int answer_status, std::string_view chunk) {
    status = answer_status;
    if (answer_status < 200 || answer_status > 299) {
      error_body.append(chunk.substr(0, kPullErrorBodyMaxBytes - error_body.size()));
      if (error_body.size() < kPullErrorBodyMaxBytes) return true;
      // Enough to tell why; an error page that never ends isn't read on.
      fault = check_ollama_response(answer_status, error_body);
      return false;
    }
    if (!for_each_complete_line(buffer, chunk, [this](std::string_view line) { return take_line(line); })) {
      return false;
    }
    if (buffer.size() > kProgressLineMaxBytes) {
      fault = other(kProgressLineTooLong);
      return false;
    }
    return true;
  }
};

std::expected<void, OllamaError> run_pull(Ai& ai, const std::string& model, const std::atomic<bool>& cancel,
                                          PullEvents& events) {
  OllamaClient client = ollama_base_url(ai);
  PullReader reader(events);
  HttpRequest request;
  request.method = "POST";
  request.url = client.base + "/api/pull";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_json(Json{{"model", model}, {"stream", true}});
  // No overall limit: a big model takes hours. Silence and the cancel flag
  // are both noticed while nothing arrives.
  request.idle_timeout = ai.pull_idle_limit;
  request.cancel = &cancel;
  request.on_chunk = [&](int status, const HttpHeaders&, std::string_view chunk) {
    if (cancel.load()) return false;
    return reader.take(status, chunk);
  };
  auto answer = client.http.send(request);
  if (reader.fault) return std::unexpected(*reader.fault);
  if (reader.success) return {};
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.kind == HttpFailureKind::cancelled) return std::unexpected(OllamaError{OllamaErrorKind::stopped, {}});
    if (failure.kind == HttpFailureKind::timeout && !failure.before_connect) return std::unexpected(other(kPullStalled));
    return std::unexpected(describe_http_error(failure));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(check_ollama_response(answer->status, reader.error_body));
  }
  // A last line without its line feed still counts.
  if (auto last = take_last_line(reader.buffer)) (void)reader.take_line(*last);
  if (reader.fault) return std::unexpected(*reader.fault);
  if (!reader.success) return std::unexpected(other(kPullUnfinished));
  return {};
}

}  // namespace

std::expected<PullProgress, std::string> read_pull_progress(std::string_view line) {
  if (auto compact = read_compact_progress(line)) {
    std::optional<std::string> error;
    if (compact->error) error.emplace(*compact->error);
    return PullProgress{std::string(compact->status), compact->completed, compact->total, std::move(error)};
  }
  auto value = parse_json(line);
  if (!value) return std::unexpected(value.error());
  auto r = RecordReader::open(*value, "PullProgress", {"status", "completed", "total", "error"}, 0, false);
  if (!r) return std::unexpected(r.error());
  auto status = r->optional_text(0);
  auto completed = r->optional_u64(1), total = r->optional_u64(2);
  auto error = r->optional_text(3);
  if (!status) return std::unexpected(status.error());
  if (!completed) return std::unexpected(completed.error());
  if (!total) return std::unexpected(total.error());
  if (!error) return std::unexpected(error.error());
  return PullProgress{status->value_or(""), *completed, *total, std::move(*error)};
}

RawJson write_pull_event(const PullEvent& event) {
  auto number = [](const std::optional<std::uint64_t>& value) { return value ? OrderedJson(*value) : OrderedJson(); };
  OrderedJson out = OrderedJson::object();
  out["model"] = event.model;
  out["status"] = event.status;
  out["completed"] = number(event.completed);
  out["total"] = number(event.total);
  out["done"] = event.done;
  out["error"] = event.error ? OrderedJson(*event.error) : OrderedJson();
  return raw_json(out);
}

std::expected<void, std::string> ai_pull(Ai& ai, const std::string& model,
                                         const std::function<void(const PullEvent&)>& emit) {
  auto slot = PullSlot::take(ai);
  if (!slot) return std::unexpected(kPullRunning);
  PullEvents events(model, emit, *ai.clock);
  auto outcome = run_pull(ai, model, slot->flag(), events);
  // The slot is free before the last event, so the page may start another at once.
  slot.reset();
  events.finish(outcome);
  if (!outcome) return std::unexpected(fmt_ollama_error(outcome.error()));
  return {};
}

void ai_cancel_pull(Ai& ai) {
  auto slot = ai.pull_slot.lock();
  if (slot.poisoned() || !slot->has_value()) return;
  (**slot)->store(true);
}

std::expected<void, OllamaError> ollama_keep_alive(const OllamaClient& client, std::string_view model,
                                                   const Json& keep_alive) {
  HttpRequest request;
  request.method = "POST";
  request.url = client.base + "/api/generate";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_json(Json{{"model", model}, {"keep_alive", keep_alive}});
  request.timeout = client.limit ? std::min<std::chrono::milliseconds>(*client.limit, 10s) : 10s;
  request.max_body_bytes = kOllamaAnswerMaxBytes;
  request.cancel = client.cancel;
  auto answer = client.http.send(request);
  if (!answer) {
    if (answer.error().kind == HttpFailureKind::too_large) return std::unexpected(other(kOllamaAnswerTooLarge));
    return std::unexpected(describe_http_error(answer.error()));
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(check_ollama_response(answer->status, answer->body));
  }
  if (auto parsed = parse_json(answer->body); !parsed) {
    return std::unexpected(other("unexpected response: " + parsed.error()));
  }
  return {};
}

std::expected<void, std::string> ai_unload(Ai& ai, std::string_view model) {
  auto done = ollama_keep_alive(ollama_base_url(ai), model, Json(0));
  if (!done) return std::unexpected(fmt_ollama_error(done.error()));
  return {};
}

std::size_t keep_alive_loaded_models(Ai& ai, const OllamaClient& client, const Json& keep_alive,
                                     std::chrono::milliseconds budget) {
  const auto deadline = ai.clock->monotonic() + budget;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ai.clock->monotonic());
  };
  OllamaClient bounded = client;
  bounded.limit = std::min<std::chrono::milliseconds>(remaining(), 4s);
  auto loaded = ollama_loaded_models(bounded);
  if (!loaded) return 0;
  std::size_t sent = 0;
  for (const auto& model : loaded->models) {
    const auto left = remaining();
    // The models past the budget keep the time they had.
    if (left <= 0ms) break;
    bounded.limit = left;
    (void)ollama_keep_alive(bounded, model.name, keep_alive);
    ++sent;
  }
  return sent;
}

std::expected<void, std::string> ai_set_keep_alive(Ai& ai, std::uint64_t minutes) {
  if (minutes != 2 && minutes != 5 && minutes != 10) return std::unexpected(kChooseKeepAlive);
  auto saved = change_ai_settings(
      ai, [&](AiSettings& settings) { settings.ollama_keep_alive_minutes = static_cast<std::uint32_t>(minutes); });
  if (!saved) return saved;
  if (ai_settings(ai).ollama_offline) return {};
  OllamaClient client = ollama_base_url(ai);
  keep_alive_loaded_models(ai, client, Json(client.keep_alive));
  return {};
}

}  // namespace vantrel::ai
