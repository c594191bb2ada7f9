// One reading of address list texts for every mail step: how a list splits
// into entries, how a display name comes apart from its address, and which
// texts count as usable addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::nodes {

// The bare addresses of the non-empty entries, in order. Entries are separated
// by "," or ";" outside double quotes and angle brackets.
std::vector<std::string> parse_address_list(std::string_view text);

struct DisplayAddress {
  std::string name;  // empty when the entry has none
  std::string address;
};
DisplayAddress split_display_address(std::string_view entry);

// The texts joined with ", ", as address lists are written.
std::string join_addresses(const std::vector<std::string>& addresses);

// An "@" not first, a "." after the last "@", and no white space, angle
// brackets, double quotes, commas or semicolons. Nothing else is checked.
bool is_plain_address(std::string_view text);

}  // namespace vantrel::nodes
