/*
 * Produces the entries a user can pick from for one connected account, as JSON text or as a
 * sentence saying why there are none. Each listing call first checks on the caller's thread that
 * the account exists and belongs to the right provider, then queues a job on a shared pool and
 * blocks until its future is ready. Results come back through two nested std::expected layers: the
 * outer one for a job that threw, the inner one for a failure the job itself reported. The Discord
 * invitation needs no job and is built directly from the bot's credential.
 */
#include "pipelines/auth/setting_choices.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/task_pool.hpp"
#include "base/url.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/accounts/accounts.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/auth/service_clients.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/asana/asana_choices.hpp"
#include "pipelines/nodes/discord/discord_channels.hpp"
#include "pipelines/nodes/slack/slack_channels.hpp"

namespace vantrel {
namespace {
namespace setting_choices_detail {

constexpr std::size_t kChoiceThreads = 8;

// The pool is built on the first call; a function-local static is initialised once even when
// several threads arrive together.
BlockingPool& choice_pool() {
  // Never destroyed: a listing still waiting on a service must not hold up the exit.
  static auto* pool = new BlockingPool("pipelines-choice", kChoiceThreads);
  return *pool;
}

// ChoiceJobResult carries plain text as its error, so only the message of a StepError survives
// this step.
ChoiceJobResult listed(std::expected<ChoiceList, nodes::StepError> list) {
  if (!list) return std::unexpected(std::move(list.error().message));
  return std::move(*list);
}

// The choices as the command answers them.
std::expected<std::string, std::string> answered(std::future<ChoiceJobResult> job) {
  auto ended = await_choice_job(std::move(job));
  // A job that threw and a job that returned an error both end as a plain sentence here, so
  // callers handle a single error type.
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return std::unexpected(ended->error());
  return choices_json_text(std::move(**ended));
}

// A missing member, or an entry that is no object, gives a null value, so the key still appears in
// the choice instead of vanishing.
OrderedJson copied(const Json& entry, const char* name) {
  if (!entry.is_object()) return OrderedJson();
  auto it = entry.find(name);
  return it == entry.end() ? OrderedJson() : to_ordered_json(*it);
}

}  // namespace setting_choices_detail
}  // namespace

std::future<ChoiceJobResult> start_choice_job(std::function<ChoiceJobResult()> job) {
  // std::promise can't be copied; holding it by shared pointer keeps the lambda copyable and the
  // promise alive until the job has run.
  auto promise = std::make_shared<std::promise<ChoiceJobResult>>();
  auto future = promise->get_future();
  setting_choices_detail::choice_pool().spawn([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      // Whatever the job throws travels through the future and is thrown again by get() in
      // await_choice_job, instead of escaping on the pool's thread.
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

std::expected<ChoiceJobResult, std::string> await_choice_job(std::future<ChoiceJobResult> job) {
  try {
    // Blocks until the job ends. If the promise is destroyed without a result, get() throws
    // std::future_error, which the first handler turns into a sentence too.
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("The list stopped unexpectedly: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("The list stopped unexpectedly."));
  }
}

std::expected<std::string, std::string> choices_json_text(ChoiceList choices) {
  try {
    // Starting from array() makes an empty list come out as an empty array, not as null.
    OrderedJson list = OrderedJson::array();
    for (auto& choice : choices) list.push_back(std::move(choice));
    return write_json(list);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> slack_options(const AccountService& service,
                                                      std::shared_ptr<PipelineHost> host,
                                                      std::string_view account_id, std::string_view what) {
  using namespace setting_choices_detail;
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->provider != "slack") return std::unexpected(kNotASlackAccount);
  // The job holds its own strings and a share of the host, so nothing it captures borrows from the
  // caller's views.
  return answered(start_choice_job([host = std::move(host), id = std::string(account_id),
                                    what = std::string(what)]() -> ChoiceJobResult {
    if (what != "channels") return std::unexpected(nodes::kUnknownChoiceList);
    return listed(nodes::slack_channels(*host, id));
  }));
}

std::expected<std::string, std::string> asana_options(const AccountService& service, std::string_view account_id,
                                                      std::string_view what, std::string_view parent) {
  using namespace setting_choices_detail;
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->provider != "asana") return std::unexpected(kNotAnAsanaAccount);
  // The request is built before the job starts, so a list name or parent that can't be used fails
  // without occupying the pool.
  auto request = nodes::asana_choices(what, parent);
  if (!request) return std::unexpected(request.error());
  // `service` is captured by reference. That holds only because answered() waits for the job
  // before this function returns; handing the future out instead would let the job outlive the
  // reference.
  return answered(start_choice_job([&service, id = std::string(account_id),
                                    request = std::move(*request)]() -> ChoiceJobResult {
    auto answer = send_account_request(request, service, id, wall_ms());
    if (!answer) return std::unexpected(std::move(answer.error().message));
    ChoiceList choices;
    // For an answer that isn't an object, end() merely supplies a value of the same iterator type;
    // the test below checks is_object() first and never dereferences it.
    const auto data = answer->json.is_object() ? answer->json.find("data") : answer->json.end();
    if (answer->json.is_object() && data != answer->json.end() && data->is_array()) {
      // Keeps two members per entry: {"gid":"12","name":"Ops","color":"red"} becomes
      // {"gid":"12","name":"Ops"}. An answer without a "data" array gives an empty list, not an
      // error.
      for (const Json& entry : *data) {
        OrderedJson choice;
        choice["gid"] = copied(entry, "gid");
        choice["name"] = copied(entry, "name");
        choices.push_back(std::move(choice));
      }
    }
    return choices;
  }));
}

ChoiceJobResult discord_choice_job(std::shared_ptr<PipelineHost> host, std::string account_id, std::string what) {
  if (what != "channels") return std::unexpected(nodes::kUnknownChoiceList);
  auto result = setting_choices_detail::listed(nodes::discord_channels(*host, account_id));
  // Gives up the job's share of the host before returning, and so before the promise is fulfilled.
  // When the waiting caller wakes, this job no longer keeps the host alive.
  host.reset();
  return result;
}

std::expected<std::string, std::string> discord_options(const AccountService& service,
                                                        std::shared_ptr<PipelineHost> host,
                                                        std::string_view account_id, std::string_view what) {
  auto account = account_by_id(service, account_id);
  if (!account) return std::unexpected(account.error());
  if (account->provider != "discord") return std::unexpected(kNotADiscordAccount);
  return setting_choices_detail::answered(start_choice_job(
      [host = std::move(host), id = std::string(account_id), what = std::string(what)]() mutable {
        // The lambda is mutable so that its captures can be moved out; they are spent after one
        // call, which is enough because a job runs once.
        return discord_choice_job(std::move(host), std::move(id), std::move(what));
      }));
}

std::expected<std::string, std::string> discord_invite_address(const AccountService& service,
                                                               std::string_view account_id) {
  auto bot = bot_credential_for(service, account_id);
  if (!bot) return std::unexpected(std::move(bot.error().message));
  // The kind is judged by the credential's client_id here, not by the account's provider as in the
  // listings above.
  if (bot->second.core.client_id != kDiscordBot) return std::unexpected(kOnlyBotsJoinServers);
  return fmt::format("{}?{}", kDiscordAuthorizePage,
                     write_form_urlencoded({{"client_id", bot->second.app_id},
                                            {"scope", "bot"},
                                            {"permissions", kDiscordBotPermissions}}));
}

}  // namespace vantrel
