#include "pipelines/mailbox/utf7.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(FolderNames, DecodeModifiedUtf7OrKeepTheListedName) {
  const struct {
    std::string_view raw;
    std::string_view shown;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"Entw&APw-rfe", "Entwürfe"},
      {"&U,BTFw-", "台北"},              // two code units in one run
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&2D3eAA-", "\U0001F600"},        // a surrogate pair in one run
      {"&AGEAYgBj-", "abc"},             // ASCII a server needn't have encoded
      {"Entwürfe", "Entwürfe"},          // sent in UTF-8 already
      {"Archiv/&AMQ-lter", "Archiv/Älter"},
      // Anything that doesn't decode leaves the whole name as listed.
      {"&2D0-&3gA-", "&2D0-&3gA-"},      // a pair split over two runs
      {"A&B", "A&B"},                    // no closing "-"
      {"&AOQ=-", "&AOQ=-"},              // padding
      {"&AOR-", "&AOR-"},                // unused bits set
      {"&AA-", "&AA-"},                  // one byte
      {"&A/Q-", "&A/Q-"},                // "/" is not in the alphabet
      {"&3gA-", "&3gA-"},                // a low surrogate alone
      {"&2D0-", "&2D0-"},                // a high surrogate alone
      {"Sent&-Items&APw", "Sent&-Items&APw"},  // decodable first run, broken second
  };
  for (const auto& c : cases) EXPECT_EQ(decode_folder_name(c.raw), c.shown) << c.raw;
}

ImapFetchItem flags_item(std::vector<std::string> words) {
  ImapFetchItem item{"FLAGS", {ImapValue::Type::list, {}, {}}};
  for (auto& w : words) item.value.items.push_back({ImapValue::Type::atom, std::move(w), {}});
  return item;
}

TEST(FolderNames, FlagWordsComeFromEveryFlagsItemInOrder) {
  const ImapFetchItem uid{"UID", {ImapValue::Type::number, "4", {}}};
  const std::vector<ImapFetchItem> one = {uid, flags_item({"\\Seen", "$Forwarded", "\\Answered"})};
  EXPECT_EQ(flag_words(one), (std::vector<std::string>{"\\Seen", "$Forwarded", "\\Answered"}));
  const std::vector<ImapFetchItem> empty = {flags_item({}), uid};
  EXPECT_TRUE(flag_words(empty).empty());
  EXPECT_TRUE(flag_words(std::vector<ImapFetchItem>{uid}).empty());
  const std::vector<ImapFetchItem> two = {flags_item({"\\SEEN"}), uid, flags_item({"$x", "\\SEEN"})};
  EXPECT_EQ(flag_words(two), (std::vector<std::string>{"\\SEEN", "$x", "\\SEEN"}));
}

TEST(FolderNames, UidRuns) {
  EXPECT_EQ(uid_run_text(42, 42), "42");
  EXPECT_EQ(uid_run_text(0, 0), "0");
  EXPECT_EQ(uid_run_text(1, 3), "1:3");
  EXPECT_EQ(uid_run_text(4294967294u, 4294967295u), "4294967294:4294967295");
}

}  // namespace
}  // namespace vantrel
