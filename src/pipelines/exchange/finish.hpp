// Finishing a draft: the user's answer for each slot written into the
// pipeline's steps, the canvas positions of a proposed pipeline, and the
// feeds and tags its feed steps name made in the user's store.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/exchange/drafts.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/store/email_lists.hpp"

namespace vantrel {

namespace sql {
class Database;
}

inline constexpr char kChoiceGone[] = "One of the choices is no longer there. Open it again.";
inline constexpr char kChoiceMisfit[] = "That choice doesn't fit what the step needs.";
inline constexpr std::size_t kMaxBindingValueChars = 2000;

// The user's answer for one slot.
struct Binding {
  enum class Kind { account, webCredential, mcpServer, emailList, value, desktop, later };
  Kind kind = Kind::later;
  std::string id;  // the chosen item's id, or the typed text; empty for desktop and later
  bool operator==(const Binding&) const = default;
};
using BindingMap = std::map<std::string, Binding>;
using PositionMap = std::map<std::string, Position>;

// The "Binding map" and "Position map" records.
std::expected<Binding, std::string> read_binding(const Json& value);
std::expected<BindingMap, std::string> read_binding_map(const Json& value);
std::expected<PositionMap, std::string> read_position_map(const Json& value);

// What the user can choose from, read once per finish.
struct FinishChoices {
  struct Account {
    std::string id;
    std::string provider;
  };
  struct Server {
    std::string id;
    std::string name;
    bool trusted = false;
  };
  std::vector<Account> accounts;
  std::vector<std::string> web_credentials;  // ids
  std::vector<Server> servers;
  std::vector<EmailList> email_lists;
};

// Every entry names something still there (and a trusted server, a value of
// at most 2000 characters); kChoiceGone otherwise.
std::expected<void, std::string> check_bindings(const BindingMap& bindings, const FinishChoices& choices);

// The draft's pipeline with each slot's answer written into its steps;
// switched off.
std::expected<Workflow, std::string> apply_bindings(const PendingDraft& draft, const BindingMap& bindings,
                                                    const nodes::NodeCatalogue& catalogue,
                                                    const FinishChoices& choices);

// Each named node with finite coordinates moves there, clamped.
void apply_positions(std::vector<Node>& nodes, const PositionMap& positions);

// Points each labelled feed step at the user's feed and tags of those names,
// making the missing ones; the caller holds the store lock, inside a
// transaction that undoes what this made when anything fails.
std::expected<void, std::string> apply_feed_labels(std::vector<Node>& nodes,
                                                   const std::map<std::string, NodeLabels>& labels,
                                                   sql::Database& db, std::uint64_t now_ms);

}  // namespace vantrel
