// The host's JSON form of mailbox requests: every kind read back as written,
// message bytes carried as binary, and what a malformed request says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipelines/mailbox/operations.hpp"

namespace vantrel {
namespace {

// Each request is written, read and written again, and the two JSON values are compared, so the
// requests themselves need no equality operator.
TEST(MailboxRequestJson, EveryKindReadsBackAsWritten) {
  // The length is given because the text holds a NUL: 9 characters of header, \xff, \0, x and the
  // line end make 14 bytes. Without it the string would stop at the NUL after ten. The byte \xff
  // is never valid UTF-8, so JSON text couldn't hold this message.
  const std::string bytes("Subject: \xff\0x\r\n", 14);
  // Send must stay last, as the check after the loop takes requests.back(). The sinceUid of
  // 4294967295 is the largest 32-bit value, and Search appears both with and without its optional
  // part.
  const std::vector<MailboxRequest> requests = {
      mailbox::Address{},
      mailbox::ListFolders{},
      mailbox::NewMail{"INBOX", 2, 4294967295u},
      mailbox::Fetch{"\\Sent", {7, 9}, true},
      mailbox::Search{"INBOX", "<a@b>"},
      mailbox::Search{"INBOX", std::nullopt},
      mailbox::SetFlags{"INBOX", {1}, {"\\Seen"}, false},
      mailbox::Move{"INBOX", {3}, "\\Archive"},
      mailbox::Append{"\\Drafts", {"\\Draft", "\\Seen"}, bytes},
      mailbox::Send{"a@b.test", {"c@d.test"}, bytes},
  };
  for (const auto& request : requests) {
    const Json json = mailbox_request_json(request);
    auto read = read_mailbox_request(json);
    ASSERT_TRUE(read) << json.dump();
    EXPECT_EQ(mailbox_request_json(*read), json);
  }
  const Json send = mailbox_request_json(requests.back());
  ASSERT_TRUE(send["message"].is_binary());
  EXPECT_EQ(send["message"].get_binary().size(), bytes.size());
}

TEST(MailboxRequestJson, MalformedRequestsSayWhatIsWrong) {
  // The sinceUid of 4294967296 is one past the 32-bit range, and one negative entry spoils the
  // whole uid list.
  const struct {
    Json json;
    std::string error;
  } cases[] = {
      {Json::object(), "That mailbox request can't be read (kind must be text)."},
      {{{"kind", "fetch"}, {"folder", "INBOX"}, {"uids", {1, -2}}, {"full", true}},
       "That mailbox request can't be read (uids must be a list of numbers)."},
      {{{"kind", "newMail"}, {"folder", "INBOX"}, {"limit", 1}, {"sinceUid", 4294967296u}},
       "That mailbox request can't be read (sinceUid must be a number)."},
      {{{"kind", "delete"}, {"folder", "INBOX"}, {"uids", Json::array()}},
       "That mailbox request can't be read (no kind “delete”)."},
  };
  for (const auto& c : cases) {
    auto read = read_mailbox_request(c.json);
    ASSERT_FALSE(read) << c.json.dump();
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace vantrel
