/*
 * Wraps the services start-up has built as callables and puts them in the host's slots, one binder
 * per slot. bind_host_slots walks the table and runs the rows of the step it is given; a binder
 * whose needed service is missing from the context leaves its slot as it was. Most callables copy
 * shared pointers out of the context, which keeps their services alive after start-up. The
 * application is reached through its link at the moment of use, and once that is cut, calls get a
 * fallback answer or are skipped.
 */
#include "pipelines/engine/host_bindings.hpp"

#include "ai/ai_state.hpp"
#include "ai/cloud/cloud_sender.hpp"
#include "ai/local_ai_requests.hpp"
#include "background/background.hpp"
#include "base/diag.hpp"
#include "collectors/providers.hpp"

#include "pipelines/auth/account_requests.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/feed_windows/feed_windows.hpp"
#include "pipelines/feeds/step_entry.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/sandbox_client.hpp"
#include "pipelines/kinds/undo_records.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "pipelines/mcp/calls.hpp"
#include "pipelines/web/fetcher.hpp"
#include "platform/app.hpp"
#include "platform/app_link.hpp"
#include "platform/clipboard.hpp"
#include "platform/notifications.hpp"
#include "platform/sound.hpp"
#include "platform/speech.hpp"

namespace vantrel {
namespace {

using AppLinkPtr = std::shared_ptr<platform::AppLink>;

// What `ask` answers of the application while it lives; `gone` once it is.
template <class T, class Ask>
T ask_app(platform::AppLink& link, T gone, const Ask& ask) {
  // The fallback doubles as the result: the callback overwrites it, and when the link is cut the
  // callback doesn't run, so it comes back unchanged. The callback refers to locals, so this
  // counts on with() having finished it before returning.
  link.with([&](platform::AppHandle& app) { gone = ask(app); });
  return gone;
}

// The desktop services without windows, or those of the application.
DesktopServices desktop_services(const AppLinkPtr& link) {
  DesktopServices services;
  if (!link) {
    // The lambdas in this branch hold references, not shared pointers, so the notifier and the
    // clipboard have to outlive the services.
    platform::Notifier& notifier = platform::desktop_notifier();
    platform::Clipboard& clipboard = platform::no_display_clipboard();
    services.notify = [&notifier](std::string_view title, std::string_view body) { return notifier.notify(title, body); };
    services.clipboard_change_count = [&clipboard] { return clipboard.change_count(); };
    services.clipboard_read = [&clipboard] { return clipboard.read_text(); };
    services.clipboard_write = [&clipboard](std::string_view text) { return clipboard.write_text(text); };
    services.clipboard_watchable = [&clipboard] { return clipboard.watchable(); };
    services.clipboard_outside_change = [&clipboard] { return clipboard.newest_outside_change(); };
    return services;
  }
  // The application's clipboard is made now, at start-up: made first by a
  // copy command on the main thread, it would be written to before its own
  // start there had run.
  link->with([](platform::AppHandle& app) { (void)app.clipboard(); });
  using Shown = std::expected<void, std::string>;
  using Written = std::expected<std::int64_t, std::string>;
  // These callables own a share of the link, not of the application, and fetch the notifier or
  // clipboard anew at each call. A stored reference to either could be used after quitting has cut
  // the link.
  services.notify = [link](std::string_view title, std::string_view body) {
    return ask_app(*link, Shown(std::unexpected(std::string(nodes::kShuttingDown))),
                   [&](platform::AppHandle& app) { return app.notifier().notify(title, body); });
  };
  // After the cut the count reads 0, which a caller can't tell from a real count of 0. Only the
  // notice and the write can return a reason.
  services.clipboard_change_count = [link] {
    return ask_app(*link, std::int64_t{0}, [](platform::AppHandle& app) { return app.clipboard().change_count(); });
  };
  services.clipboard_read = [link] {
    return ask_app(*link, std::optional<std::string>(),
                   [](platform::AppHandle& app) { return app.clipboard().read_text(); });
  };
  services.clipboard_write = [link](std::string_view text) {
    return ask_app(*link, Written(std::unexpected(std::string(nodes::kShuttingDown))),
                   [&](platform::AppHandle& app) { return app.clipboard().write_text(text); });
  };
  services.clipboard_watchable = [link] {
    return ask_app(*link, false, [](platform::AppHandle& app) { return app.clipboard().watchable(); });
  };
  services.clipboard_outside_change = [link] {
    return ask_app(*link, std::optional<platform::OutsideChange>(),
                   [](platform::AppHandle& app) { return app.clipboard().newest_outside_change(); });
  };
  return services;
}

// Notifications, the clipboard, speech and sounds.
void bind_desktop(PipelineHost& host, const HostBindingContext& context) {
  DesktopServices services = desktop_services(context.app);
  // Whether there is speech is settled here, while binding: a null pointer leaves speak unset, and
  // one put into the context later doesn't change the slot. Sounds follow the same rule.
  if (context.speech) {
    services.speak = [speech = context.speech](std::string_view text, std::string_view voice, std::string_view rate) {
      return speech->speak(text, voice, platform::speech_rate_from(rate));
    };
  }
  if (context.sounds) {
    services.play_sound = [sounds = context.sounds](std::string_view name, std::string_view volume) {
      return sounds->play(name, platform::sound_volume_from(volume));
    };
  }
  host.slots().desktop.set(std::move(services));
}

void bind_undo(PipelineHost& host, const HostBindingContext& context) {
  if (!context.undo) return;
  host.slots().undo.set([undo = context.undo](std::string_view run_id, std::string_view node_id, UndoPayload payload) {
    undo->record(run_id, node_id, std::move(payload));
  });
}

void bind_feed_windows(PipelineHost& host, const HostBindingContext& context) {
  if (!context.feeds) return;
  FeedStepContext feeds{context.feeds, context.store, context.catalogue, {}};
  feeds.on_entry = [link = context.app, windows = context.feeds](const FeedKey& key, const FeedView& view) {
    // No link and a cut link differ here. Without windows the entry is still handled, with a null
    // application; after the cut the callback isn't run and the entry goes unhandled.
    if (!link) return on_feed_entry(nullptr, windows, key, view);
    link->with([&](platform::AppHandle& app) { on_feed_entry(&app, windows, key, view); });
  };
  host.slots().feed_windows.set(feed_windows_service(std::move(feeds)));
}

void bind_live_events(PipelineHost& host, const HostBindingContext& context) {
  if (context.live) host.slots().live_events.set(live_events_service(context.live, context.store));
}

void bind_sandbox(PipelineHost& host, const HostBindingContext& context) {
  // Set whether or not a runner was found, since the client takes the path as an optional. One
  // client is made while binding, and later requests share it.
  host.slots().sandbox.set([client = SandboxClient::make(context.sandbox_runner, context.clock)](
                               const SandboxRequest& request) { return client->run(request); });
}

void bind_web_fetcher(PipelineHost& host, const HostBindingContext& context) {
  if (context.web) host.slots().web_fetcher.set(web_fetch_sender(context.web));
}

// The monitor's newest sample for machine-use and connection triggers; the
// states are looked up at each call, since the background state comes later.
void bind_machine_sample(PipelineHost& host, const HostBindingContext& context) {
  if (!context.app || !context.clock) return;
  host.slots().machine_sample.set([link = context.app, clock = context.clock]() -> std::optional<MachineSample> {
    return ask_app(*link, std::optional<MachineSample>(), [&](platform::AppHandle& app) {
      // Either state may not be there yet, and the provider is then handed a null pointer for it.
      // The pointers are raw, so both locals must stay in scope until it returns.
      auto latest = app.states().get<collectors::LatestSnapshot>();
      auto background = app.states().get<Background>();
      return collectors::machine_sample_provider(latest.get(), background ? background->wake.get() : nullptr, *clock);
    });
  });
}

// The run's cancel mark stops its send; the notice goes through the
// desktop's notifier.
void bind_cloud_models(PipelineHost& host, const HostBindingContext& context) {
  if (!context.ai) return;
  // The notify callable comes from a second set of desktop services made from the same link, so
  // this binder doesn't depend on the desktop slot having been filled first.
  auto sender = std::make_shared<ai::CloudSender>(
      context.ai, [notify = desktop_services(context.app).notify](std::string_view title, std::string_view body) {
        // A notice that fails is logged and goes no further: the callback returns nothing, so the
        // sender isn't told.
        if (auto shown = notify(title, body); !shown) {
          diag_line("pipelines: cloud send notification failed: " + shown.error());
        }
      });
  // The predicate is true for any mark other than 2, so a mark of 1 still answers true. It holds
  // the host by reference, so the host must outlive the service.
  host.slots().cloud_models.set(ai::cloud_models_service(
      std::move(sender), [&host](std::string_view run_id) { return host.run_cancel_mark(run_id) != 2; }));
}

void bind_monitor_snapshot(PipelineHost& host, const HostBindingContext& context) {
  if (!context.app || !context.clock) return;
  host.slots().monitor_snapshot.set(
      [link = context.app, clock = context.clock](std::string_view query) -> std::expected<std::vector<AppRemote>, std::string> {
        using Found = std::expected<std::vector<AppRemote>, std::string>;
        // Unlike the machine sample, this answer can carry a reason, so a cut link gives the
        // shutting-down sentence and not an empty list, which would read as no connections.
        return ask_app(*link, Found(std::unexpected(std::string(nodes::kShuttingDown))), [&](platform::AppHandle& app) {
          auto latest = app.states().get<collectors::LatestSnapshot>();
          auto background = app.states().get<Background>();
          return collectors::connections_provider(latest.get(), background ? background->wake.get() : nullptr,
                                                  *clock, query);
        });
      });
}

void bind_request_sender(PipelineHost& host, const HostBindingContext& context) {
  if (context.accounts) host.slots().request_sender.set(account_request_sender(context.accounts));
}

void bind_mailbox_sender(PipelineHost& host, const HostBindingContext& context) {
  if (!context.accounts || !context.clock) return;
  // One pool is made here, at binding, and passed to the sender, so requests through this slot
  // share it.
  host.slots().mailbox_sender.set(mailbox_sender(std::make_shared<MailboxPool>(context.accounts, context.clock)));
}

void bind_approvals(PipelineHost& host, const HostBindingContext& context) {
  if (context.approvals) host.slots().approvals.set(context.approvals);
}

void bind_local_ai(PipelineHost& host, const HostBindingContext& context) {
  if (context.ai && context.clock) host.slots().local_ai.set(ai::local_ai_service(context.ai, *context.clock));
}

void bind_ai_queue(PipelineHost& host, const HostBindingContext& context) {
  if (!context.ai) return;
  auto queue = context.ai->queue;
  host.slots().ai_queue.set(AiQueueHandle{
      [queue](std::string_view run_id) -> std::optional<std::uint8_t> {
        // kNoMark is the queue's own sentinel; it becomes an empty optional here so that the host
        // doesn't take it for a mark.
        auto mark = ai::ai_queue_cancel_mark(*queue, run_id);
        if (mark == ai::kNoMark) return std::nullopt;
        return mark;
      },
      [queue](std::string_view run_id, bool drop) { ai::end_ai_queue_row(*queue, run_id, drop); }});
}

void bind_mcp_clients(PipelineHost& host, const HostBindingContext& context) {
  if (context.mcp) host.slots().mcp_clients.set(mcp_client::mcp_clients_service(context.mcp));
}

// In the order start-up binds them. Each service's issue fills its binder.
constexpr HostBinding kHostBindings[] = {
    {"desktop", 12, bind_desktop},      // notifications, speech, sounds, clipboard
    {"approvals", 12, bind_approvals},  // waiting approvals
    {"undo", 12, bind_undo},            // undo records
    {"sandbox", 12, bind_sandbox},      // the sandbox runner
    {"machine-sample", 12, bind_machine_sample},  // the monitor's newest sample
    {"cloud-models", 12, bind_cloud_models},  // cloud sends
    {"monitor-snapshot", 12, bind_monitor_snapshot},  // connection facts
    {"web-fetcher", 12, bind_web_fetcher},  // web pages
    {"feed-windows", 13, bind_feed_windows},  // feed names and entries
    {"request-sender", 18, bind_request_sender},  // account requests
    {"live-events", 19, bind_live_events},  // Slack, Telegram and Discord events
    {"mailbox-sender", 20, bind_mailbox_sender},    // the mail connection pool
    {"local-ai", 20, bind_local_ai},    // the local-AI hook
    {"ai-queue", 20, bind_ai_queue},    // the Work Queue
    {"mcp-clients", 21, bind_mcp_clients},  // outside MCP servers
};

}  // namespace

// The span points at a table with static storage, so it stays valid for as long as the program
// runs.
std::span<const HostBinding> host_bindings() { return kHostBindings; }

void bind_host_slots(PipelineHost& host, const HostBindingContext& context, int step) {
  // Steps are matched exactly, not up to a limit: 12 runs the eight rows from desktop to
  // web-fetcher, 20 runs mailbox-sender, local-ai and ai-queue, and 14 runs nothing. A step that
  // is left out isn't made up for by a later one.
  for (const auto& binding : kHostBindings) {
    if (binding.step == step && binding.bind) binding.bind(host, context);
  }
}

}  // namespace vantrel
