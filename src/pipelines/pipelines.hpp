// The pipelines service as start-up builds it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pipelines/store.hpp"
#include "pipelines/window_prefs.hpp"

namespace vantrel {

class AccountService;
class Clock;
class SecretStore;
class WebFetcher;
struct WebCredentialService;

struct ApprovalsWindowState {
  std::optional<std::filesystem::path> file;
  ApprovalsPrefs prefs;
};

struct FeedWindowRegistry {
  std::optional<std::filesystem::path> file;
  std::map<std::string, FeedPrefs> prefs;
};

// The managed state through which commands, the engine and the MCP server
// reach the pipelines service.
struct Pipelines {
  std::shared_ptr<PipelinesStore> store;
  // Built with the store, open or closed; its callbacks are filled by start-up.
  std::shared_ptr<AccountService> accounts;
  std::shared_ptr<ApprovalsWindowState> approvals_window;
  std::shared_ptr<FeedWindowRegistry> feed_windows;
  // The one web fetcher, shared with the run host's web-fetch slot and site
  // discovery; its credential lookup is set here.
  std::shared_ptr<WebFetcher> web;
  // The store and the keychain, for the web credential commands.
  std::shared_ptr<WebCredentialService> web_credentials;
};

struct PipelinesStartContext {
  // Where the data folder is, or why there is none.
  std::expected<std::filesystem::path, std::string> data_dir;
  const SecretStore& secrets;
  Clock& clock;
};

// Never fails as a whole: a database that can't be opened leaves the store
// closed with its reason, printed once as "pipelines disabled: <reason>".
Pipelines start_pipelines(const PipelinesStartContext& context);

// Runs and steps left running or waiting by a launch that ended, and not kept
// for later, are marked interrupted.
void close_interrupted_runs(sql::Database& db, std::uint64_t now_ms);

}  // namespace vantrel
