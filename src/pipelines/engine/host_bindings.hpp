// Where start-up fills the host's service slots: one row per slot, with the
// start-up step at which its service exists. A slot whose service is not
// built yet has no binder, and the host answers its not-ready sentence.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace vantrel::ai {
struct Ai;
}

namespace vantrel {

class AccountService;
class Clock;
struct FeedWindows;
struct LiveEvents;
class PendingApprovals;
class UndoRecords;
class PipelineHost;
class PipelinesStore;
class WebFetcher;
namespace nodes {
struct NodeCatalogue;
}
namespace mcp_client {
struct McpManager;
}
namespace platform {
class AppLink;
class SoundPlayer;
class Speech;
}

// What binders may use; later rows see more of it filled.
struct HostBindingContext {
  // None without windows. Runs and checks reach the application only
  // through it, so once quitting cuts it they reach nothing.
  std::shared_ptr<platform::AppLink> app;
  std::shared_ptr<PipelinesStore> store;
  std::shared_ptr<AccountService> accounts;  // from the accounts step on
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const nodes::NodeCatalogue> catalogue;
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<WebFetcher> web;  // from the web fetcher step on
  std::shared_ptr<UndoRecords> undo;
  std::shared_ptr<FeedWindows> feeds;
  std::shared_ptr<LiveEvents> live;
  // Where vantrel-sandbox lies; none when it wasn't found.
  std::optional<std::filesystem::path> sandbox_runner;
  std::shared_ptr<PendingApprovals> approvals;
  std::shared_ptr<ai::Ai> ai;
  // From the sound-folder step on.
  std::shared_ptr<platform::Speech> speech;
  std::shared_ptr<platform::SoundPlayer> sounds;
  // From the MCP clients step on.
  std::shared_ptr<mcp_client::McpManager> mcp;
};

using HostBinder = void (*)(PipelineHost& host, const HostBindingContext& context);

struct HostBinding {
  const char* slot;
  int step;  // the start-up step that binds it
  HostBinder bind;
};

std::span<const HostBinding> host_bindings();

// Runs the binders of one start-up step, in table order.
void bind_host_slots(PipelineHost& host, const HostBindingContext& context, int step);

}  // namespace vantrel
