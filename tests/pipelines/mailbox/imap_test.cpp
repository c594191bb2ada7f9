/*
 * Checks how the IMAP code turns server text into folders, messages and worded errors, and how it
 * builds the text of its own commands. The early tests call the pure helpers for excerpts, error
 * kinds, UID sets, flags and role words directly. The folder and fetch tests put a scripted
 * transport under an ImapCodec inside an ImapSession and build each reply from the tag of the
 * command just written. Folder lookups share the list kept in the session, so several tests count
 * commands as well as compare results. The last two tests bound time and memory, one of them over
 * a real TLS connection to a local server.
 */
#include "pipelines/mailbox/imap.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipelines/accounts/credentials.hpp"
#include "pipelines/mailbox/tls.hpp"
#include "support/fake_mail_transport.hpp"
#include "support/mail_printing.hpp"
#include "support/own_memory.hpp"
#include "support/script_server.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {

using testing::FakeMailTransport;
using testing::tag_of;

// The order of the steps shows in the results: the first line is taken, then trimmed, then control
// characters are dropped, and the length is capped at 200 characters. In the row with the leading
// SOH, trimming stops at that control character, so the space behind it survives its removal.
TEST(MailExcerpt, FirstLineTrimmedWithoutControlsAtMost200Characters) {
  const struct {
    std::string_view text;
    std::string_view excerpt;
  } cases[] = {
      {"", ""},
      {"  Mailbox is full \r\nsecond line", "Mailbox is full"},
      {"a\tb\x01" "c\x7f" "d\u0085e", "abcde"},  // tab, SOH, DEL and NEL are control characters
      {"\x01 leading", " leading"},              // trimmed before the controls go
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_excerpt(c.text), c.excerpt) << c.text;
  // 251 characters in 252 bytes, since the last letter takes two bytes in UTF-8. The cut keeps 150
  // a and the first 50 b.
  const std::string long_text = std::string(150, 'a') + std::string(100, 'b') + "\xC3\xA4";
  EXPECT_EQ(answer_excerpt(long_text), std::string(150, 'a') + std::string(50, 'b'));
  std::string umlauts;
  // 250 letters of two bytes are 500 bytes, and the excerpt must keep 200 letters, which is 400
  // bytes. A cut at 200 bytes would leave 100 letters.
  for (int i = 0; i < 250; ++i) umlauts += "ü";
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "ü";
  EXPECT_EQ(answer_excerpt(umlauts), two_hundred);  // characters, not bytes
}

// The failure kind decides first: io, closed and timed_out are all connection_lost with a fixed
// sentence, and just io quotes its detail. A refusal is sorted by words in the server's text,
// regardless of case. Words for a passing condition beat words for a missing folder, so "[LIMIT]
// No such message" is try_later and not not_found.
TEST(ImapErrors, ClassifiedByKindAndWords) {
  const struct {
    ImapFailure failure;
    std::string_view message;
    MailErrorKind kind;
  } cases[] = {
      {{ImapFailureKind::io, "Connection reset by peer"}, "The connection broke (Connection reset by peer).",
       MailErrorKind::connection_lost},
      {{ImapFailureKind::closed, "the connection ended"}, "The mail server hung up.", MailErrorKind::connection_lost},
      {{ImapFailureKind::timed_out, "timed out"}, "The mail server stopped answering.",
       MailErrorKind::connection_lost},
      {{ImapFailureKind::refused, "[UNAVAILABLE] Try again later"}, "Reading messages failed: [UNAVAILABLE] Try again later",
       MailErrorKind::try_later},
      {{ImapFailureKind::refused, "Mailbox does not exist"}, "Reading messages failed: Mailbox does not exist",
       MailErrorKind::not_found},
      {{ImapFailureKind::refused, "[LIMIT] No such message"}, "Reading messages failed: [LIMIT] No such message",
       MailErrorKind::try_later},
      {{ImapFailureKind::refused, "TRYCREATE Folder not found"}, "Reading messages failed: TRYCREATE Folder not found",
       MailErrorKind::not_found},
      {{ImapFailureKind::refused, "Too Many simultaneous connections"},
       "Reading messages failed: Too Many simultaneous connections", MailErrorKind::try_later},
      {{ImapFailureKind::refused, "Request THROTTLED"}, "Reading messages failed: Request THROTTLED",
       MailErrorKind::try_later},
      {{ImapFailureKind::refused, "[NONEXISTENT] Unknown Mailbox"},
       "Reading messages failed: [NONEXISTENT] Unknown Mailbox", MailErrorKind::not_found},
      {{ImapFailureKind::refused, "Error in IMAP command"}, "Reading messages failed: Error in IMAP command",
       MailErrorKind::other},
      {{ImapFailureKind::other, "the server sent an answer Vantrel can't read"},
       "Reading messages failed: the server sent an answer Vantrel can't read", MailErrorKind::other},
  };
  for (const auto& c : cases) {
    // The second argument names the step that failed. It opens the message for refused and other
    // failures and is absent from the three connection messages.
    const MailError error = classify_imap_error(c.failure, "Reading messages failed");
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.kind, c.kind) << c.message;
  }
  // The server's text goes through the same excerpt as above, so the second line is dropped and
  // 200 characters remain: the 11 of "Over quota " and 189 q. The step's own words are not counted
  // in that limit.
  const std::string long_text = "Over quota " + std::string(300, 'q') + "\r\nnext";
  const MailError error = classify_imap_error({ImapFailureKind::refused, long_text}, "Changing flags failed");
  EXPECT_EQ(error.message, "Changing flags failed: " + answer_excerpt(long_text));
  EXPECT_EQ(error.message.size(), std::string("Changing flags failed: ").size() + 200);
}

