// The OneDrive kinds on a host whose answers are Graph's own JSON: paths and
// names, the item record, the folder trigger over the delta query, and the
// upload and download steps with what they leave on the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/seen_memory.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/onedrive/onedrive.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/step_output.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;
// Feeds scripted answers to the OneDrive trigger, upload and download code, then checks the
// requests, records, stored memory and files that result. A test queues answers in host_->replies
// in the order the code will ask for them, and host_->sent lists the requests in that same order,
// so indexes into it depend on the sequence of calls. OneDriveKinds points HOME at a temporary
// directory, so "~/" paths stay inside it; OneDriveFiles adds an approving host and a file to
// upload.
constexpr std::uint64_t kNow = 1'790'000'000'000;
// A test adds the token at the end, both for links it plants and for links it expects.
constexpr char kDelta[] = "https://graph.microsoft.com/v1.0/me/drive/root/delta?token=";
// Made of the service, the node path and the account, so it has to match trigger_context().
constexpr char kMemoryKey[] = "onedrive/p/step/m";

HttpAnswer ok(Json body) {
  HttpResponse response;
  response.json = std::move(body);
  return response;
}

HttpAnswer bytes_answer(std::string bytes) {
  HttpResponse response;
  response.text = std::move(bytes);
  return response;
}

// Wraps the error in std::unexpected, so the caller sees a failed answer. The body stays null
// unless a test needs the code to read Graph's own error, as the resync test does.
HttpAnswer failure(std::uint16_t status, std::string message = "Graph said no", Json body = Json()) {
  HttpError error;
  error.status = status;
  error.message = std::move(message);
  error.body = std::move(body);
  return std::unexpected(std::move(error));
}

// Gives the value of the first query pair only, or an empty string when there is none.
std::string param_of(const HttpRequest& request) { return request.query.empty() ? "" : request.query[0].second; }

using testing::output_of;

// Carries a delta link and no next link, which makes it the last page of an answer.
Json delta_page(std::vector<Json> items, const std::string& token) {
  return Json{{"value", std::move(items)}, {"@odata.deltaLink", kDelta + token}};
}

// Creation and change times are separate because the trigger tells new files from changed ones by
// comparing them with its last check. The default parent is the id that folder_lookup() answers
// with.
Json item(const std::string& id, const std::string& name, std::uint64_t created, std::uint64_t modified,
          const std::string& parent = "FOLDER") {
  return Json{{"id", id},
              {"name", name},
              {"size", 10},
              {"file", {{"mimeType", "application/pdf"}}},
              {"parentReference", {{"id", parent}}},
              {"createdDateTime", iso_time_from_ms(static_cast<std::int64_t>(created))},
              {"lastModifiedDateTime", iso_time_from_ms(static_cast<std::int64_t>(modified))}};
}

class OneDriveKinds : public ::testing::Test {
 protected:
  // home_ is declared before home_env_, so the directory already exists when its path goes into
  // HOME.
  OneDriveKinds() : home_env_("HOME", home_.path().c_str()) {
    context_.account = "m";
    context_.host = host_;
    context_.attempt_ms = kNow;
  }
  TriggerContext trigger_context() { return TriggerContext{"p/step", std::string("m"), host_}; }
  // Answers the search for the folder, the first thing a new trigger asks for, so it must be
  // queued before any delta page.
  void folder_lookup() { host_->replies.push_back(ok(Json{{"id", "FOLDER"}, {"folder", Json::object()}})); }

  testing::TempDir home_;
  testing::ScopedEnv home_env_;
  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  RunContext context_;
};

