// Whether a machine sent a message, judged from its header fields, and why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vantrel::nodes {

// A message's header fields as a JSON array of {"name", "value"} objects, the
// shape mail services already hand out. Elements that aren't objects, or whose
// name isn't text, are passed over; a value that isn't text counts as empty.
using HeaderList = Json;

// One of "sent automatically", "bulk mail", "a mailing list", "asks for no
// automatic replies", "a delivery report", "an automatic reply"; empty for
// mail a person wrote. Each rule reads only the first field of its name.
std::string automated_mail_reason(const HeaderList& headers);

// The first field of that name (ASCII case ignored), trimmed and lower-cased
// in ASCII; empty when there is none.
std::string header_value_lower(const HeaderList& headers, std::string_view name);

// Every text value of fields of that name, in order.
std::vector<std::string> header_values(const HeaderList& headers, std::string_view name);

}  // namespace vantrel::nodes
