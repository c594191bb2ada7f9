// Mail errors as GoogleTest prints them when an expectation fails.
#pragma once

#include <ostream>

#include "pipelines/mailbox/mail_error.hpp"

namespace vantrel {

inline void PrintTo(const MailError& error, std::ostream* out) {
  *out << "{\"" << error.message << "\", kind " << static_cast<int>(error.kind) << "}";
}

}  // namespace vantrel