TEST_F(OneDriveKinds, PathsAndNames) {
  // Each part is trimmed and empty parts are dropped, so doubled, leading and trailing slashes
  // vanish.
  EXPECT_EQ(normalize_drive_path(" /Documents// Invoices /"), "Documents/Invoices");
  EXPECT_EQ(normalize_drive_path(" / / "), "");
  // The slash between parts stays; the space and the # inside a part are encoded, since a bare #
  // would end the path of an address.
  EXPECT_EQ(encode_drive_path("Documents/Q1 #2").value(), "Documents/Q1%20%232");
  // Dot parts are refused, not resolved, and " .. " with spaces around it counts as one too.
  for (const char* unsafe : {"Reports/../../x", "./a", "a/ .. /b"}) {
    SCOPED_TRACE(unsafe);
    ASSERT_FALSE(encode_drive_path(unsafe));
    EXPECT_EQ(encode_drive_path(unsafe).error().message, kUnsafePathSegment);
  }
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // Characters a name can't hold become "_", trailing dots and spaces go, and of a path only the
  // last part is kept. If nothing is left, as with "...", there is no name at all.
  const std::vector<Case> cases = {
      {"a|b?.txt", "a_b_.txt"}, {"report. . .", "report"}, {"...", std::nullopt}, {"   ", std::nullopt},
      {"C:\\data\\data.csv", "data.csv"}, {"Q3: budget?.xlsx", "Q3_ budget_.xlsx"}, {"con|fig", "con_fig"},
      {"caf\u00e9\x01.txt", "caf\u00e9_.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto name = onedrive_safe_name(c.text);
    // Turns the result into an optional, so one comparison covers both a name and a refusal.
    EXPECT_EQ(name ? std::optional(*name) : std::nullopt, c.name);
    if (!name) {
      EXPECT_EQ(name.error(), "The file needs a name.");
    }
  }
}

TEST_F(OneDriveKinds, ItemRecords) {
  const Json full{{"id", "I1"},
                  {"name", "Report.PDF"},
                  {"size", 48211},
                  {"file", {{"mimeType", "application/pdf"}}},
                  {"webUrl", "https://onedrive.live.com/x"},
                  {"createdDateTime", "c"},
                  {"lastModifiedDateTime", "m"},
                  {"lastModifiedBy", {{"user", {{"displayName", "Ada"}}}}}};
  // The folder's closing slash is dropped before the path is joined, and the extension is in lower
  // case while the name keeps its "PDF".
  EXPECT_EQ(onedrive_item_record(full, "Documents/", "new"),
            (Json{{"change", "new"}, {"created", "c"}, {"ext", "pdf"}, {"folder", "Documents"}, {"id", "I1"},
                  {"link", "https://onedrive.live.com/x"}, {"mimeType", "application/pdf"}, {"modified", "m"},
                  {"modifiedBy", "Ada"}, {"name", "Report.PDF"}, {"path", "Documents/Report.PDF"},
                  {"service", "onedrive"}, {"size", 48211}}));
  const Json bare = onedrive_item_record(Json{{"id", "I2"}}, "Docs", "uploaded");
  EXPECT_EQ(bare["path"], "Docs/");
  // A field that Graph left out is present in the record as null.
  EXPECT_TRUE(bare["size"].is_null());
  EXPECT_TRUE(bare["mimeType"].is_null());
  EXPECT_TRUE(bare["modifiedBy"].is_null());
  // The extension is what follows the last dot, and it is empty when that dot opens or ends the
  // name: "archive.tar.gz" gives "gz", ".bashrc" gives nothing.
  for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{
           {".bashrc", ""}, {"archive.tar.gz", "gz"}, {"notes.", ""}, {"a/..", ""}}) {
    EXPECT_EQ(onedrive_item_record(Json{{"name", name}}, "", "new")["ext"], ext) << name;
  }
}

