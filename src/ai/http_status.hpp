// The standard reason phrases of HTTP statuses, for sentences that name one.
#pragma once

#include <string_view>

namespace vantrel::ai {

// "<unknown status code>" for a status without a standard phrase.
std::string_view http_reason_phrase(int status);

}  // namespace vantrel::ai
