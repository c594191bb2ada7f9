// Runs the Telegram hub, one message trigger and one action against a Bot
// API server on loopback, and prints what they did as JSON lines. A test
// program, never shipped.
//
//   telegram_probe PORT CA.pem '{"token", "meChat", "username",
//                                "trigger": {"settings", "checks", "everyMs"},
//                                "action": {"kind", "settings", "input"},
//                                "approve": true|false}'
//
// Prints {"items": [...]} after each check (or {"checkError": "..."}), then
// {"outcome": ...} or {"error": {"message", "retryable"}} for the action,
// which runs on the last item when "input" is absent.
//
// With "dataDir" the trigger and action are a saved pipeline instead, run by
// the program's own pipelines service (scheduler, hub, engine) over that
// folder: it prints {"listening": true} once the trigger has taken its
// starting point, then {"runs": [{"status", "trigger"}]} once a run has ended
// and "settleMs" more have passed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "ipc/dev_socket.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/commands/summaries.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/store.hpp"
#include "platform/keychain.hpp"
#include "support/fake_app.hpp"
#include "support/fake_kinds.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/service_routes.hpp"
#include "support/store_fixture.hpp"

namespace {

using namespace vantrel;

class ProbeHost final : public PipelineHost {
 public:
  ProbeHost(std::shared_ptr<PipelinesStore> store, bool approve)
      : PipelineHost(std::move(store), system_clock()), approve_(approve) {}
  ApprovalAnswer request_approval(ApprovalRequest request) override {
    if (approve_) return ApprovalApproved{std::move(request.data)};
    return ApprovalDeclined{};
  }

