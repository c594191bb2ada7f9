// The boxes of an account tree on the canvas: a provider groups the accounts
// of one service family, an account stands for one signed-in account, and a
// service leads to that service's steps. Boxes never run and have no
// settings; every port carries an account.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

struct AccountBox {
  std::string type_id;
  std::string name;
  NodeKind kind = NodeKind::provider;
  std::string icon;
  std::string description;
  std::optional<std::string> provider{};
  std::optional<std::pair<std::string, std::string>> input{};  // port id, label
  std::pair<std::string, std::string> output;
  std::vector<std::string> suggest_next;
  std::vector<std::string> keywords;
};

NodeSpec account_box(std::string category, AccountBox box);
std::vector<NodeSpec> account_boxes(const std::string& category, std::vector<AccountBox> boxes);

}  // namespace vantrel::nodes
