/*
 * Sends finished messages through Fastmail's JMAP interface, or saves them as drafts. Both paths
 * open a session, find the folders, upload the message as a blob and import that blob into Drafts;
 * sending adds a submission to the same request as the import. The creation names "draft" and
 * "send" and the call ids "i" and "s" tie the requests to the code that reads the answers, so they
 * have to change together. Failures before the import are plain errors, while a lost answer to the
 * import request is marked as possibly having acted.
 */
#include "pipelines/nodes/fastmail/fastmail_send.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/jmap/jmap_mailboxes.hpp"

namespace vantrel::nodes {
namespace {

// Gives an empty string when the value is no object, the member is missing or it isn't a string.
// Callers therefore treat empty as absent.
std::string fastmail_text_at(const Json& value, std::string_view key) {
  const Json* found = value.is_object() ? find_member(value, key) : nullptr;
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// Debian's Cyrus relays an imported message as it stands, so the envelope
// names every recipient and the uploaded text leaves Bcc out.
Json fastmail_envelope(const std::string& from, const OutgoingEmail& email) {
  Json recipients = Json::array();
  for (const auto& address : mail_envelope_recipients(email)) recipients.push_back(Json{{"email", address}});
  return Json{{"mailFrom", Json{{"email", from}}}, {"rcptTo", std::move(recipients)}};
}

// A failed answer can't tell whether Fastmail made the email or sent it:
// another try could leave two drafts or deliver the message twice.
StepError fastmail_creation_failed(HttpError error) {
  // Set before the conversion, because the step error is made from this HttpError and couldn't
  // pick the mark up later.
  error.may_have_acted = true;
  return http_error_to_step_error(std::move(error));
}

}  // namespace

// "draft" is the creation name that "#draft" and the notCreated and created lookups refer to, and
// "i" is the call id both callers use to find the answer.
Json jmap_email_import_call(std::string_view account_id, std::string_view blob_id, std::string_view mailbox_id) {
  // JMAP writes a set of mailboxes as an object with the ids as keys and true as each value, so
  // the id has to become a key here.
  Json mailboxes = Json::object();
  mailboxes[std::string(mailbox_id)] = true;
  return Json::array(
      {"Email/import",
       Json{{"accountId", account_id},
            {"emails", Json{{"draft", Json{{"blobId", blob_id},
                                           {"mailboxIds", std::move(mailboxes)},
                                           {"keywords", Json{{"$draft", true}, {"$seen", true}}}}}}}},
       "i"});
}

// Picks the identity whose address matches, ignoring ASCII case, and falls back to the first in
// the list when none does. It fails when the request fails or the list is missing or empty, so a
// mismatch alone doesn't stop a send.
std::expected<JmapIdentity, StepError> jmap_sending_identity(const JmapRequester& requester,
                                                             const JmapSession& session, std::string_view address) {
  // A null ids asks JMAP for every identity of the account, since the ids aren't known yet.
  auto answer = jmap_single_call(requester, session, {kJmapCore, kJmapMail, kJmapSubmission}, "Identity/get",
                                 Json{{"accountId", session.account_id}, {"ids", nullptr}}, "id");
  if (!answer) return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  const Json* list = answer->is_object() ? find_member(*answer, "list") : nullptr;
  if (!list || !list->is_array() || list->empty()) return std::unexpected(step_problem(kFastmailNoIdentity));
  const Json* chosen = &list->front();
  const std::string wanted = ascii_lower(address);
  for (const Json& identity : *list) {
    const std::string email = fastmail_text_at(identity, "email");
    // Comparing sizes first skips the lowercase copy for addresses that can't match.
    if (identity.is_object() && email.size() == address.size() && ascii_lower(email) == wanted) {
      chosen = &identity;
      break;
    }
  }
  return JmapIdentity{fastmail_text_at(*chosen, "id"), fastmail_text_at(*chosen, "email")};
}

// Only a failed session is an error here. If the identity lookup fails or gives no address, the
// session's username stands in, and a sender that needs the identity itself has to look it up
// again and handle that failure.
std::expected<std::string, StepError> fastmail_sender_address(const JmapRequester& requester) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  auto identity = jmap_sending_identity(requester, *session, session->username);
  // An identity without an address can't stand in From.
  if (!identity || identity->email.empty()) return session->username;
  return identity->email;
}

// A missing Drafts folder is an error, because each import goes there first. A missing Sent folder
// just leaves sent empty, and the caller decides what that means.
std::expected<FastmailDraftsAndSent, StepError> fastmail_drafts_and_sent(const JmapRequester& requester,
                                                                         const JmapSession& session) {
  auto mailboxes = jmap_mailbox_get(requester, session);
  if (!mailboxes) return std::unexpected(http_error_to_step_error(std::move(mailboxes.error())));
  const JmapMailbox* drafts = find_jmap_mailbox(*mailboxes, "\\Drafts");
  if (!drafts) return std::unexpected(step_problem(kFastmailNoDrafts));
  // The ids are copied out because the mailbox list is gone once this function returns.
  FastmailDraftsAndSent found{drafts->id, std::nullopt};
  if (const JmapMailbox* sent = find_jmap_mailbox(*mailboxes, "\\Sent")) found.sent = sent->id;
  return found;
}

// Saves the message without submitting it. The folder is looked up before the upload, so an
// account without Drafts is refused before the message is transferred.
std::expected<void, StepError> jmap_import_draft(const JmapRequester& requester, std::string message) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  auto folders = fastmail_drafts_and_sent(requester, *session);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto blob = jmap_upload_blob(requester, *session, std::move(message));
  if (!blob) return std::unexpected(http_error_to_step_error(std::move(blob.error())));
  auto responses = jmap_call(requester, session->api_url, {kJmapCore, kJmapMail},
                             Json::array({jmap_email_import_call(session->account_id, *blob, folders->drafts)}));
  // From here on the draft may exist even though the answer was lost, unlike with the earlier
  // failures, where no import had been asked for.
  if (!responses) return std::unexpected(fastmail_creation_failed(std::move(responses.error())));
  auto imported = jmap_method_response(*responses, "Email/import", "i");
  if (!imported) return std::unexpected(http_error_to_step_error(std::move(imported.error())));
  // JMAP can answer the method normally and still refuse the single email in it, so a good
  // response to the call isn't enough to count the draft as saved.
  if (auto text = jmap_set_error_text(*imported, "notCreated", "draft")) {
    return std::unexpected(step_problem("Fastmail didn't save the draft: " + *text));
  }
  return {};
}

