/*
 * Serves the panel's commands for AI apps: it reports their status, switches access on or off,
 * settles consent requests, revokes grants, and shows or clears the activity log.
 * bind_ai_apps_panel_commands ties each command name to a small handler that works on the shared
 * AiAppsState. Changes to the settings are made and saved under the settings lock, which is
 * released before the listener, the proposals or the status are touched. set_enabled and revoke
 * then announce the change and answer with a fresh status from ai_apps_status, so the panel needs
 * no second request.
 */
#include "mcp_server/panel_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "commands/dispatcher.hpp"
#include "history/history.hpp"
#include "mcp_server/ai_apps.hpp"
#include "mcp_server/proposals.hpp"
#include "pipelines/pipelines.hpp"
#include "platform/clipboard.hpp"
#include "platform/managed_states.hpp"

namespace vantrel::mcp_server {
namespace {
namespace panel_detail {

using commands::Answer;
using commands::CommandInput;

std::string executable_text(const AiAppsState& state) {
  const std::string path = state.bridge_program.string();
  return path.empty() || !is_valid_utf8(path) ? std::string(kExecutableStandIn) : path;
}

OrderedJson grant_json(const Grant& grant) {
  OrderedJson out = OrderedJson::object();
  out["client"] = grant.client;
  out["launcher"] = grant.launcher;
  out["grantedMs"] = grant.granted_ms;
  out["lastUsedMs"] = grant.last_used_ms;
  out["covers"] = grant.covers;
  return out;
}

OrderedJson request_json(const ConsentRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["id"] = request.id;
  out["createdMs"] = request.created_ms;
  out["expiresMs"] = request.expires_ms;
  // The "type" tells the panel which fields to expect: a call carries the tool and its preview, a
  // pairing carries the launcher and what it covers and excludes.
  if (request.kind == ConsentKind::call) {
    out["type"] = "call";
    out["client"] = request.client;
    out["tool"] = request.tool;
    out["title"] = request.title;
    out["preview"] = request.preview;
  } else {
    out["type"] = "pair";
    out["client"] = request.client;
    out["launcher"] = request.launcher;
    out["covers"] = request.covers;
    out["excludes"] = request.excludes;
  }
  return out;
}

OrderedJson log_entry_json(const ActivityLogEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["tsMs"] = entry.ts_ms;
  out["client"] = entry.client;
  out["tool"] = entry.tool;
  out["args"] = entry.args;
  out["outcome"] = outcome_word(entry.outcome);
  return out;
}

// Null when the states can't be reached. The caller gets a shared pointer and must hold it for as
// long as it uses the pipelines.
std::shared_ptr<Pipelines> pipelines_of(const AiAppsState& state) {
  auto states = state.services.states.lock();
  return states ? states->get<Pipelines>() : nullptr;
}

// start_mcp_listener keeps the state alive in the listener it starts.
std::shared_ptr<AiAppsState> shared_state(const CommandInput& input) {
  return input.app() ? input.app()->states().get<AiAppsState>() : nullptr;
}

Answer status_answer(AiAppsState& state, bool mark_stale) {
  // The temporary shared pointer lives until this whole expression is done, so the raw pointer
  // stays valid throughout ai_apps_status.
  return raw_json(ai_apps_status(state, pipelines_of(state).get(), mark_stale));
}

Answer set_enabled(const CommandInput& input, AiAppsState& state, bool enabled) {
  std::expected<void, std::string> saved;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return std::unexpected(std::string(history::kPoisonedLock));
    settings->enabled = enabled;
    saved = save_ai_apps_settings(state.settings_path, *settings);
  }
  // Switched off, nothing may go on listening, whatever the file says.
  if (!saved && enabled) return std::unexpected(saved.error());
  // Reached for both values of `enabled`, and after a failed save when switching off. In that last
  // case the listener is dealt with and the change announced before the error is returned.
  if (auto shared = shared_state(input)) start_mcp_listener(shared);
  state.announce_change();
  if (!saved) return std::unexpected(saved.error());
  return status_answer(state, false);
}

Answer revoke(AiAppsState& state, const std::string& client, const std::string& launcher) {
  bool client_left = false;
  {
    auto settings = state.settings.lock();
    if (settings.poisoned()) return std::unexpected(std::string(history::kPoisonedLock));
    // Client and launcher must both match, so the same client started by another launcher keeps
    // its grant. A pair that isn't there removes nothing and is no error.
    std::erase_if(settings->grants,
                  [&](const Grant& grant) { return grant.client == client && grant.launcher == launcher; });
    if (auto saved = save_ai_apps_settings(state.settings_path, *settings); !saved) {
      return std::unexpected(saved.error());
    }
    // Proposals are withdrawn by client alone, so they may go only when no grant of that client
    // remains. With grants from launchers A and B, revoking A leaves the proposals in place;
    // revoking B afterwards withdraws them.
    client_left = std::any_of(settings->grants.begin(), settings->grants.end(),
                              [&](const Grant& grant) { return grant.client == client; });
  }
  if (!client_left) withdraw_proposals(state, client);
  state.announce_change();
  return status_answer(state, false);
}

Answer activity_log_list(AiAppsState& state) {
  OrderedJson list = OrderedJson::array();
  auto log = state.activity_log.lock();
  // A poisoned log reads as an empty list, so the panel can still draw itself; clear_log reports
  // the same condition as an error.
  if (log.poisoned()) return raw_json(list);
  for (const auto& entry : *log) list.push_back(log_entry_json(entry));
  return raw_json(list);
}

Answer clear_log(AiAppsState& state) {
  auto log = state.activity_log.lock();
  if (log.poisoned()) return std::unexpected(std::string(history::kPoisonedLock));
  log->clear();
  state.log_unsaved = false;
  state.log_saved_ms = state.clock.now_ms();
  // Still under the log's lock, so no entry can be added between the clearing and the write.
  if (auto saved = save_activity_log(state.log_path, *log); !saved) return std::unexpected(saved.error());
  return Json(nullptr);
}

Answer copy_config(const CommandInput& input, AiAppsState& state, bool claude_code) {
  const std::string executable = executable_text(state);
  const std::string text = claude_code ? claude_code_command(executable) : config_snippet(executable);
  platform::Clipboard& clipboard = input.app() ? input.app()->clipboard() : platform::no_display_clipboard();
  if (auto written = clipboard.write_text(text); !written) return std::unexpected(written.error());
  return Json(nullptr);
}

}  // namespace panel_detail
}  // namespace

