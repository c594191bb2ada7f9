// Which program a local MCP server runs, on which search path, and its
// standard error as log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pipelines/mcp/local_start.hpp"
#include "pipelines/mcp/manager.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::mcp_client {
namespace {

namespace fs = std::filesystem;

// Makes a small script and any folders above it. The mode is set afterwards because the umask
// limits what a newly created file gets.
void touch(const fs::path& file, unsigned mode = 0755) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), mode);
}

TEST(McpLocalStart, TheAugmentedSearchPath) {
  testing::TempDir home;
  const std::string h = home.path().string();
  const fs::path versions = home.path() / ".nvm" / "versions" / "node";
  fs::create_directories(versions / "v18.20.4");
  fs::create_directories(versions / "v20.11.1");
  // The fixed folders that follow the user's own path and the nvm folder, in this order.
  const std::string tail = fmt::format("/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:{0}/.local/bin:{0}/.cargo/bin:"
                                       "{0}/.bun/bin:{0}/.volta/bin",
                                       h);
  // Of the two node versions only v20.11.1 is used. /usr/bin and /bin are already in the path, so
  // they aren't added again at the end.
  EXPECT_EQ(augmented_search_path("/usr/bin:/bin", h),
            fmt::format("/usr/bin:/bin:{}/v20.11.1/bin:{}", versions.string(), tail));
  // The digit 9 sorts after the digit 2.
  fs::create_directories(versions / "v9.11.2");
  // /usr/bin/ counts as /usr/bin, so it isn't added a second time, yet it keeps its slash.
  EXPECT_EQ(augmented_search_path("/usr/bin/:/bin", h),
            fmt::format("/usr/bin/:/bin:{}/v9.11.2/bin:{}", versions.string(), tail));
  EXPECT_EQ(augmented_search_path(std::nullopt, "/home/u"),
            "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:/home/u/.bun/bin:"
            "/home/u/.volta/bin:/usr/bin:/bin");
  // Without a home folder the per-user folders are taken relative to the current one.
  EXPECT_EQ(augmented_search_path(std::nullopt, std::nullopt),
            "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:./.local/bin:./.cargo/bin:./.bun/bin:./.volta/bin:"
            "/usr/bin:/bin");
  // Empty entries stay as they were. /bin is present, so only /usr/bin is added.
  EXPECT_EQ(augmented_search_path("::/bin", "/home/u"),
            "::/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:"
            "/home/u/.bun/bin:/home/u/.volta/bin:/usr/bin");
  // A colon separates entries, so a folder containing one can't be listed, and the whole result is
  // empty.
  EXPECT_EQ(augmented_search_path("/usr/bin", "/home/a:b"), "");
}

TEST(McpLocalStart, FindingTheProgram) {
  testing::TempDir dir;
  const fs::path d = dir.path();
  touch(d / "run.sh");
  touch(d / "tools" / "server");
  touch(d / "bin1" / "npx");
  // Not executable, unlike the other files made here.
  touch(d / "plain" / "notes", 0644);
  fs::create_directories(d / "bin1" / "srv");
  touch(d / "Apps" / "WindowsApps" / "python");
  touch(d / "bin2" / "python");
  touch(d / "only" / "windowsAPPS" / "node");
  // Order matters: the python under WindowsApps is met before the one in bin2.
  const std::string search = fmt::format("{0}/bin1:{0}/Apps/WindowsApps:{0}/bin2:{0}/only/windowsAPPS", d.string());

  struct Case {
    std::string command;
    std::optional<fs::path> want;  // none: the can't-find sentence
    // True when the file found is a store shortcut, which happens only if nothing better turns up.
    bool shortcut = false;
  };
  // A slash in the command means a path taken from the folder d; a bare name goes through the
  // search path. Paths compare part by part, so ./run.sh has to come back without its dot.
  const std::vector<Case> cases = {
      {"./run.sh", d / "run.sh"},
      {"tools/server", d / "tools" / "server"},
      {"run.sh", std::nullopt},  // a name is looked up, never taken from here
      {"  npx ", d / "bin1" / "npx"},
      {"srv", std::nullopt},  // a folder
      {"tools", std::nullopt},
      {(d / "plain" / "notes").string(), d / "plain" / "notes"},  // found; starting it is refused later
      {"python", d / "bin2" / "python"},  // past the store shortcut
      {"node", d / "only" / "windowsAPPS" / "node", true},  // only a shortcut
  };
  for (const auto& c : cases) {
    auto found = find_server_program(c.command, search, d);
    if (!c.want) {
      ASSERT_FALSE(found) << c.command;
      EXPECT_EQ(found.error(), fmt::format("Vantrel can't find “{}”. Install it, or give its full path.", c.command));
      continue;
    }
    // gtest evaluates the streamed message only on failure, so error() isn't called on a good
    // result.
    ASSERT_TRUE(found) << c.command << ": " << found.error();
    EXPECT_EQ(found->file, *c.want) << c.command;
    EXPECT_EQ(found->store_shortcut, c.shortcut) << c.command;
  }
  EXPECT_FALSE(find_server_program("npx", "", d));  // a colon in HOME leaves no search path

  testing::ScopedEnv home("HOME", d.c_str());
  // With an empty search path and / as the base folder, only replacing ~ with HOME can find this
  // file.
  auto expanded = find_server_program("~/tools/server", "", "/");
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->file, d / "tools" / "server");
}