// Looks up everything the request needs, then imports and submits in one call, and finally reads
// the import, the submission and the move to Sent in that order. The first two can fail the step;
// a failed move just adds a warning, because the message is already out by then.
std::expected<StepOutput, StepError> fastmail_send(RunContext& context, const OutgoingEmail& email,
                                                   const MessageBuilder& builder, const Json& extra) {
  const JmapRequester requester{*context.host, *context.account};
  // The address comes first because the message id, the origin headers, the identity lookup and
  // the envelope are all built from it.
  auto from = fastmail_sender_address(requester);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string message_id = new_message_id(*from);
  auto text = builder(email);
  if (!text) return std::unexpected(step_problem(std::move(text.error())));
  const std::string full = origin_headers(*text, *from, static_cast<std::int64_t>(context.attempt_ms), message_id);
  text->clear();

  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  // Searches again with the chosen address, since fastmail_sender_address hands back no identity
  // id. Here a failure does end the step, as a submission can't be made without one.
  auto identity = jmap_sending_identity(requester, *session, *from);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto folders = fastmail_drafts_and_sent(requester, *session);
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto blob = jmap_upload_blob(requester, *session, mail_without_bcc(full));
  if (!blob) return std::unexpected(http_error_to_step_error(std::move(blob.error())));

  // In a JMAP patch, null removes an entry and true adds one. With Drafts as "a" and Sent as "b",
  // the patch becomes "keywords/$draft": null, "mailboxIds/a": null, "mailboxIds/b": true. Without
  // a Sent folder just the draft mark goes and the copy keeps its place in Drafts, since an email
  // must stay in at least one mailbox.
  Json patch = {{"keywords/$draft", nullptr}};
  if (folders->sent) {
    patch["mailboxIds/" + folders->drafts] = nullptr;
    patch["mailboxIds/" + *folders->sent] = true;
  }
  // onSuccessUpdateEmail is applied by the server once the submission succeeds, so a refused
  // message isn't filed under Sent.
  Json submission = {
      {"accountId", session->account_id},
      {"create", Json{{"send", Json{{"identityId", identity->id},
                                    {"emailId", "#draft"},
                                    {"envelope", fastmail_envelope(*from, email)}}}}},
      {"onSuccessUpdateEmail", Json{{"#send", std::move(patch)}}},
  };
  // "#draft" and "#send" resolve only inside the request that creates them.
  Json calls = Json::array({jmap_email_import_call(session->account_id, *blob, folders->drafts),
                            Json::array({"EmailSubmission/set", std::move(submission), "s"})});
  auto responses = jmap_call(requester, session->api_url, {kJmapCore, kJmapMail, kJmapSubmission}, std::move(calls));
  if (!responses) return std::unexpected(fastmail_creation_failed(std::move(responses.error())));
  auto imported = jmap_method_response(*responses, "Email/import", "i");
  if (!imported) return std::unexpected(http_error_to_step_error(std::move(imported.error())));
  // Checked before the submission, because a refused import leaves "#draft" pointing at nothing.
  // The submission would then fail as well, with a less useful reason.
  if (auto refused = jmap_set_error_text(*imported, "notCreated", "draft")) {
    return std::unexpected(step_problem("Fastmail didn't take the message: " + *refused));
  }
  // Stays empty when the answer names no id; the clean-up further down is then skipped, as there
  // is nothing to name in destroy.
  std::string created;
  if (const Json* made = find_member(*imported, "created"); made && made->is_object()) {
    if (const Json* draft = find_member(*made, "draft")) created = fastmail_text_at(*draft, "id");
  }

  std::optional<std::string> detail;
  // A submission can fail as a whole method or be refused for the one entry "send". Both end up in
  // detail, and an empty detail means that the message was submitted.
  auto submitted = jmap_method_response(*responses, "EmailSubmission/set", "s");
  if (!submitted) {
    detail = submitted.error().message;
  } else {
    detail = jmap_set_error_text(*submitted, "notCreated", "send");
  }
  if (detail) {
    if (!created.empty()) {
      // The draft of a message nobody got would only confuse; whether it goes is not the step's concern.
      (void)jmap_call(requester, session->api_url, {kJmapCore, kJmapMail},
                      Json::array({Json::array({"Email/set",
                                                Json{{"accountId", session->account_id},
                                                     {"destroy", Json::array({created})}},
                                                "d"})}));
    }
    return std::unexpected(step_problem("Fastmail didn't send it (nobody got it): " + *detail));
  }

  // Starts from the less good outcome, and just a confirmed move changes it. No Sent folder gives
  // "drafts" and kFastmailNoSentFolder, a Sent folder without a confirmed move gives "drafts" and
  // kFastmailNotMovedToSent, and a confirmed move gives "server" with no warning.
  std::string sent_copy = "drafts";
  std::optional<std::string> warning = kFastmailNoSentFolder;
  if (folders->sent) {
    warning = kFastmailNotMovedToSent;
    // The server answers onSuccessUpdateEmail as an Email/set of its own under the submission's
    // call id, which is why "s" is looked up a second time with another method name.
    auto moved = jmap_method_response(*responses, "Email/set", "s");
    const Json* updated = moved && moved->is_object() ? find_member(*moved, "updated") : nullptr;
    // The value under an updated id may be null in JMAP, so it is the presence of the key that
    // counts.
    if (updated && updated->is_object() && find_member(*updated, created)) {
      sent_copy = "server";
      warning.reset();
    }
  }
  Json output = {{"sent", true},
                 {"to", email.to},
                 {"cc", email.cc},
                 {"subject", email.subject},
                 {"messageId", message_id}};
  if (extra.is_object()) {
    // An extra member replaces one of the same name set above, such as "subject". sentCopy is
    // written after this loop, and so is a warning if there is one, so extra can't hide them.
    for (const auto& [key, value] : extra.items()) output[key] = value;
  }
  output["sentCopy"] = sent_copy;
  if (warning) output["warning"] = *warning;
  return StepOutput{StepOutput::Output{std::move(output)}};
}

}  // namespace vantrel::nodes