using namespace panel_detail;

// Yields {"mcpServers": {"vantrel": {"args": ["--mcp"], "command": ...}}}, indented. The path goes
// in as a JSON string, so quotes and backslashes in it are escaped by the writer and must not be
// escaped beforehand.
std::string config_snippet(std::string_view executable) {
  OrderedJson server = OrderedJson::object();
  server["args"] = OrderedJson::array({"--mcp"});
  server["command"] = std::string(executable);
  OrderedJson servers = OrderedJson::object();
  servers["vantrel"] = std::move(server);
  OrderedJson snippet = OrderedJson::object();
  snippet["mcpServers"] = std::move(servers);
  return write_json_pretty(snippet);
}

std::string claude_code_command(std::string_view executable) {
  std::string quoted;
  for (char c : executable) {
    if (c == '\'') {
      // Inside single quotes a POSIX shell treats no character as special except the closing
      // quote. So the quote is closed, an escaped one added and a new one opened: /opt/it's/app
      // becomes '/opt/it'\''s/app'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  // The bare -- ends the command's own options, so --mcp is passed on to the program.
  return "claude mcp add -s user vantrel -- '" + quoted + "' --mcp";
}

OrderedJson ai_apps_status(AiAppsState& state, Pipelines* pipelines, bool mark_stale) {
  // Done before the cards are gathered, so this same answer already shows what has gone stale. The
  // status command asks for it; the answers to set_enabled and revoke don't.
  if (mark_stale) mark_stale_proposals(state, pipelines);
  bool enabled = true;
  std::vector<Grant> grants;
  {
    // Copied out under a short lock, so the JSON is built without holding it. If the lock is
    // poisoned, the values set above stand: enabled, with no grants.
    auto settings = state.settings.lock();
    if (!settings.poisoned()) {
      enabled = settings->enabled;
      grants = settings->grants;
    }
  }
  // These values stand when the status lock is poisoned: no error text, neither supported nor
  // listening.
  ListenerStatus listener{std::nullopt, false, false};
  {
    auto status = state.listener_status.lock();
    if (!status.poisoned()) listener = *status;
  }
  const std::string executable = executable_text(state);
  std::vector<ConsentRequest> waiting = state.consents.waiting();
  // Oldest first; requests created in the same millisecond keep the order in which `consents` gave
  // them.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const ConsentRequest& a, const ConsentRequest& b) { return a.created_ms < b.created_ms; });
  // Runs before the proposals are locked for reading, so one that has just run out is no longer
  // listed as waiting.
  expire_proposals(state);
  OrderedJson cards = OrderedJson::array();
  {
    auto proposals = state.proposals.proposals.lock();
    for (const auto& proposal : *proposals) {
      // A settled proposal is left out, unless it is marked to stay listed as stale.
      if (proposal.state == ProposalState::waiting || proposal.stale_listed)
        cards.push_back(proposal_card_json(proposal));
    }
  }

  OrderedJson out = OrderedJson::object();
  out["enabled"] = enabled;
  out["supported"] = listener.supported;
  out["listening"] = listener.listening;
  out["error"] = listener.error ? OrderedJson(*listener.error) : OrderedJson(nullptr);
  out["configSnippet"] = config_snippet(executable);
  out["claudeCodeCommand"] = claude_code_command(executable);
  out["grants"] = OrderedJson::array();
  for (const auto& grant : grants) out["grants"].push_back(grant_json(grant));
  out["pending"] = OrderedJson::array();
  for (const auto& request : waiting) out["pending"].push_back(request_json(request));
  out["proposals"] = std::move(cards);
  return out;
}

void bind_ai_apps_panel_commands(commands::CommandRegistry& registry) {
  // Declares the state that each handler fetches with input.state(0). The command's own arguments
  // are counted apart from it, from 0 and across types, as in text(0) followed by boolean(1).
  const auto ai_apps = commands::state_param<AiAppsState>("state");
  registry.bind("ai_apps_status", {{ai_apps}, [](CommandInput& input) -> Answer {
                                     return status_answer(input.state<AiAppsState>(0), true);
                                   }});
  registry.bind("ai_apps_set_enabled", {{ai_apps}, [](CommandInput& input) -> Answer {
                                          return set_enabled(input, input.state<AiAppsState>(0), input.boolean(0));
                                        }});
  registry.bind("ai_apps_decide", {{ai_apps}, [](CommandInput& input) -> Answer {
                                     AiAppsState& state = input.state<AiAppsState>(0);
                                     // A request that is no longer waiting, or an unknown id,
                                     // gives an error and no announcement, since nothing has
                                     // changed.
                                     if (!state.consents.decide(input.text(0), input.boolean(1))) {
                                       return std::unexpected(std::string(kRequestNotWaiting));
                                     }
                                     state.announce_change();
                                     return Json(nullptr);
                                   }});
  registry.bind("ai_apps_revoke", {{ai_apps}, [](CommandInput& input) -> Answer {
                                     return revoke(input.state<AiAppsState>(0), input.text(0), input.text(1));
                                   }});
  registry.bind("ai_apps_copy_config", {{ai_apps}, [](CommandInput& input) -> Answer {
                                          return copy_config(input, input.state<AiAppsState>(0),
                                                             input.optional_boolean(0).value_or(false));
                                        }});
  registry.bind("ai_apps_log", {{ai_apps}, [](CommandInput& input) -> Answer {
                                  return activity_log_list(input.state<AiAppsState>(0));
                                }});
  registry.bind("ai_apps_clear_log",
                {{ai_apps}, [](CommandInput& input) -> Answer { return clear_log(input.state<AiAppsState>(0)); }});
}

}  // namespace vantrel::mcp_server
