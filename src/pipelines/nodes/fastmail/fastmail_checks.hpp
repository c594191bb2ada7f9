// The live side of the Fastmail triggers: each check reads one Email/query of
// the watched folder, compares it with what the last check stored under
// "fastmail/<step key>/<account id>", and hands on the emails new to it.
// Reading never sets a keyword or moves anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/fastmail/fastmail_triggers.hpp"
#include "pipelines/nodes/jmap/jmap_mailboxes.hpp"
#include "pipelines/nodes/kit/slow_down.hpp"

namespace vantrel::nodes {

inline constexpr char kFastmailCheckNoAccount[] = "No Fastmail account is connected to this trigger.";
inline constexpr char kFastmailSampleNoAccount[] = "Connect this trigger to a Fastmail account.";
// The {} takes the folder's name, so this text has to go through a formatter before anyone sees
// it; the two messages above are complete as they stand.
inline constexpr char kFastmailNoFolder[] = "There's no folder \u201c{}\u201d in this Fastmail account.";
inline constexpr char kFastmailNotes[] =
    "when Fastmail refuses the sign-in, the account says it needs you to sign in again (Pipelines \u2192 Accounts "
    "\u2192 Fastmail); \u201cFastmail didn't allow this \u2026 may need more access\u201d means the step needs a "
    "permission the sign-in didn't give: open the step and allow it; \u201cThere's no folder \u2026 in this Fastmail "
    "account\u201d means the folder was renamed or deleted; \u201cFastmail didn't send it (nobody got it)\u201d names "
    "what Fastmail refused, such as a recipient; Fastmail's terms say it isn't for automated or bulk mail, so there's "
    "no auto-reply or list send here";

// Both check windows are larger than kFastmailPerCheck: with 100 emails read and 25 as the figure
// per check, one reading can hold four times as many emails as that.
inline constexpr std::size_t kFastmailNewWindow = 100;
inline constexpr std::size_t kFastmailFlaggedWindow = 1000;
inline constexpr std::size_t kFastmailSampleWindow = 20;
inline constexpr std::size_t kFastmailPerCheck = 25;

// One object serves one trigger over many checks. What has to outlast the object goes through
// memory() and remember(), while the members hold just what is needed between checks.
class FastmailTrigger final : public NodeTrigger {
 public:
  FastmailTrigger(std::string memory_key, std::optional<std::string> account, Json settings,
                  std::shared_ptr<PipelineHost> host, FastmailTriggerKind kind);

  // The private steps below fail with HttpError while this returns StepError, so a failure has to
  // be converted before it leaves the class.
  std::expected<std::vector<Json>, StepError> check(std::uint64_t at_ms) override;

 private:
  // Session and mailbox are kept as a pair because a JMAP mailbox id means something only within
  // the account it was read from. Replacing one without the other would break that.
  struct Watched {
    JmapSession session;
    JmapMailbox mailbox;
  };
  std::expected<std::vector<Json>, HttpError> decide(const JmapRequester& requester, const Watched& watched);
  // An empty optional is a different case from a stored value that is itself empty, so a check
  // with nothing to compare against can be told from one that found nothing last time.
  std::expected<std::vector<Json>, HttpError> decide_new(const JmapRequester& requester, const Watched& watched,
                                                         const std::optional<Json>& memory);
  std::expected<std::vector<Json>, HttpError> decide_flagged(const JmapRequester& requester, const Watched& watched,
                                                             const std::optional<Json>& memory);
  // Takes the emails by value, so a caller done with its list can move it in.
  std::expected<std::vector<Json>, HttpError> records(const JmapRequester& requester, const Watched& watched,
                                                      std::vector<Json> emails);
  std::optional<Json> memory() const;
  void remember(const Json& memory) const;

  // Members are initialised in the order declared here, whatever order a constructor lists them
  // in, so guard_ can't be built from any member below it.
  SlowDownGuard guard_;
  std::string key_;
  // Optional, so a trigger can be built before an account is connected to it.
  std::optional<std::string> account_;
  // Stays empty until a folder has been looked up, and emptying it again makes room for a fresh
  // lookup.
  std::optional<Watched> watched_;
  Json settings_;
  // Shared ownership keeps the host alive for as long as the trigger exists.
  std::shared_ptr<PipelineHost> host_;
  FastmailTriggerKind kind_;
};

std::unique_ptr<NodeTrigger> fastmail_trigger_new(const Json& settings, const TriggerContext& context,
                                                  FastmailTriggerKind kind);
// These two take no kind, so each has to settle it itself before passing on to
// fastmail_trigger_new, which can't tell the kinds apart from the settings or the context.
std::unique_ptr<NodeTrigger> fastmail_new_email_factory(const Json& settings, const TriggerContext& context);
std::unique_ptr<NodeTrigger> fastmail_flagged_factory(const Json& settings, const TriggerContext& context);

std::expected<StepOutput, StepError> fastmail_trigger_sample(RunContext& context, const Json& settings,
                                                             const Json& input, FastmailTriggerKind kind);
std::expected<StepOutput, StepError> fastmail_new_email_run(RunContext& context, const Json& settings,
                                                            const Json& input);
std::expected<StepOutput, StepError> fastmail_flagged_run(RunContext& context, const Json& settings,
                                                          const Json& input);

std::optional<std::string> fastmail_trigger_describe(const std::vector<Node>& nodes, std::string_view node_id);

// The two trigger kinds, made from their email-account twins.
NodeSpecs fastmail_trigger_kinds();

}  // namespace vantrel::nodes