// Zeros are dropped, the rest is sorted, repeats are removed, and neighbours join into ranges. For
// 9, 4, 5, 0, 3, 9 that leaves 3, 4, 5, 9, written "3:5,9". Two neighbours already make a range,
// and the last row puts the largest 32-bit UID at the end of one, where adding one to look for the
// next would wrap to 0.
TEST(ImapUidSets, RunsOfSortedDistinctUids) {
  const struct {
    std::vector<std::uint32_t> uids;
    std::string_view text;
  } cases[] = {
      {{9, 4, 5, 0, 3, 9}, "3:5,9"},
      {{1, 2, 3, 5}, "1:3,5"},
      {{42}, "42"},
      {{4294967295u, 4294967294u, 1}, "1,4294967294:4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(uid_set_text(c.uids), c.text);

  // Zeros alone leave nothing, which gives the same kind of error as an empty list. An empty set
  // must not reach the command text, because IMAP has no way to write one.
  EXPECT_EQ(uid_set_text(std::vector<std::uint32_t>{0, 0}).error(),
            (MailError{"No message was given.", MailErrorKind::not_found}));
  EXPECT_EQ(uid_set_text(std::vector<std::uint32_t>{}).error().kind, MailErrorKind::not_found);
  std::vector<std::uint32_t> many;
  // The even numbers 2 to 400 are exactly 200 distinct UIDs. The extra 400 makes 201 entries but
  // still 200 messages, while 401 is the 201st distinct one and is refused, so the limit has to be
  // checked after repeats are removed.
  for (std::uint32_t i = 1; i <= 200; ++i) many.push_back(i * 2);
  many.push_back(400);  // a repeat doesn't count
  EXPECT_TRUE(uid_set_text(many));
  many.push_back(401);
  EXPECT_EQ(uid_set_text(many).error(), (MailError{"At most 200 messages at a time.", MailErrorKind::other}));
}

// System flags match in any letter case and are passed on as they were written. \Recent is refused
// because in IMAP it belongs to the server and a client can't set it.
TEST(ImapFlags, SystemFlagsAndKeywordsOnly) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(flag_list_text(Words{"\\SEEN", "$Label1"}), "\\SEEN $Label1");
  EXPECT_EQ(flag_list_text(Words{"\\Answered", "\\draft", "\\Flagged", "\\Deleted", "a.b-c_d$"}),
            "\\Answered \\draft \\Flagged \\Deleted a.b-c_d$");
  EXPECT_EQ(flag_list_text(Words{}), "");
  // 64 characters is the longest keyword accepted; the refused rows hold the same word with 65.
  EXPECT_TRUE(flag_list_text(Words{std::string(64, 'k')}));
  // One bad word refuses the whole list, and the error quotes that word even when good ones stand
  // before or after it. A space, a closing parenthesis or a line break inside a word would change
  // the structure of the command the list is pasted into. For the word with a line break, the
  // error quotes just its first line.
  const struct {
    Words words;
    std::string message;
  } refused[] = {
      {{"\\Recent"}, "“\\Recent” can't be used as a flag."},
      {{"$ok", std::string(65, 'k')}, "“" + std::string(65, 'k') + "” can't be used as a flag."},
      {{"two words"}, "“two words” can't be used as a flag."},
      {{""}, "“” can't be used as a flag."},
      {{"bad)", "\\Seen"}, "“bad)” can't be used as a flag."},
      {{"line\r\nbreak"}, "“line” can't be used as a flag."},
  };
  for (const auto& c : refused) {
    auto text = flag_list_text(c.words);
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error(), (MailError{c.message, MailErrorKind::other}));
  }
}

