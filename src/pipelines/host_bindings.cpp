#include "pipelines/host_bindings.hpp"

#include "pipelines/engine/host.hpp"
#include "pipelines/engine/sandbox_client.hpp"
#include "pipelines/web/fetcher.hpp"

namespace vantrel {
namespace {

void bind_sandbox(PipelineHost& host, const HostBindingContext& context) {
  host.slots().sandbox.set([client = SandboxClient::make(context.sandbox_runner, context.clock)](
                               const SandboxRequest& request) { return client->run(request); });
}

void bind_web_fetcher(PipelineHost& host, const HostBindingContext& context) {
  if (context.web) host.slots().web_fetcher.set(web_fetch_sender(context.web));
}

// In the order start-up binds them. Each service's issue fills its binder.
constexpr HostBinding kHostBindings[] = {
    {"desktop", 12, nullptr},           // notifications, speech, sounds, clipboard
    {"approvals", 12, nullptr},         // waiting approvals
    {"undo", 12, nullptr},              // undo records
    {"sandbox", 12, bind_sandbox},      // the sandbox runner
    {"machine-sample", 12, nullptr},    // the monitor's newest sample
    {"cloud-models", 12, nullptr},      // cloud sends
    {"monitor-snapshot", 12, nullptr},  // connection facts
    {"web-fetcher", 12, bind_web_fetcher},  // web pages
    {"feed-windows", 13, nullptr},      // feed names and entries
    {"request-sender", 18, nullptr},    // account requests
    {"live-events", 19, nullptr},       // Slack, Telegram and Discord events
    {"mailbox-sender", 20, nullptr},    // the mail connection pool
    {"local-ai", 20, nullptr},          // the local-AI hook
    {"ai-queue", 20, nullptr},          // the Work Queue
    {"mcp-clients", 21, nullptr},       // outside MCP servers
};

}  // namespace

std::span<const HostBinding> host_bindings() { return kHostBindings; }

void bind_host_slots(PipelineHost& host, const HostBindingContext& context, int step) {
  for (const auto& binding : kHostBindings) {
    if (binding.step == step && binding.bind) binding.bind(host, context);
  }
}

}  // namespace vantrel
