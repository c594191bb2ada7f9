/*
 * Checks the helpers that file steps use to match names, judge paths, describe files, pick free
 * names and read with a size limit. The first tests work on plain strings and need no disk. Those
 * built on FileHelpersOnDisk create real files, links and pipes in a temporary folder, because the
 * read must be judged by where a path really leads and must notice a change between the check and
 * the open.
 */
#include "pipelines/kinds/file_helpers.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;

TEST(WildcardMatch, StarsQuestionMarksAndCase) {
  struct WildCase {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // A pattern has to cover the whole name, so "*.txt" refuses "notes.txt.bak". "?" takes one code
  // point, not one byte: "é" fits one, and the emoji is too short for two. Case is folded beyond
  // ASCII (É and é), but one letter never becomes two, so ß doesn't equal SS. "*ab" on "aab" needs
  // a second try: the star first takes nothing, "ab" fails against "aa", then the star takes one
  // "a" and the rest fits.
  const std::vector<WildCase> cases = {
      {"*.PDF", "Report.pdf", true},
      {"re?ort*", "Report 2.txt", true},
      {"*.pdf", "pdf", false},
      {"", "", true},
      {"**", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "é", true},
      {"??", "😀", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a", "aaa", true},
      {"*ab", "aab", true},
      {"ÉTÉ*", "été 2024.jpg", true},
      {"straße.txt", "STRASSE.TXT", false},
      {"*.txt", "notes.txt.bak", false},
      {"*", "anything at all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

TEST(MatchesNamePatterns, AnyPieceOfTheListMatches) {
  EXPECT_TRUE(matches_name_patterns("*.jpg; *.png", "a.PNG"));
  EXPECT_TRUE(matches_name_patterns("*.jpg,*.png", "b.jpg"));
  EXPECT_FALSE(matches_name_patterns("*.jpg", "a.png"));
  EXPECT_TRUE(matches_name_patterns("", "a.png"));
  // Blanks and separators alone, the no-break space included, count as no pattern, and no pattern
  // lets each name through. Once one real pattern is present, as in the next check, the empty
  // pieces no longer match anything.
  EXPECT_TRUE(matches_name_patterns(" ; ,\u00a0, ;", "a.png"));
  EXPECT_FALSE(matches_name_patterns(" ; *.doc ,", "a.png"));
  EXPECT_TRUE(matches_name_patterns("\u2003invoice*\u2003", "Invoice 7.pdf"));
}

TEST(CheckAllowedPath, KeepsOutOfHiddenFoldersAndTheProgramsOwnData) {
  const std::string hidden = "Pipelines don't read or write in hidden folders (";
  const std::string own = "Pipelines don't read or write Vantrel's own data.";
  // Names are compared as whole path parts and without regard to case: "App.Vantrel" is refused,
  // "app.vantrel.txt" is not. "." and ".." are not hidden folders. A path that breaks both rules,
  // like the one under .local, gets the hidden-folder message.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/home/u/Documents/a.txt", std::nullopt},
      {"/home/u/../u/./a.txt", std::nullopt},
      {"/home/u/.ssh/id_ed25519", hidden + "/home/u/.ssh/id_ed25519)."},
      {"/home/u/.env", hidden + "/home/u/.env)."},
      {"/home/u/.local/share/app.vantrel/x", hidden + "/home/u/.local/share/app.vantrel/x)."},
      {"/data/App.Vantrel/pipelines.sqlite3", own},
      {"/data/com.tessik.app/x", own},
      {"/data/app.vantrel.txt", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(check_allowed_path(path), want) << path;
}

TEST(FileFields, DescribesAPathWithoutTouchingTheDisk) {
  struct FieldsCase {
    const char* path;
    const char* name;
    const char* stem;
    const char* ext;
    const char* folder;
  };
  // The path is kept exactly as given, while the folder comes out tidied: "/tmp//in/./x.TXT" has
  // the folder "/tmp/in". The extension is lower-cased and the name is not. A leading dot belongs
  // to the stem, so ".profile" has no extension, and a trailing slash is dropped before the last
  // part is taken. A path ending in ".." has no name at all.
  const std::vector<FieldsCase> cases = {
      {"/tmp/in/Photo.JPG", "Photo.JPG", "Photo", "jpg", "/tmp/in"},
      {"/tmp/in/README", "README", "README", "", "/tmp/in"},
      {"/tmp/in/archive.tar.gz", "archive.tar.gz", "archive.tar", "gz", "/tmp/in"},
      {"/home/u/.profile", ".profile", ".profile", "", "/home/u"},
      {"/home/u/notes.", "notes.", "notes", "", "/home/u"},
      {"/tmp/in/", "in", "in", "", "/tmp"},
      {"/tmp//in/./x.TXT", "x.TXT", "x", "txt", "/tmp/in"},
      {"/x.ÉTÉ", "x.ÉTÉ", "x", "été", "/"},
      {"README", "README", "README", "", ""},
      {"./a.b", "a.b", "a", "b", "."},
      {"/tmp/..", "", "", "", "/tmp"},
      {"/", "", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    const FileRecord r = file_fields(c.path, 2048, "downloaded", 1'793'100'600'000);
    EXPECT_EQ(r, (FileRecord{c.path, c.name, c.stem, c.ext, c.folder, 2048, "downloaded", 1'793'100'600'000}))
        << c.path;
  }
  // The byte 0xff is not valid UTF-8 and can't stand in a JSON string, so path, name and stem show
  // U+FFFD instead. The record then also carries a pathBytes member.
  EXPECT_EQ(file_record_json(file_fields(std::string("/tmp/a\xff.txt"), 3, "read", 7)),
            Json::parse(R"({"path":"/tmp/a\ufffd.txt","name":"a\ufffd.txt","stem":"a\ufffd","ext":"txt",
                "folder":"/tmp","size":3,"change":"read","detectedAt":7,"pathBytes":"L3RtcC9h/y50eHQ="})"));
}

class FileHelpersOnDisk : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the test goes on. Missing parent folders are made first, since opening a stream doesn't
  // create them.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Must stay above dir_: members are initialised in the order they are declared, and dir_ takes
  // its value from temp_.
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(FileHelpersOnDisk, UniqueFilePathCountsUpFromTwo) {
  EXPECT_EQ(unique_file_path(dir_, "report.pdf"), dir_ / "report.pdf");
  write(dir_ / "report.pdf", "1");
  write(dir_ / "report 2.pdf", "2");
  EXPECT_EQ(unique_file_path(dir_, "report.pdf"), dir_ / "report 3.pdf");
  write(dir_ / "notes", "n");
  EXPECT_EQ(unique_file_path(dir_, "notes"), dir_ / "notes 2");
  fs::create_directory(dir_ / ".profile");
  // A folder takes a name just as a file does. The number goes after the whole of ".profile",
  // because its leading dot starts no extension.
  EXPECT_EQ(unique_file_path(dir_, ".profile"), dir_ / ".profile 2");
  // ".." always exists, so it is counted up like a taken name and the result stays inside dir_.
  EXPECT_EQ(unique_file_path(dir_, ".."), dir_ / ".. 2");
  // A dangling link counts as nothing there: the later exclusive create refuses it.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.txt");
  EXPECT_EQ(unique_file_path(dir_, "dangling.txt"), dir_ / "dangling.txt");
}

// The path rule handed to read_checked_file: text means refused, nullopt means go on. It looks at
// each part of the resolved path, the temporary folder's own included, so these tests need a
// temporary folder with no hidden part above it.
std::optional<std::string> refuse_hidden(const fs::path& resolved) {
  for (const auto& part : resolved) {
    const std::string text = part.string();
    if (text.size() > 1 && text[0] == '.' && text != "..") return "Pipelines don't read or write in hidden folders.";
  }
  return std::nullopt;
}

TEST_F(FileHelpersOnDisk, ReadsTheCheckedFile) {
  write(dir_ / "in" / "note.txt", "hello");
  auto read = read_checked_file(dir_ / "in" / ".." / "in" / "note.txt", 1024, refuse_hidden);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, "hello");
  EXPECT_EQ(read->size, 5u);
  // Compared with the canonical path, since the ".." is resolved and the temporary folder may
  // itself lie behind a link.
  EXPECT_EQ(read->path, fs::canonical(dir_ / "in" / "note.txt"));
}

TEST_F(FileHelpersOnDisk, ALinkIsJudgedByWhereItLeads) {
  write(dir_ / ".ssh" / "id_ed25519", "secret");
  fs::create_symlink(dir_ / ".ssh" / "id_ed25519", dir_ / "innocent.txt");
  // The link's own name has no dot, so the refusal can only come if the rule is given the resolved
  // target.
  auto read = read_checked_file(dir_ / "innocent.txt", 1024, refuse_hidden);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FileReadFailure::Kind::refused);
  EXPECT_EQ(read.error().detail, "Pipelines don't read or write in hidden folders.");
}

TEST_F(FileHelpersOnDisk, AFolderSwappedForALinkAfterTheCheckIsNotRead) {
  write(dir_ / "box" / "note.txt", "mine");
  write(dir_ / ".secret" / "note.txt", "secret");
  // The swap happens between the check and the open.
  auto swap_after_check = [&](const fs::path& resolved) -> std::optional<std::string> {
    // The rename has to come first, as the link can't be made while "box" still exists. The rule
    // then passes, because the path it was given was resolved before the swap and names no hidden
    // folder.
    fs::rename(dir_ / "box", dir_ / "box-old");
    fs::create_directory_symlink(dir_ / ".secret", dir_ / "box");
    return refuse_hidden(resolved);
  };
  auto read = read_checked_file(dir_ / "box" / "note.txt", 1024, swap_after_check);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, FileReadFailure::Kind::unreadable);
  EXPECT_EQ(read.error().detail, kFileChangedWhileOpening);
}

TEST_F(FileHelpersOnDisk, MissingFoldersLargeFilesAndFifos) {
  using Kind = FileReadFailure::Kind;
  EXPECT_EQ(read_checked_file(dir_ / "gone.txt", 10, nullptr).error().kind, Kind::missing);
  EXPECT_EQ(read_checked_file(dir_ / "gone" / "x.txt", 10, nullptr).error().kind, Kind::missing);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(read_checked_file(dir_ / "folder", 10, nullptr).error().kind, Kind::not_a_file);
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally waits for a writer. There is none here, so a plain
  // blocking open would hang the test instead of failing it.
  EXPECT_EQ(read_checked_file(dir_ / "pipe", 10, nullptr).error().kind, Kind::not_a_file);
  write(dir_ / "big.txt", std::string(11, 'x'));
  auto big = read_checked_file(dir_ / "big.txt", 10, nullptr);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Kind::too_large);
  EXPECT_EQ(big.error().size, 11u);
  // The limit is inclusive: 11 bytes fail against 10, with the real size reported, and pass
  // against 11.
  EXPECT_TRUE(read_checked_file(dir_ / "big.txt", 11, nullptr).has_value());
}

}  // namespace
}  // namespace vantrel::nodes
