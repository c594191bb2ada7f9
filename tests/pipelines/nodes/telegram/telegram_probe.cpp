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
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/accounts/credentials.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/telegram/telegram_hub.hpp"
#include "platform/keychain.hpp"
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
  {
    auto access = store.access();
    if (!access.db().exec(fmt::format("INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
                                      "client_id, created_ms, updated_ms) VALUES ('bot', 'telegram', 'sub-bot', 'Bot', "
                                      "'', 'telegram:bot', 'connected', '{}', 1, 1)",
                                      kTelegramBot))) {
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
