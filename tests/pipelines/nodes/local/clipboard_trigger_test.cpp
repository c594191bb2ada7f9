// The clipboard trigger between two checks over a clipboard that hears each
// change: another program's copies and our own writes in every order.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "pipelines/kinds/host.hpp"
#include "pipelines/nodes/local/clipboard_steps.hpp"
#include "pipelines/store/store.hpp"
#include "support/clipboard_services.hpp"
#include "support/fake_app.hpp"
#include "support/fake_clock.hpp"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Before a check: a copy by another program ("copy:"), a concealed one
// ("concealed"), or a write of ours ("write:").
using Changes = std::vector<std::string>;

struct Case {
  const char* what;
  std::vector<std::pair<Changes, std::vector<std::string>>> checks;  // changes, then the texts the check reports
};

TEST(ClipboardTrigger, ReportsTheNewestOutsideCopyOnceEvenWhenOurWriteFollowedIt) {
  const std::vector<Case> cases = {
      {"a copy, then our write", {{{"copy:notes", "write:Seen: notes"}, {"notes"}}, {{}, {}}}},
      {"two copies, then our write", {{{"copy:first", "copy:second", "write:Seen"}, {"second"}}}},
      {"a copy, then two writes", {{{"copy:notes", "write:one", "write:two"}, {"notes"}}, {{"write:three"}, {}}}},
      {"our write, then a copy", {{{"write:Seen", "copy:notes"}, {"notes"}}}},
      {"our write alone", {{{"write:Seen"}, {}}}},
      {"a concealed copy, then our write", {{{"concealed", "write:Seen"}, {}}}},
      {"a copy already reported, then our write", {{{"copy:notes"}, {"notes"}}, {{"write:Seen: notes"}, {}}}},
      {"a copy, our write, the same text copied again",
       {{{"copy:notes", "write:Seen"}, {"notes"}}, {{"copy:notes", "write:Seen"}, {"notes"}}}},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock;
    auto clipboard = std::make_shared<testing::FakeClipboard>();
    auto host = std::make_shared<PipelineHost>(PipelinesStore::unavailable("no database in this test"), clock);
    host->slots().desktop.set(testing::clipboard_services(clipboard));
    clipboard->copy_elsewhere("there before");
    auto trigger = nodes::clipboard_trigger({{"every", 2}}, TriggerContext{"p/n", std::nullopt, host});
    for (const auto& [changes, reported] : c.checks) {
      for (const std::string& change : changes) {
        if (change.starts_with("copy:")) clipboard->copy_elsewhere(change.substr(5));
        if (change == "concealed") clipboard->copy_elsewhere(std::nullopt);
        if (change.starts_with("write:")) {
          ASSERT_TRUE(host->clipboard_write(change.substr(6))) << c.what;
        }
      }
      auto items = trigger->check(1793100600000);
      ASSERT_TRUE(items) << c.what;
      std::vector<std::string> texts;
      for (const Json& item : *items) texts.push_back(item["text"].get<std::string>());
      EXPECT_EQ(texts, reported) << c.what;
    }
  }
}

TEST(ClipboardTrigger, AWriteOfOursWhileTheCheckReadsACopyLeavesThatCopysText) {
  testing::FakeClock clock;
  auto clipboard = std::make_shared<testing::FakeClipboard>();
  auto host = std::make_shared<PipelineHost>(PipelinesStore::unavailable("no database in this test"), clock);
  DesktopServices desktop = testing::clipboard_services(clipboard);
  bool write_while_read = true;
  desktop.clipboard_read = [&] {
    // Another pipeline's copy step lands between the check's count and its read.
    if (std::exchange(write_while_read, false)) {
      EXPECT_TRUE(host->clipboard_write("Seen: notes"));
    }
    return clipboard->read_text();
  };
  host->slots().desktop.set(std::move(desktop));
  auto trigger = nodes::clipboard_trigger({{"every", 2}}, TriggerContext{"p/n", std::nullopt, host});
  clipboard->copy_elsewhere("notes");
  auto items = trigger->check(1793100600000);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, std::vector<Json>{Json({{"text", "notes"}, {"length", 5}, {"changedAt", 1793100600000}})});
  items = trigger->check(1793100600000);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// The check runs on a poll thread while the clipboard may still be reading
// the copy it heard.
TEST(HeardChanges, TheNewestOutsideChangeWaitsForItsTextAndAnOlderReadIsMoot) {
  platform::HeardChanges changes;
  const std::int64_t first = changes.outside_change();
  const std::int64_t second = changes.outside_change();
  std::thread reader([&] {
    changes.outside_text(first, "an older copy");
    changes.outside_text(second, "the newest copy");
  });
  EXPECT_EQ(changes.newest_outside(60s), (platform::OutsideChange{second, "the newest copy"}));
  reader.join();
  const std::int64_t own = changes.own_write();
  EXPECT_EQ(changes.count(), own);
  EXPECT_EQ(changes.newest_outside(0ms), (platform::OutsideChange{second, "the newest copy"}));

  // A read that doesn't end in time leaves the copy without text.
  const std::int64_t unread = changes.outside_change();
  EXPECT_EQ(changes.newest_outside(0ms), (platform::OutsideChange{unread, std::nullopt}));
}

}  // namespace
}  // namespace vantrel
