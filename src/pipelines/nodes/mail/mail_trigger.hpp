// The email-account triggers: new mail, or newly flagged mail, in one folder
// of an IMAP mailbox. Reads only peek, so nothing is ever marked read; the
// position between checks lives in the host's memory under
// "mail/<step key>/<account id>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"

namespace vantrel::nodes {

inline constexpr char kMailCheckNoAccount[] = "No email account is connected to this trigger.";
inline constexpr char kMailSampleNoAccount[] = "Connect this trigger to a mailbox (an email account).";
inline constexpr char kNoMatchingEmail[] = "No email in this folder matches these settings yet.";
inline constexpr char kMailTooBigText[] = "[This email is too big to read here ({} MB).]";
inline constexpr char kMailSlowDownService[] = "The mail server";
// At most this many emails start runs per check; more wait for the next ones.
inline constexpr std::size_t kMailPerCheck = 25;
inline constexpr std::size_t kMailFlaggedKept = 5000;
inline constexpr std::size_t kMailSampleCandidates = 20;

// What the email-account steps' explanations say about the usual failures.
inline constexpr char kImapTroubleText[] =
    "\u201cdidn't accept the password any more\u201d means the app password was changed or deleted (some providers "
    "delete app passwords when the account password changes): Vantrel stopped trying so the account isn't locked, "
    "and a new app password goes in Pipelines \u2192 Accounts; \u201cdidn't accept the address and password\u201d on "
    "a GMX or Zoho account that never worked means IMAP access is off in that provider's settings (GMX turns it off "
    "again after a long time unused); \u201cCan't reach 127.0.0.1\u2026\u201d on Proton Mail means Proton Mail "
    "Bridge isn't running on this computer (it has to stay open); \u201cisn't the certificate you chose\u201d on "
    "Proton Mail means Bridge made a new certificate: export it from Bridge again and choose it in Accounts; "
    "\u201cThere's no folder \u2026 any more\u201d means the folder was renamed or deleted";

enum class MailTriggerMode { new_email, flagged };

// The folder setting trimmed; INBOX when it is missing, not text or blank.
std::string mail_trigger_folder(const Json& settings);

// "every" of "2" to "60" minutes; anything else gives no interval.
std::optional<std::uint64_t> mail_trigger_poll_interval(const Json& settings);
std::optional<std::string> describe_mail_trigger(const std::vector<Node>& nodes, std::string_view node_id);

std::unique_ptr<NodeTrigger> make_mail_new_email_trigger(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> make_mail_flagged_trigger(const Json& settings, const TriggerContext& context);

// The input passed on, or in a test run the newest matching email.
std::expected<StepOutput, StepError> mail_new_email_sample(RunContext& context, const Json& settings,
                                                           const Json& input);
std::expected<StepOutput, StepError> mail_flagged_sample(RunContext& context, const Json& settings,
                                                         const Json& input);

StepError no_matching_email_error();

}  // namespace vantrel::nodes