TEST(McpLocalStart, StoreShortcutsAndNodeFolders) {
  // Only the folder directly holding the file counts, in any case; one level further down is no
  // shortcut.
  EXPECT_TRUE(is_store_shortcut("/c/Users/u/AppData/Local/Microsoft/WINDOWSAPPS/python.exe"));
  EXPECT_FALSE(is_store_shortcut("/c/WindowsApps/sub/python.exe"));
  EXPECT_FALSE(is_store_shortcut("/"));
  std::vector<fs::path> paths = {"/a/v9/bin", "/a/v20/bin", "/a/v18/bin", "/a/v20/bin"};
  sort_paths(paths);
  // Sorted as text, so v9 comes last, and duplicates are kept.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/a/v18/bin", "/a/v20/bin", "/a/v20/bin", "/a/v9/bin"}));
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(node_bin_dirs("/no/such/folder").empty());
}

TEST(McpLocalStart, StandardErrorIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  McpLogBook book;
  // The reader has to run alongside the writes: the text is over 200 KB, more than a pipe normally
  // holds, so writing it first would block for good.
  std::thread reader([&] { read_stderr_lines(book, "s1", fds[0]); });
  std::string text = "warming up\r\n\n";
  text += "bad \xff\xfe bytes\n";
  text += std::string(9000, 'y') + "z\n";
  for (int i = 0; i < 20'000; ++i) text += fmt::format("line {}\n", i);
  // The final piece has no newline and must still become a line when the input ends.
  text += "last without an end";
  std::string_view rest = text;
  while (!rest.empty()) {
    // Pieces of up to 4096 bytes split lines at arbitrary places, and write may take fewer than
    // offered, so rest moves on by what was really written.
    const ssize_t wrote = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 4096));
    ASSERT_GT(wrote, 0);
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fds[1]);
  // The reader returns at end of input, which comes only once the write end is closed; joining
  // before that would hang.
  reader.join();
  ::close(fds[0]);
  const auto lines = book.lines("s1");
  // The book keeps just the newest kLogLines lines, so the early ones are gone. The second book
  // below checks those.
  ASSERT_EQ(lines.size(), kLogLines);
  EXPECT_EQ(lines.back(), "last without an end");
  EXPECT_EQ(lines[lines.size() - 2], "line 19999");

  McpLogBook small;
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  const std::string head = "warming up\r\n\nbad \xff bytes\n" + std::string(9000, 'y') + "z\nafter\n";
  // About 9 KB fits in the pipe, so one write finishes with no reader running.
  ASSERT_EQ(::write(again[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ::close(again[1]);
  read_stderr_lines(small, "s2", again[0]);
  ::close(again[0]);
  // The \r goes, the empty line stays, and the bad byte becomes U+FFFD. The long line is cut to
  // kLogLineChars, and its remainder, z included, is dropped instead of starting a new line.
  EXPECT_EQ(small.lines("s2"), (std::vector<std::string>{"warming up", "", "bad \uFFFD bytes",
                                                          std::string(kLogLineChars, 'y'), "after"}));
}

}  // namespace
}  // namespace vantrel::mcp_client
