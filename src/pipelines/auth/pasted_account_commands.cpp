#include "pipelines/auth/pasted_account_commands.hpp"

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "commands/dispatcher.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/bots.hpp"
#include "pipelines/auth/setting_choices.hpp"
#include "pipelines/auth/slack_accounts.hpp"
#include "pipelines/auth/telegram_link.hpp"
#include "pipelines/auth/token_accounts.hpp"
#include "pipelines/engine/live_events.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "platform/app.hpp"
#include "platform/opener.hpp"

namespace vantrel {
namespace {
namespace pasted_commands_detail {

using commands::Answer;
using commands::CommandInput;

Answer account_answer(const std::expected<Account, std::string>& account) {
  if (!account) return std::unexpected(account.error());
  return raw_json(account_json(*account));
}

Answer raw_answer(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return RawJson{std::move(*text)};
}

Answer opened(CommandInput& input, const std::expected<std::string, std::string>& address) {
  if (!address) return std::unexpected(address.error());
  if (input.app() == nullptr) return std::unexpected(std::string(commands::kNotAvailableYet));
  if (auto done = input.app()->opener().open_url(*address); !done) return std::unexpected(done.error());
  return Json();
}

// The handler with the account service, or the closed store's sentence.
template <class Run>
commands::Binding with_accounts(Run run) {
  return {{commands::state_param<Pipelines>("state")}, [run = std::move(run)](CommandInput& input) -> Answer {
            Pipelines& pipelines = input.state<Pipelines>(0);
            if (!pipelines.accounts) return std::unexpected(std::string(kPipelinesUnavailableShort));
            return run(input, pipelines, *pipelines.accounts);
          }};
}

}  // namespace pasted_commands_detail
}  // namespace

void bind_pasted_account_commands(commands::CommandRegistry& registry) {
  using namespace pasted_commands_detail;
  registry.bind("pipelines_add_discord_webhook", with_accounts([](CommandInput& input, Pipelines&,
                                                                   const AccountService& accounts) {
                  return account_answer(add_discord_webhook(accounts, input.text(0), input.optional_text(1), wall_ms()));
                }));
  registry.bind("pipelines_add_bot_account", with_accounts([](CommandInput& input, Pipelines&,
                                                               const AccountService& accounts) {
                  return account_answer(
                      add_bot_account(accounts, input.text(0), input.text(1), input.optional_text(2), wall_ms()));
                }));
  registry.bind("pipelines_add_slack_account", with_accounts([](CommandInput& input, Pipelines&,
                                                                 const AccountService& accounts) {
                  return account_answer(add_slack_account(accounts, input.text(0), input.text(1), input.text(2),
                                                          input.optional_text(3), wall_ms()));
                }));
  registry.bind("pipelines_add_token_account", with_accounts([](CommandInput& input, Pipelines&,
                                                                 const AccountService& accounts) {
                  return account_answer(add_token_account(accounts, input.text(0), input.text(1),
                                                          input.optional_text(2), input.optional_text(3),
                                                          input.optional_text(4), wall_ms()));
                }));

  registry.bind("pipelines_slack_options", with_accounts([](CommandInput& input, Pipelines& pipelines,
                                                             const AccountService& accounts) -> Answer {
                  if (!pipelines.engine.host) return std::unexpected(std::string(kPipelinesUnavailableShort));
                  return raw_answer(slack_options(accounts, pipelines.engine.host, input.text(0), input.text(1)));
                }));
  registry.bind("pipelines_asana_options", with_accounts([](CommandInput& input, Pipelines&,
                                                             const AccountService& accounts) {
                  return raw_answer(
                      asana_options(accounts, input.text(0), input.text(1), input.optional_text(2).value_or("")));
                }));
  registry.bind("pipelines_discord_options", with_accounts([](CommandInput& input, Pipelines& pipelines,
                                                               const AccountService& accounts) -> Answer {
                  if (!pipelines.engine.host) return std::unexpected(std::string(kPipelinesUnavailableShort));
                  return raw_answer(discord_options(accounts, pipelines.engine.host, input.text(0), input.text(1)));
                }));
  registry.bind("pipelines_discord_invite", with_accounts([](CommandInput& input, Pipelines&,
                                                              const AccountService& accounts) {
                  return opened(input, discord_invite_address(accounts, input.text(0)));
                }));

  registry.bind("pipelines_telegram_link_start", with_accounts([](CommandInput& input, Pipelines&,
                                                                   const AccountService& accounts) -> Answer {
                  auto offer = telegram_link_start(accounts, input.text(0));
                  if (!offer) return std::unexpected(offer.error());
                  return raw_json(telegram_link_offer_json(*offer));
                }));
  registry.bind("pipelines_telegram_link_open", with_accounts([](CommandInput& input, Pipelines&,
                                                                  const AccountService& accounts) {
                  return opened(input, telegram_link_address(accounts, input.text(0)));
                }));
  registry.bind("pipelines_telegram_link_cancel", {{}, [](CommandInput&) -> Answer {
                  telegram_link_cancel();
                  return Json();
                }});
  registry.bind("pipelines_telegram_link_wait", with_accounts([](CommandInput& input, Pipelines& pipelines,
                                                                  const AccountService&) -> Answer {
                  if (!pipelines.live_events) return std::unexpected(std::string(kLiveEventsNotReady));
                  LiveEventTable& telegram = pipelines.live_events->telegram;
                  auto chat = telegram_link_wait(telegram, input.text(0), telegram.clock());
                  if (!chat) return std::unexpected(chat.error());
                  return raw_json(linked_chat_json(*chat));
                }));
  registry.bind("pipelines_telegram_link_confirm", with_accounts([](CommandInput& input, Pipelines& pipelines,
                                                                     const AccountService& accounts) -> Answer {
                  Clock& clock = pipelines.live_events ? pipelines.live_events->telegram.clock() : system_clock();
                  return account_answer(telegram_link_confirm(accounts, input.text(0), clock));
                }));
}

}  // namespace vantrel
