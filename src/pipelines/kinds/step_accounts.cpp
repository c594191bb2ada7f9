/*
 * Chooses the sign-in a step runs with and judges whether an account's granted scopes meet what
 * the step needs. pick_account_for_step gathers the needs through needed_scopes and tests
 * candidate briefs with scope_covered, which picks the Google, Graph or plain matching rule from
 * the shape of the scope's text. No state is kept between calls. Where several accounts fit
 * equally well, the first in the given list wins, so the order of the briefs matters.
 */
#include "pipelines/kinds/step_accounts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel {
namespace {

// A needed Google scope and the broader ones that also cover it, named without
// the common prefix; "full-mail" is the complete mailbox scope.
struct BroaderScopes {
  std::string_view needed;
  // Rows with fewer broader scopes leave places empty. The lookup skips those, as it would
  // otherwise search for the bare prefix.
  std::array<std::string_view, 3> also;
};
// Coverage isn't followed from row to row, so each row has to list every broader scope itself:
// gmail.send names full-mail although gmail.modify has its own row naming it. Give a needed scope
// one row only, because the lookup stops at the first match.
constexpr std::array<BroaderScopes, 14> kBroaderGoogleScopes = {{
    {"gmail.send", {"gmail.compose", "gmail.modify", "full-mail"}},
    {"gmail.compose", {"gmail.modify", "full-mail", ""}},
    {"gmail.readonly", {"gmail.modify", "full-mail", ""}},
    {"gmail.modify", {"full-mail", "", ""}},
    {"drive.file", {"drive", "", ""}},
    {"calendar.events.owned.readonly", {"calendar.events.owned", "calendar.events", "calendar"}},
    {"calendar.events.owned", {"calendar.events", "calendar", ""}},
    {"calendar.freebusy", {"calendar.events.freebusy", "calendar.readonly", "calendar"}},
    {"monitoring.read", {"monitoring", "cloud-platform", ""}},
    {"compute.readonly", {"compute", "cloud-platform", ""}},
    {"run.readonly", {"run", "cloud-platform", ""}},
    {"container.read-only", {"container", "cloud-platform", ""}},
    {"logging.read", {"cloud-platform.read-only", "logging.admin", "cloud-platform"}},
    {"cloud-platform.read-only", {"cloud-platform", "", ""}},
}};

std::string google_scope_address(std::string_view short_name) {
  if (short_name == "full-mail") return std::string(nodes::kGoogleFullMailScope);
  return std::string(nodes::kGoogleScopePrefix) + std::string(short_name);
}

bool grants(const std::vector<std::string>& granted, std::string_view scope) {
  return std::find(granted.begin(), granted.end(), scope) != granted.end();
}

// An exact grant is enough for any address; only then are the broader scopes tried. A need of the
// prefix plus "run.readonly" is also met by a grant of the prefix plus "cloud-platform".
bool google_scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  if (grants(granted, needed)) return true;
  // Every row's needed scope is under the common prefix.
  if (!needed.starts_with(nodes::kGoogleScopePrefix)) return false;
  needed.remove_prefix(nodes::kGoogleScopePrefix.size());
  for (const auto& row : kBroaderGoogleScopes) {
    if (row.needed != needed) continue;
    for (std::string_view broader : row.also) {
      if (!broader.empty() && grants(granted, google_scope_address(broader))) return true;
    }
    return false;
  }
  return false;
}

// An upper-case letter, then letters, digits and dots.
bool graph_scope_part(std::string_view part) {
  if (part.empty() || part[0] < 'A' || part[0] > 'Z') return false;
  return std::all_of(part.begin() + 1, part.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
  });
}

// Splits at the first dot only, so "Mail.Read.Shared" is tested as "Mail" and "Read.Shared".
// "User.Read" passes, while "user.read" and a name without a dot don't.
bool is_graph_scope(std::string_view scope) {
  const auto dot = scope.find('.');
  if (dot == std::string_view::npos) return false;
  return graph_scope_part(scope.substr(0, dot)) && graph_scope_part(scope.substr(dot + 1));
}

