// The AI features' switches and choices, kept as settings.json in the data
// folder: read once at start, rewritten whole by every change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::ai {

inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kNoConfigDirectory[] = "no config directory";
// The keyring item of the key for Ollama's web search.
inline constexpr char kWebSearchKeyItem[] = "ollama-web-search";

// In the order their models are written.
enum class CloudProvider { anthropic, openai, gemini, openrouter };

std::string_view cloud_provider_name(CloudProvider provider);
// Exact, case-sensitive names; the error names the four accepted ones.
std::expected<CloudProvider, std::string> parse_cloud_provider(std::string_view name);

struct AiSettings {
  std::optional<std::string> ollama_url;
  std::optional<std::string> model;
  bool always_allow_web = false;
  std::optional<CloudProvider> cloud_provider;
  std::map<CloudProvider, std::string> cloud_models;
  bool cloud_keep_identifiers = false;
  std::optional<bool> ollama_autostart;  // never set counts as on
  std::optional<std::string> chatgpt_host_id;
  std::optional<std::string> google_project;
  bool reverse_dns = false;
  std::optional<std::uint32_t> ollama_keep_alive_minutes;
  bool ollama_offline = false;
  std::vector<std::string> ollama_paused_pipelines;

  bool operator==(const AiSettings&) const = default;
};

// The whole file or nothing: any fault (bad JSON, a repeated or mistyped
// member, an unknown provider, text after the object) is an error.
std::expected<AiSettings, std::string> parse_ai_settings(std::string_view text);
// All thirteen members in their fixed order, two-space indent, no final line feed.
std::string write_ai_settings(const AiSettings& settings);

// The data folder's settings.json; none without a data folder. Not created.
std::optional<std::filesystem::path> settings_file_path(
    const std::expected<std::filesystem::path, std::string>& data_dir);

// Reads the file; a missing, unreadable or damaged one gives the defaults.
AiSettings read_settings_file(const std::optional<std::filesystem::path>& path);
// Creates the folder if needed and replaces the file whole (temporary file,
// flushed, renamed; 0600). The error is the sentence the user reads.
std::expected<void, std::string> write_settings_file(const std::optional<std::filesystem::path>& path,
                                                     const AiSettings& settings);

}  // namespace vantrel::ai