 private:
  bool approve_;
};

void say(const Json& line) { std::cout << write_json(line) << std::endl; }

const nodes::NodeSpec* kind_named(const nodes::NodeSpecs& specs, std::string_view id) {
  for (const auto& spec : specs) {
    if (spec.type_id == id) return &spec;
  }
  return nullptr;
}

Json outcome_json(const StepOutput& output) {
  return std::visit(
      [](const auto& result) -> Json {
        using R = std::decay_t<decltype(result)>;
        if constexpr (std::is_same_v<R, StepOutput::Output> || std::is_same_v<R, StepOutput::Routed>) {
          return result.value;
        } else {
          return Json{{"stopped", result.message}};
        }
      },
      output.result);
}

constexpr char kProbeAccountRow[] =
    "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, client_id, created_ms, "
    "updated_ms) VALUES ('bot', 'telegram', 'sub-bot', 'Bot', '', 'telegram:bot', 'connected', '{}', 1, 1)";

// The first answer of `sql` as text, or empty.
std::string first_text(PipelinesStore& store, const std::string& sql) {
  auto access = store.access();
  if (!access) return {};
  auto stmt = access->db().prepare(sql);
  if (!stmt) return {};
  std::string text;
  (void)stmt->each_row([&](const sql::Statement& row) -> sql::Status {
    if (text.empty()) text = row.text(0);
    return {};
  });
  return text;
}

// The pipeline goes in before the service starts, so its first load schedules it.
int run_scheduled(const Json& options, const SecretStore& secrets) {
  const std::filesystem::path data_dir = options.value("dataDir", "");
  {
    auto opened = open_pipelines_database(data_dir);
    if (!opened) {
      std::cerr << "telegram_probe: " << opened.error() << "\n";
      return 1;
    }
    const Json trigger = options.value("trigger", Json::object());
    const Json action = options.value("action", Json::object());
    const Workflow pipeline =
        vantrel::testing::GraphBuilder("wf-telegram", "Telegram notes")
            .node("t", "telegram.trigger.message", trigger.value("settings", Json::object()), NodeKind::trigger)
            .node("send", action.value("kind", ""), action.value("settings", Json::object()))
            .edge("t", "send")
            .account("t", "bot")
            .account("send", "bot")
            .build();
    if (!opened->db.exec(fmt::format(kProbeAccountRow, kTelegramBot)) || !save_workflow(opened->db, pipeline)) {
      std::cerr << "telegram_probe: can't store the pipeline\n";
      return 1;
    }
  }
  auto& app = *new vantrel::testing::FakeApp();  // run threads outlive main's end
  Pipelines p = start_pipelines({data_dir, secrets, shared_system_clock(), &app, nullptr, nullptr});
  if (!p.start->wait_until_done(std::chrono::seconds(60))) {
    std::cerr << "telegram_probe: the pipelines service never started\n";
    return 1;
  }
  // The first check (the trigger's starting point) comes now, not one chat
  // interval after switch-on: the check is the scheduler's own.
  bring_checks_forward("wf-telegram");
  reschedule_pipelines(p);
  const auto wait_for = [&](const std::string& sql, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 50) {
      if (!first_text(*p.store, sql).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  if (!wait_for("SELECT key FROM cursors WHERE key LIKE 'telegram/%'", 60'000)) {
    std::cerr << "telegram_probe: the trigger never took its starting point\n";
    return 1;
  }
  say({{"listening", true}});
  if (!wait_for("SELECT id FROM runs WHERE finished_ms IS NOT NULL", 60'000)) {
    std::cerr << "telegram_probe: no run ended\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.value("settleMs", 3000)));
  Json runs = Json::array();
  {
    auto access = p.store->access();
    auto stmt = access->db().prepare("SELECT status, trigger_node_id FROM runs ORDER BY started_ms");
    (void)stmt->each_row([&](const sql::Statement& row) -> sql::Status {
      runs.push_back({{"status", row.text(0)}, {"trigger", row.text(1)}});
      return {};
    });
  }
  say({{"runs", runs}});
  std::_Exit(0);  // the service's threads are not joined here
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: telegram_probe PORT CA.pem OPTIONS-JSON\n";
    return 2;
  }
  std::ifstream ca_file(argv[2]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  auto options = parse_json(argv[3]);
  if (!options || !options->is_object()) {
    std::cerr << "telegram_probe: the options aren't a JSON object\n";
    return 2;
  }
  vantrel::testing::route_host("api.telegram.org", 443, static_cast<std::uint16_t>(std::stoi(argv[1])), ca.str());

  vantrel::testing::StoreFixture store;
  auto backend = std::make_shared<vantrel::testing::FakeSecretBackend>();
  BotCredential bot;
  bot.core.client_id = kTelegramBot;
  bot.core.access_token = options->value("token", "1:probe");
  bot.me_chat = options->value("meChat", "");
  bot.username = options->value("username", "probe_bot");
  if (options->contains("dataDir")) {
    backend->put(kKeychainService, account_item_name("bot"), bot_credential_json(bot));
    return run_scheduled(*options, SecretStore(std::make_shared<Keychain>(backend)));
  }
  {
    auto access = store.access();
    if (!access.db().exec(fmt::format(kProbeAccountRow, kTelegramBot))) {
      std::cerr << "telegram_probe: can't store the bot account\n";
      return 1;
    }
  }
  backend->put(kKeychainService, account_item_name("bot"), bot_credential_json(bot));
  auto accounts = std::make_shared<AccountService>(
      store.shared(), SecretStore(std::make_shared<Keychain>(backend)), find_provider,
      [](std::string_view) -> std::optional<BuiltinClient> { return std::nullopt; }, keep_alive_client());

  auto live = std::make_shared<LiveEvents>(system_clock());
  auto hub = std::make_shared<TelegramHub>(kTelegramBotApiBase, accounts, live, [] {});
  start_telegram_hub(hub, *live);
  auto host = std::make_shared<ProbeHost>(store.shared(), options->value("approve", false));
  host->slots().request_sender.set(account_request_sender(accounts));
  host->slots().live_events.set(live_events_service(live, store.shared()));

  const nodes::NodeSpecs specs = nodes::telegram_node_specs();
  Json last_item;
  if (const Json* trigger = options->contains("trigger") ? &(*options)["trigger"] : nullptr) {
    const nodes::NodeSpec* kind = kind_named(specs, "telegram.trigger.message");
    auto object = kind->make_trigger(trigger->value("settings", Json::object()),
                                     TriggerContext{"probe/trigger", std::string("bot"), host});
    const int checks = trigger->value("checks", 1);
    for (int i = 0; i < checks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(trigger->value("everyMs", 1000)));
      auto items = object->check(wall_ms());
      if (!items) {
        say({{"checkError", items.error().message}});
        continue;
      }
      if (!items->empty()) last_item = items->back();
      say({{"items", *items}});
    }
  }
  if (const Json* action = options->contains("action") ? &(*options)["action"] : nullptr) {
    const nodes::NodeSpec* kind = kind_named(specs, action->value("kind", ""));
    if (!kind || !kind->run) {
      std::cerr << "telegram_probe: no such Telegram action\n";
      return 2;
    }
    RunContext context;
    context.account = "bot";
    context.host = host;
    context.attempt_ms = wall_ms();
    const Json input = action->contains("input") ? (*action)["input"] : last_item;
    auto outcome = kind->run(context, action->value("settings", Json::object()), input);
    if (outcome) {
      say({{"outcome", outcome_json(*outcome)}});
    } else {
      say({{"error", {{"message", outcome.error().message}, {"retryable", outcome.error().retryable}}}});
    }
  }
  // The loop ends after its poll in flight, once no listener is left.
  host->live_events_unsubscribe("probe/trigger");
  for (int i = 0; i < 400 && hub->running->load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