// Case is ignored on both sides. A need of "Mail.Read" is also met by "Mail.ReadWrite",
// "Mail.Read.All" or "Mail.ReadWrite.All", but a need of "Mail.Send" only by itself or
// "Mail.Send.All".
bool graph_scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  const std::string want = ascii_lower(needed);
  std::vector<std::string> also;
  constexpr std::string_view kRead = ".read";
  if (want.ends_with(kRead)) {
    const std::string base = want.substr(0, want.size() - kRead.size());
    also = {base + ".readwrite", base + ".read.all", base + ".readwrite.all"};
  } else {
    also = {want + ".all"};
  }
  return std::any_of(granted.begin(), granted.end(), [&](const std::string& g) {
    const std::string have = ascii_lower(g);
    return have == want || std::find(also.begin(), also.end(), have) != also.end();
  });
}

bool long_prefixed(std::string_view scope, std::string_view prefix) {
  return scope.size() > 3 && scope.starts_with(prefix);
}

// With no needs at all, any account covers them.
bool covers_all(const AccountBrief& brief, const std::vector<std::string>& needed) {
  return std::all_of(needed.begin(), needed.end(),
                     [&](const std::string& scope) { return scope_covered(brief.scopes, scope); });
}

}  // namespace

// The values are matched by position, so they must follow the member order of AccountBrief;
// swapping two neighbours of the same type would still compile.
AccountBrief account_brief(const Account& account) {
  return AccountBrief{account.id,         account.email,          account.scopes,  account.address_key,
                      account.own_client, account.earlier_client, account.provider};
}

std::vector<AccountBrief> account_briefs(PipelinesStore& store, const BuiltinClientLookup& builtin) {
  auto accounts = list_accounts(store, builtin);
  if (!accounts) return {};
  std::vector<AccountBrief> out;
  out.reserve(accounts->size());
  for (const auto& account : *accounts) out.push_back(account_brief(account));
  return out;
}

std::vector<std::string> needed_scopes(const nodes::NodeSpec& kind, const Json& settings) {
  std::vector<std::string> out = kind.scopes;
  if (kind.settings_scopes) {
    for (auto& scope : kind.settings_scopes(settings)) {
      // Compares with the growing list, so a scope the settings name twice is added once.
      if (!grants(out, scope)) out.push_back(std::move(scope));
    }
  }
  return out;
}

// The order of the tests is part of the rule: a scope is judged by the first shape it fits, and
// only those that fit none can be met by a "default" grant.
bool scope_covered(const std::vector<std::string>& granted, std::string_view needed) {
  if (needed.find("://") != std::string_view::npos) return google_scope_covered(granted, needed);
  for (std::string_view exact : {"bot:", "app:", "user:", "telegram:", "discord:"}) {
    if (long_prefixed(needed, exact)) return grants(granted, needed);
  }
  // Whatever follows "aws:" in the need, the grant looked for is "aws:read".
  if (long_prefixed(needed, "aws:")) return grants(granted, "aws:read");
  if (is_graph_scope(needed)) return graph_scope_covered(granted, needed);
  return grants(granted, needed) || grants(granted, "default");
}

std::string pick_account_for_step(const nodes::NodeSpec& kind, const Json& settings, std::string_view named,
                                  const std::vector<AccountBrief>& briefs) {
  const auto own = std::find_if(briefs.begin(), briefs.end(), [&](const AccountBrief& b) { return b.id == named; });
  // An empty key doesn't tell whose account it is, so matching on it could join unrelated
  // accounts.
  if (own == briefs.end() || own->address_key.empty()) return std::string(named);
  std::vector<const AccountBrief*> candidates;
  for (const auto& b : briefs) {
    if (b.address_key == own->address_key && !b.earlier_client) candidates.push_back(&b);
  }
  // Here the first sign-in with its own client is taken without comparing scopes.
  if (kind.needs_own_client) {
    for (const auto* c : candidates) {
      if (c->own_client) return c->id;
    }
    return std::string(named);
  }
  const auto need = needed_scopes(kind, settings);
  // Two passes, so a covering sign-in without its own client beats a covering one with it, even
  // when the latter stands earlier in the list.
  for (bool own_client : {false, true}) {
    for (const auto* c : candidates) {
      if (c->own_client == own_client && covers_all(*c, need)) return c->id;
    }
  }
  // No candidate covers every need, so the result may lack scopes and may differ from the named
  // account.
  for (const auto* c : candidates) {
    if (!c->own_client) return c->id;
  }
  return std::string(named);
}

}  // namespace vantrel
