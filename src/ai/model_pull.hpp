// The local AI panel's model management: downloading a model with progress
// ("ai_pull" events), unloading one, and how long loaded models stay in
// memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ollama_client.hpp"
#include "base/json.hpp"

namespace vantrel::ai {

struct Ai;

inline constexpr char kPullRunning[] = "a download is already running";
inline constexpr char kPullUnfinished[] = "download ended before it finished";
inline constexpr char kBadProgressLine[] = "bad progress line: ";
inline constexpr char kPullStalled[] = "the download stalled: nothing arrived for 10 minutes";
inline constexpr char kProgressLineTooLong[] = "bad progress line: longer than 1 MiB";
inline constexpr std::size_t kProgressLineMaxBytes = 1024 * 1024;
// Lines of a status that went out before go out at most this often.
inline constexpr std::chrono::milliseconds kPullEventEvery{100};
inline constexpr char kChooseKeepAlive[] = "Choose 2, 5 or 10 minutes.";
// All the keep-alive requests of one pass together, over every loaded model.
inline constexpr std::chrono::seconds kKeepAliveBudget{30};

// One line of the server's streamed pull answer.
struct PullProgress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
};
std::expected<PullProgress, std::string> read_pull_progress(std::string_view line);

// The payload of the page event "ai_pull".
struct PullEvent {
  std::string model;
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  bool done = false;
  std::optional<std::string> error;
  bool operator==(const PullEvent&) const = default;
};
RawJson write_pull_event(const PullEvent& event);

// Downloads `model`, one event per progress line (repeated statuses thinned)
// and a last one with `done`. Null on success, else the sentence the last
// event carries too.
std::expected<void, std::string> ai_pull(Ai& ai, const std::string& model,
                                         const std::function<void(const PullEvent&)>& emit);
// Raises the running download's flag; nothing when none runs.
void ai_cancel_pull(Ai& ai);

// POST /api/generate with `keep_alive` sent as it stands (the number 0 unloads).
std::expected<void, OllamaError> ollama_keep_alive(const OllamaClient& client, std::string_view model,
                                                   const Json& keep_alive);
std::expected<void, std::string> ai_unload(Ai& ai, std::string_view model);
// `keep_alive` to every loaded model in the server's order, within `budget`
// of ai.clock in all; failures are passed over. Answers how many were sent.
std::size_t keep_alive_loaded_models(Ai& ai, const OllamaClient& client, const Json& keep_alive,
                                     std::chrono::milliseconds budget = kKeepAliveBudget);
std::expected<void, std::string> ai_set_keep_alive(Ai& ai, std::uint64_t minutes);

}  // namespace vantrel::ai