TEST_F(OneDriveKinds, LookupAddresses) {
  host_->replies.push_back(ok(Json{{"id", "root"}, {"folder", Json::object()}}));
  // " / " comes down to an empty path, which needs the plain root address without the "root:/"
  // form.
  ASSERT_TRUE(onedrive_item_by_path(*host_, "m", " / "));
  EXPECT_EQ(host_->sent[0].request.url, "https://graph.microsoft.com/v1.0/me/drive/root");
  host_->replies.push_back(failure(404));
  auto missing = onedrive_item_by_path(*host_, "m", "Documents/Invoices/");
  ASSERT_FALSE(missing);
  // The message shows the cleaned path, without the closing slash that was passed in.
  EXPECT_EQ(missing.error().message, "There's no \u201cDocuments/Invoices\u201d in this OneDrive.");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(host_->sent[1].request.url, "https://graph.microsoft.com/v1.0/me/drive/root:/Documents/Invoices");
  EXPECT_FALSE(onedrive_item_by_path(*host_, "m", "a/../b"));
  // Still two: the path with ".." was refused before anything was sent.
  EXPECT_EQ(host_->sent.size(), 2u);
}

TEST_F(OneDriveKinds, TriggerFirstCheckOnlyRemembers) {
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  // The file in this answer must not be reported; a first check wants only the link.
  host_->replies.push_back(ok(delta_page({item("I1", "a.pdf", kNow, kNow)}, "t1")));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(host_->sent[1].request.url, std::string(kDelta) + "latest");
  // The raw text is compared, so the order of the keys, the number format and the empty seen list
  // all matter.
  EXPECT_EQ(host_->memory[kMemoryKey],
            R"({"at":)" + std::to_string(kNow) + R"(,"link":")" + kDelta + R"(t1","seen":[]})");
}

