/*
 * Shortens an email's text to the sizes a record carries and describes the record's fields for the
 * people who use them in later steps. Both shortening functions decode UTF-8 to scalars, cut there
 * and encode again, so a cut can't split a multi-byte character. Each first looks for a cheap way
 * out, since a mail body may be very long.
 */
#include "pipelines/nodes/mail/email_record.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vantrel::nodes {

std::string cut_message_text(std::string_view text) {
  // Every scalar takes at least one byte, so a text of at most 20,000 bytes can't hold more than
  // 20,000 characters and needs no counting. Only a longer one is counted, and only one that
  // really exceeds the limit is decoded as a whole.
  if (text.size() <= kTextCharacterLimit || !more_scalars_than(text, kTextCharacterLimit)) return std::string(text);
  const auto scalars = utf8_scalars(text);
  return scalars_utf8(std::u32string_view(scalars).substr(0, kTextCharacterLimit)) +
         "\n[\u2026 cut: the message is longer]";
}

// Reads a growing start of the text, 4096 bytes and then 8192, 16384 and so on, until that start
// settles the snippet. Doubling pays off only for text full of white space: 4096 bytes that
// collapse to 30 characters say too little about what follows.
std::string message_snippet(std::string_view text) {
  // A start of the text long enough for the snippet, mostly far shorter than the text.
  // Collapsed to one character more than the snippet keeps: a start that
  // fills the snippet decides it even where a space would come last, which
  // the snippet then leaves off (a snippet one short of full would otherwise
  // send every message round the doubling to its whole text).
  for (std::size_t bytes = 4096;; bytes *= 2) {
    const std::string_view start = utf8_prefix(text, bytes);
    std::u32string joined = collapse_unicode_space(utf8_scalars(start), kSnippetCharacters + 1);
    // Either the whole text has been read, which ends the loop for short or blank texts, or the
    // start already fills the snippet and nothing after it can change the result.
    if (start.size() == text.size() || joined.size() >= kSnippetCharacters) {
      // The minimum matters because resize would otherwise pad a short snippet with null
      // characters. Here the extra 201st character goes, if there is one.
      joined.resize(std::min(joined.size(), kSnippetCharacters));
      // A cut can fall just after a word, leaving a space as the 200th character; the snippet then
      // has 199.
      if (!joined.empty() && joined.back() == U' ') joined.pop_back();
      return scalars_utf8(joined);
    }
  }
}

std::vector<FieldDoc> email_output_docs() {
  FieldDoc when = plain_field("when", "When it arrived, easy to read", "Tue 27 Oct, 14:30", FieldKind::text, true);
  // Names the member that `when` is worked out from, so receivedAt must stay among the documented
  // fields under exactly that name.
  when.derived_from = DerivedTime{DerivedTimeKind::easy, "receivedAt", ""};
  FieldDoc attachments = plain_field("attachments", "The attached files: name, type, size",
                                     "invoice.pdf (application/pdf)", FieldKind::list, true);
  // The plain example shows one file as readable text; this one shows the real shape, a list of
  // objects with these four members.
  attachments.example_json = R"([{"name": "invoice.pdf", "mimeType": "application/pdf", "size": 48213, "part": 0}])";
  // The examples describe one and the same email, so change them together: 1793100600000 ms is 27
  // October 2026, 11:30 UTC, which is the 14:30 +0300 in `date` and the 14:30 in `when`.
  return {
      plain_field("id", "The email's ID in the mailbox", "18f2a9c4e1b7d3a0", FieldKind::text, false),
      plain_field("threadId", "The conversation's ID", "18f2a9c4e1b7d3a0", FieldKind::text, false),
      plain_field("account", "The mailbox it arrived in", "you@example.com", FieldKind::email, false),
      plain_field("from", "The sender, name and address", "Ana Lima <ana@example.com>", FieldKind::text, false),
      plain_field("fromName", "The sender's name", "Ana Lima", FieldKind::text, true),
      plain_field("fromAddress", "The sender's address", "ana@example.com", FieldKind::email, false),
      plain_field("replyTo", "Where replies go, if not the sender", "billing@example.com", FieldKind::text, true),
      plain_field("to", "Who it was sent to", "you@example.com", FieldKind::text, false),
      plain_field("cc", "Who was copied", "ben@example.com", FieldKind::text, true),
      plain_field("deliveredTo", "The addresses it was delivered to", "you@example.com", FieldKind::text, true),
      plain_field("automated", "Sent by a machine (newsletter, receipt\u2026)", "false", FieldKind::yesNo, false),
      plain_field("subject", "The subject line", "Invoice for October", FieldKind::text, true),
      plain_field("date", "The Date header, as the sender wrote it", "Tue, 27 Oct 2026 14:30:00 +0300",
                  FieldKind::text, false),
      plain_field("receivedAt", "When it arrived (ms since 1970)", "1793100600000", FieldKind::time, false),
      std::move(when),
      plain_field("snippet", "The first words of the message", "Hi, attached is the invoice\u2026", FieldKind::text,
                  false),
      plain_field("text", "The message text (long ones are cut)", "Hi,\nattached is the invoice\u2026",
                  FieldKind::longText, false),
      plain_field("labels", "Its labels or folder", "INBOX, Work", FieldKind::list, false),
      plain_field("unread", "Not read yet", "true", FieldKind::yesNo, false),
      plain_field("starred", "Starred or flagged", "false", FieldKind::yesNo, false),
      plain_field("hasAttachments", "Has files attached", "true", FieldKind::yesNo, false),
      std::move(attachments),
      plain_field("messageId", "The Message-ID header", "<CAF3x9QdKq@mail.example.com>", FieldKind::text, false),
      plain_field("references", "Earlier Message-IDs in the conversation", "<CAF3x9QdKp@mail.example.com>",
                  FieldKind::text, true),
      plain_field("link", "Opens the email in the mailbox", "https://mail.google.com/mail/u/0/#all/18f2a9c4e1b7d3a0",
                  FieldKind::link, false),
  };
}

}  // namespace vantrel::nodes
