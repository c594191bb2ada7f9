// Which of a person's sign-ins a step uses, which access scopes it needs, and
// whether granted scopes cover them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/accounts/accounts.hpp"

namespace vantrel {

class PipelinesStore;

namespace nodes {
struct NodeSpec;
}

struct AccountBrief {
  std::string id;
  std::string email;
  std::vector<std::string> scopes;
  // Equal and not empty for sign-ins of one person at one service.
  std::string address_key;
  bool own_client = false;
  // Signed in through a client no longer in use: needs a new sign-in.
  bool earlier_client = false;
  // The service the account signs in to, so a step is never sent through
  // another service's account.
  std::string provider;

  friend bool operator==(const AccountBrief&, const AccountBrief&) = default;
};

AccountBrief account_brief(const Account& account);

// Every signed-in account, oldest first; any failure reads as none.
std::vector<AccountBrief> account_briefs(PipelinesStore& store, const BuiltinClientLookup& builtin);

// The kind's fixed scopes, then those its settings add, each once.
std::vector<std::string> needed_scopes(const nodes::NodeSpec& kind, const Json& settings);
bool scope_covered(const std::vector<std::string>& granted, std::string_view needed);
// The account the step uses; at worst the one it names.
std::string pick_account_for_step(const nodes::NodeSpec& kind, const Json& settings, std::string_view named,
                                  const std::vector<AccountBrief>& briefs);

}  // namespace vantrel