TEST_F(OneDriveKinds, TriggerTellsNewFromChanged) {
  // The previous check was five minutes ago. The file times below are set against that moment, not
  // against kNow.
  const std::uint64_t previous = kNow - 300'000;
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{std::string(kDelta) + "t1", static_cast<std::int64_t>(previous), {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}, {"changed", true}}, trigger_context());
  folder_lookup();
  // OLD was created 15 minutes before the previous check and modified since, so it is "changed".
  // RECENT, created 5 minutes before it, still counts as new, so the line between the two lies
  // some minutes back. STALE last changed 30 minutes before that check and is dropped. SUB sits in
  // another folder, DIR is a folder and DEL a deletion.
  host_->replies.push_back(ok(delta_page(
      {
          item("OLD", "old.pdf", previous - 15 * 60'000, kNow),
          item("RECENT", "recent.pdf", previous - 5 * 60'000, kNow),
          item("STALE", "stale.pdf", previous - 60 * 60'000, previous - 30 * 60'000),
          item("SUB", "sub.pdf", kNow, kNow, "OTHER"),
          Json{{"id", "DIR"}, {"name", "dir"}, {"folder", Json::object()}, {"parentReference", {{"id", "FOLDER"}}}},
          Json{{"id", "DEL"}, {"deleted", Json::object()}, {"file", Json::object()},
               {"parentReference", {{"id", "FOLDER"}}}},
      },
      "t2")));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["id"], "OLD");
  EXPECT_EQ((*found)[0]["change"], "changed");
  EXPECT_EQ((*found)[1]["id"], "RECENT");
  EXPECT_EQ((*found)[1]["change"], "new");
  EXPECT_EQ(read_seen_memory(host_->memory[kMemoryKey])->link, std::string(kDelta) + "t2");

  // The same versions again: already reported; the folder id is cached.
  host_->sent.clear();
  // Same id and same change time as before, so the item is recognized although it arrives under a
  // new token.
  host_->replies.push_back(ok(delta_page({item("OLD", "old.pdf", previous - 15 * 60'000, kNow)}, "t3")));
  found = trigger->check(kNow + 60'000);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(host_->sent.size(), 1u);
}

TEST_F(OneDriveKinds, FortyFilesGoTwentyFiveNowAndTheRestNext) {
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{std::string(kDelta) + "t1", static_cast<std::int64_t>(kNow), {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  std::vector<Json> items;
  for (int i = 0; i < 40; ++i) items.push_back(item("I" + std::to_string(i), "f.pdf", kNow, kNow));
  host_->replies.push_back(ok(delta_page(items, "t2")));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 25u);
  EXPECT_EQ((*found)[0]["id"], "I0");
  // All 40 are stored as seen in the first check, although 15 of them haven't been handed out.
  EXPECT_EQ(read_seen_memory(host_->memory[kMemoryKey])->seen.size(), 40u);
  // Graph has nothing new here, so the 15 files of the second check can only come from what the
  // trigger kept.
  host_->replies.push_back(ok(delta_page({}, "t3")));
  found = trigger->check(kNow + 60'000);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 15u);
  // The second batch starts at I25, so its index 14 is I39, the last one.
  EXPECT_EQ((*found)[14]["id"], "I39");
}

TEST_F(OneDriveKinds, TheDeltaAsksForNoPagePastAMinute) {
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{std::string(kDelta) + "t1", static_cast<std::int64_t>(kNow), {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  for (int page = 1; page <= 4; ++page) {
    Json body{{"value", {item("I" + std::to_string(page), "f.pdf", kNow, kNow)}}};
    // Each page points to a further one, so only the time limit can stop the walk.
    body["@odata.nextLink"] = "https://graph.microsoft.com/v1.0/me/drive/root/delta?skiptoken=s" + std::to_string(page);
    host_->replies.push_back(ok(body));
  }
  // Takes over the answering: each request costs 20 seconds on the fake clock and then gets the
  // next queued reply, which the handler has to remove itself.
  host_->send_through([this](std::string_view, const HttpRequest&) -> HttpAnswer {
    host_->fake_clock().advance(std::chrono::seconds(20));
    HttpAnswer next = std::move(host_->replies.front());
    host_->replies.pop_front();
    return next;
  });
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  // The folder at 0 s, delta pages at 20 and 40 s; the next would start at 60 s.
  EXPECT_EQ(host_->sent.size(), 3u);
  ASSERT_EQ(found->size(), 2u);
  // The second page's next link is stored in place of a delta link, so the next check goes on at
  // page three and loses nothing.
  EXPECT_EQ(read_seen_memory(host_->memory[kMemoryKey])->link,
            "https://graph.microsoft.com/v1.0/me/drive/root/delta?skiptoken=s2");
}

TEST_F(OneDriveKinds, ResyncListsTheFolderAndTakesAFreshLink) {
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{std::string(kDelta) + "old", static_cast<std::int64_t>(kNow - 60'000), {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  // The 410 with resyncRequired means the stored token is no longer any use. The two replies after
  // it serve the new start: first a fresh link, then the folder's own listing.
  host_->replies.push_back(failure(410, "Gone", Json{{"error", {{"code", "resyncRequired"}}}}));
  // Its item isn't reported, as only the link is used. Because it is asked for before the listing,
  // a file added between the two still falls after the link.
  host_->replies.push_back(ok(delta_page({item("IGNORED", "x.pdf", kNow, kNow)}, "fresh")));
  host_->replies.push_back(ok(Json{{"value", {item("I1", "a.pdf", kNow, kNow)}}}));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["id"], "I1");
  // The requests are the folder, the old delta, the fresh link and, at index 3, the children of
  // the folder by its id.
  EXPECT_EQ(host_->sent[3].request.url, "https://graph.microsoft.com/v1.0/me/drive/items/FOLDER/children");
  EXPECT_EQ(read_seen_memory(host_->memory[kMemoryKey])->link, std::string(kDelta) + "fresh");
}

TEST_F(OneDriveKinds, AnOffGraphLinkInMemoryIsNeverFollowed) {
  // The link points at another host, so the check has to take a new one from Graph instead.
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{"https://evil.example/steal", 0, {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  host_->replies.push_back(ok(delta_page({}, "t1")));
  ASSERT_TRUE(trigger->check(kNow));
  // The closing slash is part of the test: without it, a longer host name with the same beginning
  // would pass too.
  for (const auto& sent : host_->sent) EXPECT_TRUE(sent.request.url.starts_with("https://graph.microsoft.com/"));
}

TEST_F(OneDriveKinds, TriggerFailsOnAFileAndLooksAgainAfterAFailure) {
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs/a.pdf"}}, trigger_context());
  // The lookup succeeds but the answer has "file" and no "folder", so the check ends there,
  // without a delta request and without writing memory.
  host_->replies.push_back(ok(Json{{"id", "F"}, {"file", Json::object()}}));
  auto found = trigger->check(kNow);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "\u201cDocs/a.pdf\u201d is a file, not a folder.");
  EXPECT_FALSE(host_->memory.contains(kMemoryKey));
  host_->replies.push_back(failure(404));
  found = trigger->check(kNow + 60'000);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "There's no \u201cDocs/a.pdf\u201d in this OneDrive.");
  // Two checks, two lookups: a folder that failed isn't remembered, so a path put right later is
  // picked up.
  EXPECT_EQ(host_->sent.size(), 2u);
}

TEST_F(OneDriveKinds, ACachedFolderIsLookedUpAgainAfterAFailedCheck) {
  host_->memory[kMemoryKey] = seen_memory_json(SeenMemory{std::string(kDelta) + "t1", static_cast<std::int64_t>(kNow), {}});
  auto trigger = onedrive_file_trigger_factory(Json{{"folder", "Docs"}}, trigger_context());
  folder_lookup();
  host_->replies.push_back(ok(delta_page({}, "t2")));
  ASSERT_TRUE(trigger->check(kNow));
  // The failed delta is what makes the trigger forget the folder's id, hence the second
  // folder_lookup() below.
  host_->replies.push_back(failure(503, "Service Unavailable"));
  ASSERT_FALSE(trigger->check(kNow + 60'000));
  folder_lookup();
  host_->replies.push_back(ok(delta_page({}, "t3")));
  ASSERT_TRUE(trigger->check(kNow + 120'000));
  std::size_t lookups = 0;
  // Counts folder lookups by the end of their address; the delta addresses end in a token.
  for (const auto& sent : host_->sent) lookups += sent.request.url.ends_with("root:/Docs") ? 1 : 0;
  EXPECT_EQ(lookups, 2u);
  // Lookup and delta, the failed delta, then lookup and delta again make five.
  EXPECT_EQ(host_->sent.size(), 5u);
}

class OneDriveFiles : public OneDriveKinds {
 protected:
  OneDriveFiles() {
    host_->approval_answer = ApprovalApproved{};
    fs::create_directories(home_.path() / "Scans");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are on the disk before a test reads them.
    std::ofstream(home_.path() / "Scans" / "scan.pdf", std::ios::binary) << "%PDF";
  }
  // Not created by the constructor, so a test can see whether a step made it.
  fs::path downloads() const { return home_.path() / "Downloads"; }
  // Size is a Json so that a test can pass null for an unknown size. The default of 4 fits the
  // four-byte answers the tests queue.
  Json trigger_input(std::string name = "report.pdf", Json size = 4) {
    return Json{{"id", "I1"}, {"name", std::move(name)}, {"service", "onedrive"}, {"size", std::move(size)}};
  }
};

TEST_F(OneDriveFiles, UploadPutsTheFileByPath) {
  // Graph may store the file under another name than the one sent, and this answer does so.
  host_->replies.push_back(ok(Json{{"id", "N1"}, {"name", "Q3_ budget_ 1.xlsx"}}));
  const Json out = output_of(onedrive_upload_run(
      context_, Json{{"folder", "Reports/2026"}, {"name", "Q3: budget?.xlsx"}, {"existing", "Replace"}},
      Json{{"path", "~/Scans/scan.pdf"}}));
  // Built from the name in Graph's answer, so later steps get the file that really exists.
  EXPECT_EQ(out["path"], "Reports/2026/Q3_ budget_ 1.xlsx");
  EXPECT_EQ(out["change"], "uploaded");
  const auto& sent = host_->sent[0].request;
  EXPECT_EQ(sent.method, "PUT");
  // The colon and question mark of the name became "_" first; only then was the space encoded. The
  // colon after the name ends the path part of the address.
  EXPECT_EQ(sent.url, "https://graph.microsoft.com/v1.0/me/drive/root:/Reports/2026/Q3_%20budget_.xlsx:/content");
  // Rename is sent although the settings say Replace, so a file already there keeps its contents.
  EXPECT_EQ(sent.query, (TextPairs{{"@microsoft.graph.conflictBehavior", "rename"}}));
  EXPECT_EQ(std::get<BytesBody>(sent.body).bytes, "%PDF");
}

TEST_F(OneDriveFiles, UploadSendsNothingForADotSegmentOrADryRun) {
  // The name is a template filled from the input. The folder's ".." parts end the run with an
  // error, not a shortened path.
  auto escaped = onedrive_upload_run(context_, Json{{"folder", "Reports/../../x"}, {"name", "{{name}}"}},
                                     Json{{"path", "~/Scans/scan.pdf"}, {"name", "scan.pdf"}});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message, kUnsafePathSegment);
  context_.dry_run = true;
  // With no name in the settings the local file's own name is used. A dry run reports the target
  // and the full source path.
  const Json out = output_of(onedrive_upload_run(context_, Json{{"folder", "Scans"}, {"name", ""}},
                                                 Json{{"path", "~/Scans/scan.pdf"}}));
  EXPECT_EQ(out, (Json{{"dryRun", true}, {"to", "Scans/scan.pdf"},
                       {"wouldUpload", (home_.path() / "Scans" / "scan.pdf").string()}}));
  // Covers both runs above: neither the refusal nor the dry run reached Graph.
  EXPECT_TRUE(host_->sent.empty());
}

TEST_F(OneDriveFiles, DownloadsKeepEveryFileAndNeverFollowALink) {
  const Json settings{{"folder", "~/Downloads"}};
  host_->replies.push_back(bytes_answer("one!"));
  const Json first = output_of(onedrive_download_run(context_, settings, trigger_input()));
  // The Downloads folder didn't exist before, so the step made it.
  EXPECT_EQ(first["path"], (downloads() / "report.pdf").string());
  EXPECT_EQ(first["onedriveId"], "I1");
  EXPECT_EQ(first["change"], "downloaded");
  EXPECT_EQ(host_->sent[0].request.url, "https://graph.microsoft.com/v1.0/me/drive/items/I1/content");

  // A link planted under the next name stays as it is.
  const fs::path target = home_.path() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  // The link takes the name the second download would use next.
  fs::create_symlink(target, downloads() / "report 2.pdf");
  host_->replies.push_back(bytes_answer("two!"));
  const Json second = output_of(onedrive_download_run(context_, settings, trigger_input()));
  // "report.pdf" is the first download and "report 2.pdf" the link, so the next free name is
  // "report 3.pdf". A link counts as a taken name.
  EXPECT_EQ(second["path"], (downloads() / "report 3.pdf").string());
  std::ifstream kept(target);
  // Writing through the link would have replaced this text.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(fs::is_symlink(downloads() / "report 2.pdf"));
}

TEST_F(OneDriveFiles, DownloadNames) {
  struct Case {
    std::string name;
    std::string saved;
  };
  // The cases share one Downloads folder, so their order matters: ".profile" is saved as "file",
  // and "...", which falls back to the same name, then has to become "file 2".
  for (const auto& c : std::vector<Case>{{"con|fig", "con_fig"}, {".profile", "file"}, {"...", "file 2"}}) {
    SCOPED_TRACE(c.name);
    host_->replies.push_back(bytes_answer("data"));
    const Json out = output_of(onedrive_download_run(context_, Json{{"folder", "~/Downloads"}}, trigger_input(c.name)));
    EXPECT_EQ(out["name"], c.saved);
  }
}

TEST_F(OneDriveFiles, DownloadRefusals) {
  struct Case {
    std::string name;
    Json settings;
    Json input;
    std::string message;
  };
  // An empty message means that only the refusal itself is checked. {{where}} is filled with "x"
  // below, so "/tmp/{{where}}" turns into the /tmp/x of the message.
  const std::vector<Case> cases = {
      {"too big", Json{{"folder", "~/Downloads"}}, Json(), "report.pdf is too big to save."},
      {"not onedrive", Json{{"folder", "~/Downloads"}}, Json{{"id", "I1"}, {"service", "dropbox"}}, kOneDriveNoFileHere},
      {"relative folder", Json{{"folder", "Downloads"}}, Json(),
       "\u201cDownloads\u201d isn't a full folder path (start it with ~/ or /)."},
      {"fields leave home", Json{{"folder", "/tmp/{{where}}"}}, Json(),
       "A folder made from a message's fields must be inside your home folder (/tmp/x)."},
      {"fields climb out", Json{{"folder", "~/{{where}}/../.."}}, Json(), ""},
      {"hidden folder", Json{{"folder", "~/.ssh"}}, Json(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null input means the usual trigger item; a case with its own input keeps it.
    Json input = c.input.is_null() ? trigger_input() : c.input;
    input["where"] = "x";
    // One byte over the limit. The size known from the input is enough to refuse, before any
    // request.
    if (c.name == "too big") input["size"] = kOneDriveDownloadLimit + 1;
    auto result = onedrive_download_run(context_, c.settings, input);
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    // Trying again can't help while the settings and the input stay the same.
    EXPECT_FALSE(result.error().retryable);
  }
  EXPECT_TRUE(host_->sent.empty());
  // The refusals come before the folder is made, so none of them leaves one behind.
  EXPECT_FALSE(fs::exists(downloads()));

  HttpError large;
  // Here the size is unknown, so the request does go out and the host reports that the answer ran
  // past the limit.
  large.too_large = true;
  large.message = "too long";
  host_->replies.push_back(std::unexpected(large));
  auto refused = onedrive_download_run(context_, Json{{"folder", "~/Downloads"}}, trigger_input("big.bin", Json()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "big.bin is too big to save.");
  // The limit travels with the request, so the host can stop an answer that is too long. Index 0
  // is right because the cases above sent nothing.
  EXPECT_EQ(host_->sent[0].request.max_answer_bytes, kOneDriveDownloadLimit);
  // The refused download leaves no file under its name.
  EXPECT_FALSE(fs::exists(downloads() / "big.bin"));
}

TEST_F(OneDriveFiles, DownloadByPathLooksTheFileUp) {
  // With a path in the settings and no input, the file's id, name and size have to come from a
  // lookup first.
  host_->replies.push_back(ok(Json{{"id", "I7"}, {"name", "a.pdf"}, {"file", Json::object()}, {"size", 3}}));
  context_.dry_run = true;
  const Json out = output_of(onedrive_download_run(context_, Json{{"file", "Docs/a.pdf"}, {"folder", "~/Downloads"}},
                                                   Json()));
  EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldSave", (downloads() / "a.pdf").string()}}));
  // The lookup asks for the folder and file fields because they tell the two kinds apart, which
  // the next case needs.
  EXPECT_EQ(param_of(host_->sent[0].request), "id,name,folder,file,webUrl,size");
  // dry_run is still on, and a folder is refused even then.
  host_->replies.push_back(ok(Json{{"id", "D"}, {"name", "Docs"}, {"folder", Json::object()}}));
  auto folder = onedrive_download_run(context_, Json{{"file", "Docs"}, {"folder", "~/Downloads"}}, Json());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "\u201cDocs\u201d isn't a file.");
}

}  // namespace
}  // namespace vantrel::nodes
