#include "pipelines/exchange/secret_text.hpp"

#include <re2/re2.h>

namespace vantrel {
namespace {

// One alternative per token shape, with the prefixes each vendor publishes.
// RE2 is an automaton: no input makes it backtrack.
constexpr char kSecretPattern[] =
    R"(\bxox[abpre]-[A-Za-z0-9-]{10,})"              // Slack app, bot, user, refresh and rotating tokens
    R"(|\bxapp-[A-Za-z0-9-]{10,})"                   // Slack app-level tokens
    R"(|\bgh[pousr]_[A-Za-z0-9]{30,})"               // GitHub tokens
    R"(|\bgithub_pat_[A-Za-z0-9_]{30,})"             // GitHub fine-grained tokens
    R"(|\b(?:ntn|secret)_[A-Za-z0-9]{30,})"          // Notion integration tokens
    R"(|\bsk-[A-Za-z0-9_-]{20,})"                    // OpenAI and Anthropic secret keys
    R"(|\b[0-9]{6,12}:[A-Za-z0-9_-]{30,})"           // Telegram bot tokens
    R"(|\bAT[AC]TT[A-Za-z0-9_=-]{40,})"              // Atlassian API tokens
    R"(|\blin_(?:api|oauth)_[A-Za-z0-9]{30,})"       // Linear keys
    R"(|\bfmu1-[A-Za-z0-9-]{20,})"                   // Fastmail API tokens
    R"(|\b[a-z]{4}-[a-z]{4}-[a-z]{4}-[a-z]{4}\b)"    // app-specific passwords
    R"(|\b(?i:bearer)\s+[A-Za-z0-9._~+/=-]{20,})"    // Bearer credentials
    R"(|-----BEGIN[A-Z ]*PRIVATE KEY-----)";         // PEM private keys

}  // namespace

const re2::RE2& secret_pattern() {
  // A function-local static: compiled exactly once even when two threads ask at once.
  static const re2::RE2 pattern(kSecretPattern);
  return pattern;
}

bool looks_like_secret(std::string_view text) {
  if (text.empty()) return false;
  return re2::RE2::PartialMatch(text, secret_pattern());
}

}  // namespace vantrel
