// The choices of a step setting that names something inside a connected
// service: Slack channels, Asana workspaces, projects and sections, Discord
// channels, and the invitation that lets a Discord bot into a server. The
// listings block on the service, so they run on a pool of their own.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel {

class AccountService;
class PipelineHost;

inline constexpr char kNotASlackAccount[] = "That isn't a Slack account.";
inline constexpr char kNotAnAsanaAccount[] = "That isn't an Asana account.";
inline constexpr char kNotADiscordAccount[] = "That isn't a Discord account.";
inline constexpr char kOnlyBotsJoinServers[] = "Only a bot can be added to a server.";
inline constexpr char kDiscordAuthorizePage[] = "https://discord.com/oauth2/authorize";
// Add reactions, view channels, send messages, embed links, attach files, read history.
inline constexpr char kDiscordBotPermissions[] = "117824";

using ChoiceList = std::vector<OrderedJson>;
using ChoiceJobResult = std::expected<ChoiceList, std::string>;

// Runs `job` on the choices pool; an exception in it becomes the job's failure.
std::future<ChoiceJobResult> start_choice_job(std::function<ChoiceJobResult()> job);
// The job's own result, or the sentence for a job that stopped abnormally.
std::expected<ChoiceJobResult, std::string> await_choice_job(std::future<ChoiceJobResult> job);
// One compact JSON array, elements unchanged and in order.
std::expected<std::string, std::string> choices_json_text(ChoiceList choices);

std::expected<std::string, std::string> slack_options(const AccountService& service,
                                                      std::shared_ptr<PipelineHost> host,
                                                      std::string_view account_id, std::string_view what);
std::expected<std::string, std::string> asana_options(const AccountService& service, std::string_view account_id,
                                                      std::string_view what, std::string_view parent);
ChoiceJobResult discord_choice_job(std::shared_ptr<PipelineHost> host, std::string account_id, std::string what);
std::expected<std::string, std::string> discord_options(const AccountService& service,
                                                        std::shared_ptr<PipelineHost> host,
                                                        std::string_view account_id, std::string_view what);
// Discord's page that adds the account's bot to a server of the user's.
std::expected<std::string, std::string> discord_invite_address(const AccountService& service,
                                                               std::string_view account_id);

}  // namespace vantrel