// Role words need their backslash and match in any letter case. \Spam is no role word here,
// although the LIST test below expects a folder the server marks \spam to get the junk role.
TEST(ImapFolders, RoleWordsAndNames) {
  const struct {
    std::string_view word;
    std::optional<SpecialUse> role;
  } cases[] = {{"\\Inbox", SpecialUse::inbox}, {"\\SENT", SpecialUse::sent},  {"\\drafts", SpecialUse::drafts},
               {"\\Archive", SpecialUse::archive}, {"\\Trash", SpecialUse::trash}, {"\\Junk", SpecialUse::junk},
               {"\\All", SpecialUse::all},       {"\\Flagged", SpecialUse::flagged}, {"\\Spam", std::nullopt},
               {"Sent", std::nullopt},           {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(special_use_of(c.word), c.role) << c.word;
  // The inbox is shown as INBOX, the name IMAP reserves for it, and not as a backslash word like
  // \All.
  EXPECT_EQ(special_use_name(SpecialUse::inbox), "INBOX");
  EXPECT_EQ(special_use_name(SpecialUse::all), "\\All");
}

// A session whose server answers LIST with `list_lines` and every other
// command with OK; `lists` counts the LIST commands.
struct FakeSession {
  // The reply function captures this to count, so the object has to stay where it was built. The
  // reply repeats the tag of the written command, which is how the codec recognises the end of its
  // own answer. The listing is sent whatever the command was; just the counter looks for LIST.
  explicit FakeSession(std::string list_lines, std::string preset = "custom") {
    auto transport = std::make_unique<FakeMailTransport>(std::string(), [this, list_lines](std::string_view written) {
      if (written.find(" LIST ") != std::string_view::npos) ++lists;
      return list_lines + tag_of(written) + " OK done\r\n";
    });
    fake = transport.get();
    session = std::make_unique<ImapSession>(ImapSession{ImapCodec(std::move(transport)), std::move(preset), {}, {}, {}});
  }
  // Not owned: it points at the transport inside the session's codec and is valid as long as the
  // session is. It is taken before the unique_ptr is moved away.
  FakeMailTransport* fake = nullptr;
  int lists = 0;
  std::unique_ptr<ImapSession> session;
};

TEST(ImapFolders, ListShowsRolesSelectabilityAndReadableNames) {
  FakeSession fake(
      "* LIST (\\HasNoChildren) \"/\" inbox\r\n"
      "* LIST (\\Sent \\Drafts) \"/\" \"Both\"\r\n"          // the later role wins
      "* LIST (\\Noselect \\HasChildren) \"/\" Projects\r\n"
      "* LIST (\\NONEXISTENT \\Trash) \"/\" Gone\r\n"
      "* LIST (\\spam) \"/\" Spam\r\n"
      "* LIST (\\Inbox) \"/\" \"Other in\"\r\n"
      "* LIST () \"/\" Entw&APw-rfe\r\n");
  auto folders = list_folders(*fake.session);
  ASSERT_TRUE(folders) << folders.error().message;
  // Each row holds the server's name, the readable name, whether the folder can be opened, and its
  // role. A folder named inbox gets the inbox role from its name alone, in any case. Gone keeps
  // its trash role although it can't be opened. In the last row &APw- is modified UTF-7 for the
  // bytes 00 FC, which is ü, and the server's spelling is kept beside the readable one because
  // commands need it.
  const std::vector<MailFolder> expected = {
      {"inbox", "inbox", true, SpecialUse::inbox},
      {"Both", "Both", true, SpecialUse::drafts},
      {"Projects", "Projects", false, std::nullopt},
      {"Gone", "Gone", false, SpecialUse::trash},
      {"Spam", "Spam", true, SpecialUse::junk},
      {"Other in", "Other in", true, SpecialUse::inbox},
      {"Entw&APw-rfe", "Entwürfe", true, std::nullopt},
  };
  EXPECT_EQ(*folders, expected);
  EXPECT_NE(fake.fake->written().find("LIST \"\" \"*\""), std::string::npos);
  // The second call is answered from the list kept in the session, so the server has still seen a
  // single LIST.
  ASSERT_TRUE(list_folders(*fake.session));
  EXPECT_EQ(fake.lists, 1);
}

// A refused LIST must leave the session's list unset. If an empty list were stored, a passing
// "Busy" would make the mailbox look as if it had no folders for the rest of the session.
TEST(ImapFolders, FailedListIsNotKept) {
  // Declared before the session because the reply function holds a reference to it.
  int attempts = 0;
  auto transport = std::make_unique<FakeMailTransport>(std::string(), [&](std::string_view written) {
    ++attempts;
    return attempts == 1 ? tag_of(written) + " NO [UNAVAILABLE] Busy\r\n"
                         : "* LIST () \"/\" INBOX\r\n" + tag_of(written) + " OK done\r\n";
  });
  ImapSession session{ImapCodec(std::move(transport)), "custom", {}, {}, {}};
  EXPECT_EQ(list_folders(session).error(),
            (MailError{"Reading the folder list failed: [UNAVAILABLE] Busy", MailErrorKind::try_later}));
  EXPECT_FALSE(session.folders);
  ASSERT_TRUE(list_folders(session));
  EXPECT_EQ(attempts, 2);
}

TEST(ImapFolders, FindFolderByRoleAndName) {
  // The listing is arranged so that each rule changes the outcome: INBOX.Sent comes before "Sent
  // Items", spam before Junk, and the folder marked \Sent is also \Noselect.
  const std::string plain_server =
      "* LIST () \".\" INBOX\r\n"
      "* LIST () \".\" INBOX.Sent\r\n"
      "* LIST () \".\" \"Sent Items\"\r\n"
      "* LIST (\\Sent \\Noselect) \".\" \"Sent by role\"\r\n"
      "* LIST () \".\" Entw&APw-rfe\r\n"
      "* LIST () \".\" Drafts\r\n"
      "* LIST () \".\" \"[Gmail]/All Mail\"\r\n"
      "* LIST () \".\" spam\r\n"
      "* LIST () \".\" Junk\r\n"
      "* LIST (\\Noselect) \".\" Projects\r\n"
      "* LIST () \".\" \\Whatever\r\n";
  // A role word is looked up by role and then by a list of likely names that depends on the
  // preset; other text is trimmed and matched as a folder name. That is why "[Gmail]/All Mail"
  // serves as the archive for gmail but not for custom. Names are matched with their letter case,
  // so "sent items" finds nothing, and \Whatever, being no role word, is found as a plain name.
  const struct {
    std::string_view preset;
    std::string_view text;
    std::expected<std::string, MailError> found;
  } cases[] = {
      // The earlier candidate wins over the folder listed earlier; the folder
      // marked \Sent can't be opened.
      {"custom", "\\Sent", "Sent Items"},
      {"custom", "\\junk", "Junk"},
      {"proton", "\\Junk", "spam"},          // the preset's names come first
      {"gmx", "\\Drafts", "Entw&APw-rfe"},  // found by its readable name, answered by the server's
      {"gmail", "\\Archive", "[Gmail]/All Mail"},
      {"custom", "\\Archive",
       std::unexpected(MailError{"This mailbox has no Archive folder Vantrel can find. Choose the folder by name.",
                                 MailErrorKind::not_found})},
      {"custom", "\\All",
       std::unexpected(MailError{"This mailbox has no All folder Vantrel can find. Choose the folder by name.",
                                 MailErrorKind::not_found})},
      {"custom", "\\Inbox", "INBOX"},
      {"custom", " Entwürfe\t", "Entw&APw-rfe"},
      {"custom", "\\Whatever", "\\Whatever"},
      {"custom", "sent items",
       std::unexpected(MailError{"There's no folder “sent items” in this mailbox any more.", MailErrorKind::not_found})},
      {"custom", "Projects", std::unexpected(MailError{"“Projects” only holds other folders.", MailErrorKind::not_found})},
      {"custom", "  ", std::unexpected(MailError{"No folder was given.", MailErrorKind::not_found})},
  };
  for (const auto& c : cases) {
    // A new session for each case, since the preset is fixed at construction and a kept folder
    // list would carry over.
    FakeSession fake(plain_server, std::string(c.preset));
    EXPECT_EQ(find_folder(*fake.session, c.text), c.found) << c.preset << " " << c.text;
  }

  // For gmail, a folder the server marks \All answers a request for the archive and beats the one
  // with the familiar English name. This keeps the lookup working where the folder names are in
  // another language.
  FakeSession gmail("* LIST (\\HasNoChildren \\All) \"/\" \"[Gmail]/Alle Nachrichten\"\r\n"
                    "* LIST () \"/\" \"[Gmail]/All Mail\"\r\n",
                    "gmail");
  EXPECT_EQ(find_folder(*gmail.session, "\\ARCHIVE"), "[Gmail]/Alle Nachrichten");

  FakeSession inbox(plain_server);
  EXPECT_EQ(find_folder(*inbox.session, "  Inbox "), "INBOX");
  // INBOX is answered without asking the server, because IMAP guarantees that name. The two
  // lookups after it, one by name and one by role, share a single LIST.
  EXPECT_EQ(inbox.fake->written(), "");
  EXPECT_EQ(find_folder(*inbox.session, "Drafts"), "Drafts");
  EXPECT_EQ(find_folder(*inbox.session, "\\Sent"), "Sent Items");
  EXPECT_EQ(inbox.lists, 1);
}

// A session whose server answers UID FETCH with `answer`.
std::expected<std::vector<FetchedMessage>, MailError> fetch_answered(std::string answer) {
  // The answer is copied into the reply function and sent before the tagged OK, whatever was
  // requested. The UID range and the item list passed to uid_fetch therefore don't influence what
  // comes back.
  auto transport = std::make_unique<FakeMailTransport>(std::string(), [answer](std::string_view written) {
    return answer + tag_of(written) + " OK Fetch completed\r\n";
  });
  ImapSession session{ImapCodec(std::move(transport)), "custom", {}, {}, {}};
  return uid_fetch(session, "1:*", kFetchWhole);
}

TEST(ImapFetch, MessagesFromFetchAnswers) {
  // The numbers in braces count bytes, line breaks included: "whole", CRLF and "body" are 5 + 2 +
  // 4 = 11, and the header with its blank line is 8. Changing a text means changing its number, or
  // the codec would read the rest of the answer from the wrong place.
  auto messages = fetch_answered(
      "* 1 FETCH (UID 4 FLAGS (\\Seen $Forwarded) RFC822.SIZE 999 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "BODY[] {11}\r\nwhole\r\nbody)\r\n"
      "* 2 FETCH (FLAGS (\\Seen))\r\n"  // no UID: a flag change the server reports unasked
      "* 3 FETCH (UID 6 BODY[HEADER] {8}\r\nA: b\r\n\r\n)\r\n"
      "* 4 FETCH (UID 7 RFC822 NIL RFC822.HEADER \"H: 1\" BODY[] \"second whole\")\r\n");
  ASSERT_TRUE(messages) << messages.error().message;
  // Three messages from four answers, as the one without a UID can't be assigned to a message. The
  // test has to stop here on another count, because the lines below index the vector.
  ASSERT_EQ(messages->size(), 3u);
  const FetchedMessage& first = (*messages)[0];
  EXPECT_EQ(first.uid, 4u);
  EXPECT_EQ(first.flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  // The size the server states wins over the 11 bytes that came.
  EXPECT_EQ(first.size, 999u);
  EXPECT_TRUE(first.has_date);
  // Milliseconds since 1970 in UTC: 02:44:25 at -0700 is 09:44:25 UTC.
  EXPECT_EQ(first.date, 837596665000);
  EXPECT_EQ(first.raw, "whole\r\nbody");
  const FetchedMessage& header_only = (*messages)[1];
  EXPECT_EQ(header_only.raw, "A: b\r\n\r\n");
  EXPECT_EQ(header_only.size, 8u);  // no RFC822.SIZE: the length of what came
  EXPECT_FALSE(header_only.has_date);
  EXPECT_TRUE(header_only.flags.empty());
  EXPECT_EQ((*messages)[2].raw, "second whole");  // the whole message beats the header, NIL carries nothing
}

// The zone offset is subtracted to reach UTC: 10:30 at +0200 is 08:30, and 23:00 at -0100 on the
// last day of 1969 is exactly 0. The day may have one digit or a space in front, and the month any
// letter case. Impossible days and hours, an unknown month, a missing zone and a two-digit year
// give no date.
TEST(ImapFetch, InternalDateForms) {
  const struct {
    std::string_view date;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665000},
      {" 7-Jul-2024 10:30:00 +0200", 1720341000000},  // the day padded with a space
      {"07-Jul-2024 10:30:00 +0200", 1720341000000},
      {"7-jul-2024 10:30:00 +0200", 1720341000000},
      {"01-Jan-1970 00:00:00 +0000", 0},
      {"31-Dec-1969 23:00:00 -0100", 0},
      {"29-Feb-2024 12:00:00 +0000", 1709208000000},
      {"29-Feb-2023 12:00:00 +0000", std::nullopt},
      {"32-Jan-2024 12:00:00 +0000", std::nullopt},
      {"17-Foo-1996 02:44:25 -0700", std::nullopt},
      {"17-Jul-1996 02:44:25", std::nullopt},
      {"17-Jul-1996 25:44:25 -0700", std::nullopt},
      {"17-Jul-96 02:44:25 -0700", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto messages = fetch_answered(fmt::format("* 1 FETCH (UID 1 INTERNALDATE \"{}\")\r\n", c.date));
    ASSERT_TRUE(messages);
    // An unreadable date costs the message its date and nothing else; the message itself must
    // still arrive.
    ASSERT_EQ(messages->size(), 1u);
    const FetchedMessage& m = messages->front();
    // has_date has to be checked apart from the number, because 0 is a valid date.
    EXPECT_EQ(m.has_date, c.ms.has_value()) << c.date;
    if (c.ms) {
      EXPECT_EQ(m.date, *c.ms) << c.date;
    }
  }
}

TEST(ImapFetch, FailuresNameTheStep) {
  // An answer with nothing but a UID is a complete message, not a failure.
  auto no = fetch_answered("* 1 FETCH (UID 1)\r\n");
  ASSERT_TRUE(no);

  // The server sends one message and then refuses. The tagged NO decides, so the message that
  // already came is not returned.
  auto transport = std::make_unique<FakeMailTransport>(std::string(), [](std::string_view written) {
    return "* 1 FETCH (UID 3 FLAGS ())\r\n" + tag_of(written) + " NO [SERVERBUG] Internal error\r\n";
  });
  ImapSession session{ImapCodec(std::move(transport)), "custom", {}, {}, {}};
  EXPECT_EQ(uid_fetch(session, "3", kFetchSummary).error(),
            (MailError{"Reading messages failed: [SERVERBUG] Internal error", MailErrorKind::other}));
  // A line break would end the command early and make "A9 LOGOUT" a command of its own, so the
  // text is refused before it is sent. This server answers NO to whatever reaches it, so the
  // different wording shows that nothing did. The same holds for the trailing newline in the flag
  // change below.
  EXPECT_EQ(uid_fetch(session, "3\r\nA9 LOGOUT", kFetchSummary).error().message,
            "The mail server didn't send the messages: a command can't hold a line break");
  EXPECT_EQ(uid_store(session, "3", "+FLAGS.SILENT (\\Seen)").error().message,
            "Changing flags failed: [SERVERBUG] Internal error");
  EXPECT_EQ(uid_store(session, "3", "+FLAGS.SILENT (\\Seen)\n").error().message,
            "The mail server didn't change the flags: a command can't hold a line break");

  auto silent = std::make_unique<FakeMailTransport>();
  // Makes the transport wait when it has nothing to read instead of reporting the end of the
  // connection, so the 20 ms limit is what ends the command.
  silent->set_silent_when_empty(true);
  ImapSession quiet{ImapCodec(std::move(silent)), "custom", {}, {}, {}};
  EXPECT_EQ(uid_fetch(quiet, "1", kFetchSummary, std::chrono::milliseconds(20)).error(),
            (MailError{"The mail server stopped answering.", MailErrorKind::connection_lost}));
  // Archive without a backslash is a plain name, so the folder list must be fetched first, and the
  // limit passed to the lookup has to hold for that LIST too.
  EXPECT_EQ(find_folder(quiet, "Archive", std::chrono::milliseconds(20)).error().kind,
            MailErrorKind::connection_lost);
}

TEST(ImapHostileServer, AnswersThatNeverEndStopAtTheBoundOrTheLimit) {
  using namespace std::chrono_literals;
  // Static, so the certificate is made once and shared by the connections of all three cases.
  static const testing::TestCertificate certificate = testing::make_test_certificate({"mail.vantrel.test"});
  // The answers that belong to the command reach their bound long before the
  // limit; the unasked ones never do, so the limit ends the command.
  const struct {
    std::string_view name;
    std::string line;
    bool list;
    std::chrono::milliseconds limit;
    MailError error;
  } cases[] = {
      {"fetch", "* 1 FETCH (UID 1 FLAGS (\\Seen) RFC822.SIZE 10)\r\n", false, 10s,
       {"Reading messages failed: the server sent an answer larger than Vantrel accepts", MailErrorKind::other}},
      {"list", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n", true, 10s,
       {"Reading the folder list failed: the server sent an answer larger than Vantrel accepts",
        MailErrorKind::other}},
      {"exists", "* 5 EXISTS\r\n", false, 2s,
       {"The mail server stopped answering.", MailErrorKind::connection_lost}},
  };
  for (const auto& c : cases) {
    // The script waits for one line from the client before it floods, so the endless answer starts
    // after the command was sent and is read as part of it.
    testing::ScriptServer server(
        {testing::start_tls(), testing::send("* OK ready\r\n"), testing::read_line(), testing::flood(c.line)},
        certificate);
    auto stream = connect_mail_server(Server{"127.0.0.1", server.port(), MailSecurity::tls}, MailProtocol::imap,
                                      certificate.der);
    ASSERT_TRUE(stream) << stream.error().message;
    ImapSession session{ImapCodec(std::make_unique<MailStream>(std::move(*stream))), "custom", {}, {}, {}};
    // The greeting has to be read before the command. It also keeps the handshake and the greeting
    // out of the memory and time measured below.
    ASSERT_TRUE(session.connection.read_response(mail_deadline_after(5s)));

    testing::restart_own_memory_peak();
    const std::size_t before = testing::own_memory_now();
    const auto start = std::chrono::steady_clock::now();
    std::optional<MailError> error;
    if (c.list) {
      if (auto folders = list_folders(session, c.limit); !folders) error = folders.error();
    } else {
      if (auto messages = uid_fetch(session, "1:*", kFetchSummary, c.limit); !messages) error = messages.error();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t peak = testing::own_memory_peak();

    ASSERT_TRUE(error) << c.name;
    // The text tells which stop was hit: the size bound and the time limit have different
    // messages, so a fetch or list that merely ran out of its 10 s would fail here.
    EXPECT_EQ(*error, c.error) << c.name;
    EXPECT_LT(took, c.limit + 1s) << c.name;
    // A peak of 0 would let the memory check below pass without having measured anything.
    ASSERT_GT(peak, 0u);
    // The inner min keeps the unsigned subtraction from wrapping when the peak is below the
    // starting value. The growth allowed is 100 MiB.
    EXPECT_LT(peak - std::min(peak, before), 100u << 20) << c.name;
    EXPECT_LE(session.connection.unsolicited().size(), kImapMaxUnsolicited) << c.name;
    EXPECT_FALSE(session.folders) << c.name;
  }
}

// A literal is read as its bytes arrive: a server that announces the largest
// literal and sends three bytes costs three bytes, not the announcement.
TEST(ImapCodecMemory, AnAnnouncedLiteralTakesMemoryOnlyAsItArrives) {
  // Doubled braces are literal ones in a fmt format, so the three pairs yield the number in a
  // single pair, as IMAP writes a literal's length. Only abc follows it before the transport ends.
  auto transport = std::make_unique<testing::FakeMailTransport>(
      fmt::format("* 1 FETCH (BODY[] {{{}}}\r\nabc", kImapMaxLiteralBytes));
  ImapCodec codec(std::move(transport));
  testing::restart_own_memory_peak();
  const std::size_t before = testing::own_memory_now();
  auto read = codec.read_response(mail_deadline_after(std::chrono::seconds(5)));
  const std::size_t peak = testing::own_memory_peak();
  ASSERT_FALSE(read);
  // The connection ended inside the literal, so the read fails as closed and doesn't return the
  // three bytes as a short literal.
  EXPECT_EQ(read.error().kind, ImapFailureKind::closed);
  ASSERT_GT(peak, 0u);
  // 8 MiB leaves room for ordinary buffers. A buffer reserved up front for the announced length is
  // what this check is meant to catch.
  EXPECT_LT(peak - std::min(peak, before), std::size_t{8} << 20);
}

}  // namespace
}  // namespace vantrel
