// The Drive kinds on a host whose answers are Drive's own JSON: the change
// trigger, the upload with its resumable session, comment reading, the
// comment triggers and the reply and resolve steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/task_refs.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/drive/drive.hpp"
#include "pipelines/nodes/onedrive/onedrive.hpp"
#include "support/fake_pipeline_host.hpp"
#include "support/step_output.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::nodes {
namespace {

namespace fs = std::filesystem;
constexpr char kDocMime[] = "application/vnd.google-apps.document";
constexpr std::uint64_t kNow = 1'790'000'000'000;  // 2026-09-21

Json picked(const std::string& id, const std::string& name, const std::string& mime = kDocMime) {
  return Json{{"id", id}, {"name", name}, {"url", "https://docs.google.com/document/d/" + id + "/edit#h"},
              {"mimeType", mime}};
}

// Builds a successful answer. A test queues these in host_->replies in the order in which the step
// or trigger will ask for them.
HttpAnswer ok(Json body, TextPairs headers = {}, std::uint16_t status = 200) {
  HttpResponse response;
  response.json = std::move(body);
  response.headers = std::move(headers);
  response.status = status;
  return response;
}

// Builds the error side of HttpAnswer. It sets no wait, so a test about being told how long to
// hold off fills in its own HttpError.
HttpAnswer drive_failure(std::uint16_t status, std::string message = "Drive said no") {
  HttpError error;
  error.status = status;
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}

std::string param(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.query) {
    if (key == name) return value;
  }
  return "<none>";
}

using testing::output_of;

// Gives each test a fresh fake host: replies is the queue of scripted answers, sent the requests
// made, memory what triggers store between checks. The account "g" and the trigger id "p/step" set
// here come back in the memory keys that the tests read and write directly.
class DriveKinds : public ::testing::Test {
 protected:
  DriveKinds() {
    context_.account = "g";
    context_.host = host_;
    context_.run_id = "run-1";
    context_.pipeline_id = "p";
    context_.node_id = "step";
    context_.attempt_ms = kNow;
    // Log lines are gathered under a mutex, and lines() copies them under the same one, so a test
    // can search its copy while more arrive.
    set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds this, so it has to be taken out before the members it writes to are destroyed.
  ~DriveKinds() override { set_diag_sink({}); }

  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  TriggerContext trigger_context() { return TriggerContext{"p/step", std::string("g"), host_}; }

  std::shared_ptr<testing::FakePipelineHost> host_ = std::make_shared<testing::FakePipelineHost>();
  RunContext context_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// --- file trigger ---

Json change(const std::string& id, const std::string& name, bool by_me = false, const std::string& at = "t") {
  // The one time fills both the change and the file's modifiedTime. by_me lands in
  // lastModifyingUser, which is what ignoreMine goes by.
  return Json{{"fileId", id},
              {"removed", false},
              {"time", at},
              {"file",
               {{"id", id},
                {"name", name},
                {"mimeType", kDocMime},
                {"modifiedTime", at},
                {"webViewLink", "https://docs.google.com/document/d/" + id + "/edit"},
                {"trashed", false},
                {"lastModifyingUser", {{"displayName", "Ada"}, {"me", by_me}}}}}};
}

// Made of a prefix, the trigger's id "p/step" and the account "g". Tests store a token here to
// skip the first check, or read it to see how far the trigger got.
constexpr char kChangesKey[] = "drive-changes/p/step/g";

// With no token stored there is no point to compare from, so the first check asks for one, keeps
// it and reports nothing. Edits made before the trigger was set up don't start the pipeline.
TEST_F(DriveKinds, FileTriggerFirstCheckOnlyStoresTheStartToken) {
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan")}}}, trigger_context());
  host_->replies.push_back(ok(Json{{"startPageToken", "100"}}));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  ASSERT_EQ(host_->sent.size(), 1u);
  EXPECT_EQ(host_->sent[0].request.url, "https://www.googleapis.com/drive/v3/changes/startPageToken");
  EXPECT_EQ(host_->memory[kChangesKey], "100");
}

// A changes first and again last, so its place is that of the later change and the order is B,
// then A. The record shows the later name, "Plan v3". X isn't among the chosen files and is just
// counted in the log, yet the token still moves past it to 104.
TEST_F(DriveKinds, FileTriggerReportsEachFileOnceInTheOrderOfItsLastChange) {
  host_->memory[kChangesKey] = "100";
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan"), picked("B", "Budget")}}},
                                        trigger_context());
  host_->replies.push_back(ok(Json{{"changes",
                                    {change("A", "Plan v1"), change("B", "Budget"), change("X", "other"),
                                     change("A", "Plan v3")}},
                                   {"newStartPageToken", "104"}}));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["fileId"], "B");
  EXPECT_EQ((*found)[1]["name"], "Plan v3");
  EXPECT_EQ(host_->memory[kChangesKey], "104");
  const auto& sent = host_->sent[0].request;
  EXPECT_EQ(param(sent, "pageToken"), "100");
  EXPECT_EQ(param(sent, "includeRemoved"), "true");
  const auto logged = lines();
  EXPECT_NE(std::ranges::find(logged, "pipelines: Drive listed 1 changes to files this trigger doesn't watch"),
            logged.end());
}

// The user's own edits are left out unless ignoreMine is the boolean false: a missing setting and
// the string "false" both keep them out. The token moves to 101 in each case, since a skipped
// change would otherwise be read again at every check.
TEST_F(DriveKinds, FileTriggerSkipsMyChangesUnlessAskedButAlwaysAdvances) {
  struct Case {
    Json ignore_mine;
    std::size_t records;
  };
  for (const auto& c : std::vector<Case>{{true, 0}, {"false", 0}, {false, 1}, {Json(), 0}}) {
    SCOPED_TRACE(c.ignore_mine.dump());
    host_->memory[kChangesKey] = "100";
    Json settings{{"files", {picked("A", "Plan")}}};
    // A null in the table stands for leaving the setting out, which shows the default.
    if (!c.ignore_mine.is_null()) settings["ignoreMine"] = c.ignore_mine;
    auto trigger = drive_file_trigger_new(settings, trigger_context());
    host_->replies.push_back(ok(Json{{"changes", {change("A", "Plan", true)}}, {"newStartPageToken", "101"}}));
    auto found = trigger->check(kNow);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.records);
    EXPECT_EQ(host_->memory[kChangesKey], "101");
  }
}

// Of twelve pages the first check reads ten and stores the token the tenth gave, "p10". The second
// check reads the last two and ends with "fresh". A long backlog is thus spread over checks
// without losing a page.
TEST_F(DriveKinds, FileTriggerReadsTenPagesAndCarriesOnFromTheTenth) {
  // Tokens such as "p0" aren't numbers: the trigger passes back whatever text it was given and
  // must not calculate with it.
  host_->memory[kChangesKey] = "p0";
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan")}}}, trigger_context());
  for (int page = 1; page <= 12; ++page) {
    Json body{{"changes", Json::array()}};
    if (page < 12) body["nextPageToken"] = "p" + std::to_string(page);
    else body["newStartPageToken"] = "fresh";
    // A change in the middle of the pages shows that a check cut short still reports what it has
    // read.
    if (page == 4) body["changes"].push_back(change("A", "Plan"));
    host_->replies.push_back(ok(body));
  }
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(host_->sent.size(), 10u);
  EXPECT_EQ(host_->memory[kChangesKey], "p10");
  found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(host_->memory[kChangesKey], "fresh");
}

// Each scripted answer comes `delay` later on the host's clock.
void answer_slowly(testing::FakePipelineHost& host, std::chrono::milliseconds delay) {
  // The lambda keeps a reference to the host and is stored in that same host, so the two live
  // equally long.
  host.send_through([&host, delay](std::string_view, const HttpRequest&) -> HttpAnswer {
    // The clock moves before the answer is handed over, so the code under test sees the time a
    // request took as soon as it returns.
    host.fake_clock().advance(delay);
    // Running out of scripted answers becomes a failed request, which a test can see, where
    // reading the front of an empty queue would be undefined.
    if (host.replies.empty()) return drive_failure(500, "no scripted reply");
    HttpAnswer next = std::move(host.replies.front());
    host.replies.pop_front();
    return next;
  });
}

// The limit is checked before a page is asked for, so a page under way is still used. The third
// answer arrives at 60 s and gives "p3", which is stored together with the change from page two.
TEST_F(DriveKinds, FileTriggerAsksForNoPagePastAMinuteAndCarriesOnFromThere) {
  host_->memory[kChangesKey] = "p0";
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan")}}}, trigger_context());
  for (int page = 1; page <= 5; ++page) {
    Json body{{"changes", Json::array()}};
    if (page < 5) body["nextPageToken"] = "p" + std::to_string(page);
    else body["newStartPageToken"] = "fresh";
    if (page == 2) body["changes"].push_back(change("A", "Plan"));
    host_->replies.push_back(ok(body));
  }
  answer_slowly(*host_, std::chrono::seconds(20));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  // Pages asked at 0, 20 and 40 s; the fourth would start at 60 s.
  EXPECT_EQ(host_->sent.size(), 3u);
  EXPECT_EQ(host_->memory[kChangesKey], "p3");
  // The minute is counted anew for each check: the clock already stands at 60 s, yet pages four
  // and five are both read.
  found = trigger->check(kNow + 120'000);
  ASSERT_TRUE(found);
  EXPECT_EQ(host_->sent.size(), 5u);
  EXPECT_EQ(param(host_->sent[3].request, "pageToken"), "p3");
  EXPECT_EQ(host_->memory[kChangesKey], "fresh");
}

// Page one held a change to a watched file, but the failure on page three drops it. Since the
// token stays at "100", the next check reads that page again, so the change is neither lost nor
// reported twice. Reporting it now and keeping the token would start the pipeline two times.
TEST_F(DriveKinds, FileTriggerPageFailureKeepsTheTokenAndReportsNothing) {
  host_->memory[kChangesKey] = "100";
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan")}}}, trigger_context());
  host_->replies.push_back(ok(Json{{"changes", {change("A", "Plan")}}, {"nextPageToken", "n1"}}));
  // An answer without a changes member counts as an empty page, and its token is followed.
  host_->replies.push_back(ok(Json{{"nextPageToken", "n2"}}));
  host_->replies.push_back(drive_failure(500, "Backend Error"));
  auto found = trigger->check(kNow);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "Backend Error");
  EXPECT_EQ(host_->memory[kChangesKey], "100");
  const auto logged = lines();
  EXPECT_NE(std::ranges::find(logged, "pipelines: Drive changes check failed: Backend Error"), logged.end());
}

// The wait of 7'000 ms counts from the check that was refused. At 6'000 ms the trigger answers
// with an error by itself and sends nothing, so sent stays at 1. At exactly 7'000 ms it asks
// again, and the token it kept is still good.
TEST_F(DriveKinds, FileTriggerHoldsOffAfterTooManyRequests) {
  host_->memory[kChangesKey] = "100";
  auto trigger = drive_file_trigger_new(Json{{"files", {picked("A", "Plan")}}}, trigger_context());
  HttpError slow;
  slow.status = 429;
  slow.wait = 7'000;
  slow.message = "Rate limit exceeded";
  host_->replies.push_back(std::unexpected(slow));
  ASSERT_FALSE(trigger->check(kNow));
  auto held = trigger->check(kNow + 6'000);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "Drive asked Vantrel to slow down: Rate limit exceeded");
  EXPECT_EQ(host_->sent.size(), 1u);
  host_->replies.push_back(ok(Json{{"newStartPageToken", "101"}}));
  EXPECT_TRUE(trigger->check(kNow + 7'000));
  EXPECT_EQ(host_->memory[kChangesKey], "101");
}

// A removed file comes without a file member, so name, type and address come from what the user
// picked. Members that have no such source get a plain default: an empty by, false for byMe and
// trashed, null for modifiedTime. The record keeps the same members either way, so later steps can
// refer to them.
TEST_F(DriveKinds, FileRecordFallsBackToThePickForARemovedFile) {
  const ChosenFile file{"A", "Plan", "https://docs.google.com/document/d/A/edit", kDocMime};
  const Json record = drive_file_record(file, Json{{"fileId", "A"}, {"removed", true}, {"time", "t1"}});
  EXPECT_EQ(record, (Json{{"by", ""}, {"byMe", false}, {"changedAt", "t1"}, {"fileId", "A"}, {"mimeType", kDocMime},
                          {"modifiedTime", nullptr}, {"name", "Plan"}, {"removed", true}, {"trashed", false},
                          {"url", "https://docs.google.com/document/d/A/edit"}}));
}

// Input that is given passes through unchanged and costs no request. With none, the step reads the
// first chosen file as it is now. There is no change behind that record, so changedAt is null.
TEST_F(DriveKinds, FileTriggerTestRun) {
  const Json settings{{"files", {picked("A", "Plan")}}};
  EXPECT_EQ(output_of(drive_file_trigger_run(context_, settings, Json{{"x", 1}})), (Json{{"x", 1}}));
  EXPECT_TRUE(host_->sent.empty());
  // The answer is the bare file, without the change around it, as Drive gives it for a request on
  // one file.
  host_->replies.push_back(ok(change("A", "Plan")["file"]));
  const Json out = output_of(drive_file_trigger_run(context_, settings, Json()));
  EXPECT_EQ(out["removed"], false);
  EXPECT_TRUE(out["changedAt"].is_null());
  EXPECT_EQ(host_->sent[0].request.url, "https://www.googleapis.com/drive/v3/files/A");
  // A 404 won't pass by waiting, so the error isn't retryable and asks the user to choose again,
  // naming the file by its pick.
  host_->replies.push_back(drive_failure(404));
  auto gone = drive_file_trigger_run(context_, settings, Json());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message,
            "Can't open \u201cPlan\u201d any more: it was deleted, or its access was removed. Choose it again.");
  EXPECT_FALSE(gone.error().retryable);
}

// --- upload ---

class DriveUpload : public DriveKinds {
 protected:
  // Pointing HOME at the temporary folder makes "~/Reports/q4.pdf" resolve inside it, so the tests
  // don't depend on the real home folder.
  DriveUpload() : home_env_("HOME", home_.path().c_str()) {
    // Uploads ask before they send. A yes by default lets the tests get as far as the requests;
    // those about the question set their own answer.
    host_->approval_answer = ApprovalApproved{};
    fs::create_directories(home_.path() / "Reports");
    // Seven bytes, the number that the length header and the Content-Range below are checked
    // against.
    write(home_.path() / "Reports" / "q4.pdf", "%PDF-q4");
  }
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The folder is passed as a picked file, and its id becomes the parent of the upload. The name
  // is a template filled from the step's input.
  Json settings(std::string name = "{{name}}") {
    return Json{{"files", {picked("F1", "Reports", "application/vnd.google-apps.folder")}}, {"name", std::move(name)}};
  }
  // The session's answer matters just for its Location header, so the body is null.
  void script_session(std::string location = "https://www.googleapis.com/upload/drive/v3/files?upload_id=s1") {
    host_->replies.push_back(ok(Json(), {{"Location", std::move(location)}}));
  }

  // Must stay above home_env_: members are built in the order they are declared, and home_env_
  // reads this path in the constructor's list. On the way out the variable is put back before the
  // folder goes.
  testing::TempDir home_;
  testing::ScopedEnv home_env_;
};

// The first request carries the name, the parent and the length but no bytes; the second sends the
// seven bytes to the address that came back. The link in the result is built from the id, since
// the answer brings none. The input's own members stay beside the new uploaded member.
TEST_F(DriveUpload, SendsOneSessionThenTheWholeFile) {
  script_session();
  host_->replies.push_back(ok(Json{{"id", "N1"}, {"name", "q4.pdf"}}));
  const Json out =
      output_of(drive_upload_run(context_, settings(), Json{{"path", "~/Reports/q4.pdf"}, {"name", "q4.pdf"}}));
  EXPECT_EQ(out["uploaded"], (Json{{"folder", "Reports"}, {"id", "N1"}, {"name", "q4.pdf"},
                                   {"url", "https://drive.google.com/file/d/N1/view"}}));
  EXPECT_EQ(out["name"], "q4.pdf");
  ASSERT_EQ(host_->sent.size(), 2u);
  const auto& start = host_->sent[0].request;
  EXPECT_EQ(start.url, "https://www.googleapis.com/upload/drive/v3/files");
  EXPECT_EQ(param(start, "uploadType"), "resumable");
  EXPECT_EQ(start.headers, (TextPairs{{"X-Upload-Content-Length", "7"}}));
  EXPECT_EQ(std::get<JsonBody>(start.body).value, (Json{{"name", "q4.pdf"}, {"parents", {"F1"}}}));
  const auto& transfer = host_->sent[1].request;
  EXPECT_EQ(transfer.method, "PUT");
  EXPECT_EQ(transfer.url, "https://www.googleapis.com/upload/drive/v3/files?upload_id=s1");
  EXPECT_EQ(std::get<BytesBody>(transfer.body).bytes, "%PDF-q4");
}

// The input has no name, so the "{{name}}" template comes out empty and the name of the file on
// disk is used. An answer without an id still counts as an upload, with id left empty and the name
// taken from what was sent.
TEST_F(DriveUpload, ReplacesAnEarlierUploadedMemberAndPassesTheRestOn) {
  script_session();
  host_->replies.push_back(ok(Json::object()));
  const Json out = output_of(drive_upload_run(
      context_, settings(), Json{{"path", "~/Reports/q4.pdf"}, {"uploaded", "old"}, {"kept", 7}}));
  EXPECT_EQ(out["kept"], 7);
  EXPECT_EQ(out["uploaded"], (Json{{"folder", "Reports"}, {"id", ""}, {"name", "q4.pdf"},
                                   {"url", "https://drive.google.com/file/d//view"}}));
}

// A blank result falls back to the name of the file on disk. Otherwise control characters are
// taken out, so "a\tb\nc" becomes "abc", and the name is cut at 300 characters.
TEST_F(DriveUpload, NamesFromTheSetting) {
  struct Case {
    std::string setting;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"{{date}} {{name}}", "2026-10-27 q4.pdf"},
      {"   ", "q4.pdf"},
      {"\t\n", "q4.pdf"},
      {"a\tb\nc", "abc"},
      {std::string(400, 'x'), std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    host_->sent.clear();
    // In a dry run the step describes the upload instead of doing it, so the finished name can be
    // read from "to" without scripting a session.
    context_.dry_run = true;
    const Json out = output_of(drive_upload_run(
        context_, settings(c.setting), Json{{"path", "~/Reports/q4.pdf"}, {"date", "2026-10-27"}, {"name", "q4.pdf"}}));
    EXPECT_EQ(out["to"], "Reports/" + c.sent);
    EXPECT_EQ(out["wouldUpload"], (home_.path() / "Reports" / "q4.pdf").string());
    EXPECT_TRUE(host_->sent.empty());
  }
  // This setting isn't blank, so it doesn't fall back to the file's name, but nothing is left once
  // the control character is taken out. The step then refuses, where sending would give Drive an
  // empty name.
  auto nameless = drive_upload_run(context_, settings("\x01"), Json{{"path", "~/Reports/q4.pdf"}});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, kFileNeedsName);
}

// These refusals come before a session is opened, as the empty sent list at the end shows. A
// relative path gets the same answer as a missing one, because a step has no folder of its own to
// start from.
TEST_F(DriveUpload, RefusesWhatItMustNotSend) {
  fs::create_directories(home_.path() / ".ssh");
  write(home_.path() / ".ssh" / "id_rsa", "SECRET");
  // The link has an ordinary name in an ordinary folder, so the refusal below has to come from the
  // file it points to.
  fs::create_symlink(home_.path() / ".ssh" / "id_rsa", home_.path() / "Reports" / "key.pdf");
  const fs::path big = home_.path() / "big.bin";
  write(big, "");
  // Resizing sets the length without writing the bytes out, which keeps a file over 100 MB quick
  // to make. One byte past the limit is the smallest size that must be refused.
  fs::resize_file(big, kDriveUploadLimit + 1);
  struct Case {
    Json path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json(), kNoFileHere},
      {"", kNoFileHere},
      {"Reports/q4.pdf", kNoFileHere},
      {"~/Reports", home_.path().string() + "/Reports isn't a file."},
      {big.string(), big.string() + " is over 100 MB; Vantrel's Drive upload stops there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    Json input = Json::object();
    // A null path in the table means the member is left out, which is a different input from an
    // empty string.
    if (!c.path.is_null()) input["path"] = c.path;
    auto result = drive_upload_run(context_, settings(), input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
  }
  auto key = drive_upload_run(context_, settings(), Json{{"path", "~/Reports/key.pdf"}});
  ASSERT_FALSE(key);
  // The same path would be refused again, so trying once more has no use.
  EXPECT_FALSE(key.error().retryable);
  EXPECT_TRUE(host_->sent.empty());
}

// The other side of the limit: the check is "over", not "at", so a file of exactly that size is
// sent, whole and in one request.
TEST_F(DriveUpload, AFileOfExactlyTheLimitGoesUp) {
  const fs::path exact = home_.path() / "exact.bin";
  write(exact, "");
  fs::resize_file(exact, kDriveUploadLimit);
  script_session();
  host_->replies.push_back(ok(Json{{"id", "N1"}}));
  const Json out = output_of(drive_upload_run(context_, settings(), Json{{"path", exact.string()}}));
  EXPECT_EQ(out["uploaded"]["name"], "exact.bin");
  EXPECT_EQ(std::get<BytesBody>(host_->sent[1].request.body).bytes.size(), kDriveUploadLimit);
}

// The file's bytes go to whatever address Drive names, so that address has to begin with Drive's
// own upload path. Another host, another version of the path and a missing header all stop the
// step. The header's name is found in whatever case it comes.
TEST_F(DriveUpload, SessionAddressMustBeDrives) {
  struct Case {
    TextPairs headers;
    bool started;
  };
  const std::vector<Case> cases = {
      {{{"LOCATION", "https://www.googleapis.com/upload/drive/v3/files?upload_id=s"}}, true},
      {{{"Location", "https://evil.example/upload/drive/v3/files"}}, false},
      {{{"Location", "https://www.googleapis.com/upload/drive/v2"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
    host_->sent.clear();
    host_->replies.push_back(ok(Json(), c.headers));
    host_->replies.push_back(ok(Json{{"id", "N1"}}));
    auto result = drive_upload_run(context_, settings(), Json{{"path", "~/Reports/q4.pdf"}});
    EXPECT_EQ(result.has_value(), c.started);
    if (!c.started) {
      EXPECT_EQ(result.error().message, kNoUploadAddress);
      // Just the session request went out and no bytes followed, so starting again can't leave a
      // second copy.
      EXPECT_TRUE(result.error().retryable);
      EXPECT_EQ(host_->sent.size(), 1u);
      // The transfer's answer was queued but not used. Left in place, it would be taken as the
      // session's answer in the next case.
      host_->replies.clear();
    }
  }
}

// When the transfer fails, Drive may still have received the whole file, and starting over could
// then make a second copy. So the step asks the session first. A 201 with the file means it
// arrived and the step succeeds; 308 means it is incomplete, so a retry is fine. A 404 leaves the
// outcome unknown, so the step fails without a retry.
TEST_F(DriveUpload, ALostTransferAsksTheSessionBeforeAnyRetry) {
  struct Case {
    HttpAnswer status_answer;
    bool uploaded;
    bool retryable;
  };
  std::vector<Case> cases;
  cases.push_back({ok(Json{{"id", "N1"}, {"name", "q4.pdf"}}, {}, 201), true, false});
  cases.push_back({drive_failure(308, "Resume Incomplete"), false, true});
  cases.push_back({drive_failure(404, "Not Found"), false, false});
  for (auto& c : cases) {
    host_->sent.clear();
    script_session();
    host_->replies.push_back(drive_failure(503, "Service Unavailable"));
    host_->replies.push_back(c.status_answer);
    auto result = drive_upload_run(context_, settings(), Json{{"path", "~/Reports/q4.pdf"}});
    ASSERT_EQ(host_->sent.size(), 3u);
    const auto& ask = host_->sent[2].request;
    EXPECT_EQ(ask.method, "PUT");
    // The star says that no range is being sent and 7 is the whole file's length. With an empty
    // body, this asks for the session's state and transfers nothing.
    EXPECT_EQ(ask.headers, (TextPairs{{"Content-Range", "bytes */7"}}));
    EXPECT_TRUE(std::get<BytesBody>(ask.body).bytes.empty());
    EXPECT_EQ(result.has_value(), c.uploaded);
    if (c.uploaded) {
      EXPECT_EQ(output_of(result)["uploaded"]["id"], "N1");
    } else {
      // The user is shown the failure of the transfer itself, not the answer to the question about
      // the session.
      EXPECT_EQ(result.error().message, "Service Unavailable");
      EXPECT_EQ(result.error().retryable, c.retryable);
    }
  }
}

// The path comes from the step before, which may name any file a message or
// a feed put there: both uploads ask about that very file before anything
// is read or sent, and only a yes sends it.
TEST_F(DriveUpload, EveryUploadAsksAboutItsFileFirst) {
  const fs::path elsewhere = home_.path() / "private.txt";
  write(elsewhere, "mine");
  using Run = std::expected<StepOutput, StepError> (*)(RunContext&, const Json&, const Json&);
  // Both upload steps have the same signature, so one table can run them through the same checks.
  struct Case {
    Run run;
    Json settings;
    const char* title;
    ApprovalAnswer answer;
    std::size_t sent;
  };
  const Json onedrive{{"folder", "Docs"}, {"name", "{{name}}"}, {"existing", "rename"}};
  // The sent column counts requests after the answer: two for Drive, its session and the transfer,
  // and one for OneDrive, which sends this small file directly. A declined or unanswered question
  // leaves it at 0.
  const std::vector<Case> cases = {
      {drive_upload_run, settings(), "Upload this file to Drive?", ApprovalDeclined{}, 0},
      {drive_upload_run, settings(), "Upload this file to Drive?", ApprovalNoAnswer{}, 0},
      {drive_upload_run, settings(), "Upload this file to Drive?", ApprovalApproved{Json{{"path", "/etc/hostname"}}}, 2},
      {onedrive_upload_run, onedrive, "Upload this file to OneDrive?", ApprovalDeclined{}, 0},
      {onedrive_upload_run, onedrive, "Upload this file to OneDrive?", ApprovalApproved{}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    host_->sent.clear();
    host_->approvals.clear();
    // A refused upload uses none of its scripted answers, so they are cleared before the next case
    // queues its own.
    host_->replies.clear();
    script_session();
    host_->replies.push_back(ok(Json{{"id", "N1"}, {"name", "private.txt"}}));
    host_->approval_answer = c.answer;
    auto result = c.run(context_, c.settings, Json{{"path", elsewhere.string()}});
    // Saying no isn't an error: the step returns a result, just not an Output, so nothing is
    // handed on as if a file had been uploaded.
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(host_->approvals.size(), 1u);
    EXPECT_EQ(host_->approvals[0].title, c.title);
    EXPECT_EQ(host_->approvals[0].message, elsewhere.string());
    // The question shows the full path and the size, here the four bytes of "mine", so the user
    // can judge the file itself and not merely a name.
    EXPECT_EQ(host_->approvals[0].data, (Json{{"path", elsewhere.string()}, {"size", 4}}));
    ASSERT_EQ(host_->sent.size(), c.sent);
    if (c.sent == 0) {
      EXPECT_FALSE(std::holds_alternative<StepOutput::Output>(result->result));
    } else {
      // An edited answer doesn't change which file goes.
      EXPECT_EQ(std::get<BytesBody>(host_->sent.back().request.body).bytes, "mine");
    }
  }
  // A test of the step only describes what it would send, and asks nothing.
  host_->approvals.clear();
  context_.dry_run = true;
  ASSERT_TRUE(drive_upload_run(context_, settings(), Json{{"path", elsewhere.string()}}));
  EXPECT_TRUE(host_->approvals.empty());
}

// Of several matching headers the first counts, whatever its case. The address check compares the
// beginning, so a query after it is fine and "/drive/v", which stops short of the version, is not.
TEST_F(DriveUpload, HeaderAndAddressHelpers) {
  EXPECT_EQ(location_header({{"content-type", "x"}, {"LoCaTiOn", "a"}, {"location", "b"}}), "a");
  EXPECT_EQ(location_header({}), std::nullopt);
  EXPECT_TRUE(is_drive_upload_address("https://www.googleapis.com/upload/drive/v3/files?x"));
  EXPECT_FALSE(is_drive_upload_address("https://www.googleapis.com/upload/drive/v"));
  EXPECT_EQ(drive_upload_validate(Json::object()), std::vector<std::string>{"Choose a Drive folder"});
}

// --- comments ---

Json comment(const std::string& id, const std::string& created, const std::string& text = "Can we move this?",
             bool by_me = false) {
  // The mentioned address is in mixed case on purpose: the filter test below relies on it to show
  // that addresses match without regard to case.
  return Json{{"id", id},
              {"content", text},
              {"author", {{"displayName", "Ada"}, {"me", by_me}}},
              {"createdTime", created},
              {"resolved", false},
              {"mentionedEmailAddresses", {"Me@Example.com"}},
              {"quotedFileContent", {{"value", "Launch on Thursday"}}}};
}

std::string at_iso(std::uint64_t ms) {
  // The tests count in unsigned milliseconds like kNow, while the helper takes signed ones. The
  // result is the same text that the trigger sends as startModifiedTime, so the two can be
  // compared directly.
  return iso_time_from_ms(static_cast<std::int64_t>(ms));
}

// For a Google document the link drops the "#heading" part and adds "?disco=" with the comment's
// id, which opens that comment. A presentation keeps the address it was picked with.
TEST_F(DriveKinds, CommentRecordsAndLinks) {
  const ChosenFile doc{"D1", "Plan", "https://docs.google.com/document/d/D1/edit#heading=h.1", kDocMime};
  const ChosenFile slides{"S1", "Deck", "https://docs.google.com/presentation/d/S1/edit",
                          "application/vnd.google-apps.presentation"};
  Json with_reply = comment("C1", "2026-10-27T11:30:00Z");
  const Json reply{{"id", "R1"}, {"content", "Sure"}, {"author", {{"displayName", "Bo"}}}, {"createdTime", "t2"}};
  EXPECT_EQ(comment_record(doc, with_reply, nullptr)["link"], "https://docs.google.com/document/d/D1/edit?disco=C1");
  EXPECT_EQ(comment_record(slides, with_reply, nullptr)["link"], slides.url);
  // A reply's record takes text and author from the reply, while quoted still comes from the
  // comment it belongs to. The comment itself goes in as a member, so a later step can see what
  // was being answered. The reply's author has no me member, which counts as somebody else.
  const Json record = comment_record(doc, with_reply, &reply);
  EXPECT_EQ(record["kind"], "reply");
  EXPECT_EQ(record["replyId"], "R1");
  EXPECT_EQ(record["text"], "Sure");
  EXPECT_EQ(record["quoted"], "Launch on Thursday");
  EXPECT_EQ(record["comment"], (Json{{"author", "Ada"}, {"text", "Can we move this?"}}));
  EXPECT_EQ(record["byMe"], false);
  EXPECT_TRUE(comment_record(doc, Json{{"id", "C2"}}, nullptr)["createdTime"].is_null());
}

// Of the first page, C1 and its reply R3 are left: R1 is just white space, R2 and the comment C2
// are deleted. A sixth page is on offer, but the listing ends after five requests and returns what
// it has, not an error.
TEST_F(DriveKinds, ListingSkipsDeletedAndEmptyAndStopsAtFivePages) {
  const ChosenFile doc{"D1", "Plan", "https://docs.google.com/document/d/D1/edit", kDocMime};
  Json first = comment("C1", "2026-10-27T11:30:00Z");
  first["replies"] = {Json{{"id", "R1"}, {"content", " \n"}, {"createdTime", "2026-10-27T11:31:00Z"}},
                      Json{{"id", "R2"}, {"content", "ok"}, {"deleted", true}},
                      Json{{"id", "R3"}, {"content", "yes"}, {"createdTime", "2026-10-27T11:32:00Z"}}};
  Json gone = comment("C2", "2026-10-27T11:30:00Z");
  gone["deleted"] = true;
  for (int page = 0; page < 6; ++page) {
    Json body{{"nextPageToken", "n" + std::to_string(page)}};
    body["comments"] = page == 0 ? Json{first, gone} : Json::array();
    host_->replies.push_back(ok(body));
  }
  auto items = list_drive_comments(*host_, "g", doc, 1'000, true);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].id, "C1");
  EXPECT_EQ((*items)[1].id, "R3");
  EXPECT_EQ(host_->sent.size(), 5u);
  // The since value of 1'000 ms is sent as one second past the start of 1970.
  EXPECT_EQ(param(host_->sent[0].request, "startModifiedTime"), "1970-01-01T00:00:01.000Z");
  // The first request has no page token at all; an empty one would be a different request. Later
  // ones pass on the token of the page before.
  EXPECT_EQ(param(host_->sent[0].request, "pageToken"), "<none>");
  EXPECT_EQ(param(host_->sent[1].request, "pageToken"), "n0");
}

// With no settings the user's own comments are left out. The contains text is trimmed and compared
// without case, so " FRIDAY " finds "friday". An account address is compared without case too but
// isn't trimmed, so one with a space at its end matches nobody.
TEST_F(DriveKinds, CommentFilter) {
  struct Case {
    Json settings;
    std::string text;
    bool by_me;
    std::string email;
    bool passes;
  };
  const std::vector<Case> cases = {
      {Json::object(), "x", true, "", false},
      {Json{{"ignoreMine", false}}, "x", true, "", true},
      {Json{{"contains", " FRIDAY "}}, "see you friday", false, "", true},
      {Json{{"contains", "friday"}}, "FRIDAY it is", false, "", true},
      {Json{{"contains", "monday"}}, "FRIDAY it is", false, "", false},
      {Json{{"mentionsMe", true}}, "x", false, "me@example.COM", true},
      {Json{{"mentionsMe", true}}, "x", false, "me@example.com ", false},
      {Json{{"mentionsMe", true}}, "x", false, "other@example.com", false},
  };
  const ChosenFile doc{"D1", "Plan", "u", kDocMime};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump() + " " + c.text);
    const Json record = comment_record(doc, comment("C1", "t", c.text, c.by_me), nullptr);
    EXPECT_EQ(comment_matches_filter(read_comment_filter(c.settings), record, c.email), c.passes);
  }
}

// Holds one JSON object for the whole trigger, with an entry for each file id: since, the time of
// its last good check, and seen, the ids already dealt with.
constexpr char kCommentsKey[] = "drive-comments/p/step/g";

class DriveCommentTriggers : public DriveKinds {
 protected:
  Json settings(Json extra = Json::object()) {
    Json s{{"files", {picked("D1", "Plan")}}, {"include", "comments"}};
    // Members in extra replace those of the same name, so a test can swap the file list or the
    // include setting and keep the rest.
    s.update(extra);
    return s;
  }
  void comments_page(std::vector<Json> comments) {
    host_->replies.push_back(ok(Json{{"comments", std::move(comments)}}));
  }
};

// The first check writes C0 into seen and reports nothing, so comments that were there before the
// trigger don't start a run. From then on a comment is reported when its id is new, not merely
// when Drive lists it.
TEST_F(DriveCommentTriggers, FirstCheckOnlyNotesThenNewCommentsStartOnce) {
  auto trigger = drive_comment_trigger_factory(settings(), trigger_context());
  comments_page({comment("C0", at_iso(kNow - 60'000))});
  auto first = trigger->check(kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(host_->memory[kCommentsKey], R"({"D1":{"seen":["C0"],"since":)" + std::to_string(kNow) + "}}");

  // Five minutes on: a comment from just before this check.
  const std::uint64_t second_at = kNow + 300'000;
  comments_page({comment("C0", at_iso(kNow - 60'000)), comment("C1", at_iso(second_at - 30'000))});
  auto second = trigger->check(second_at);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0]["commentId"], "C1");
  // The trigger asks from two minutes before the last check, which was at kNow. That overlap
  // catches comments Drive lists late, and the seen ids keep those read twice from starting a
  // second run.
  EXPECT_EQ(param(host_->sent[1].request, "startModifiedTime"), at_iso(kNow - 120'000));

  // Drive lists it again within the overlap: it stays seen.
  comments_page({comment("C1", at_iso(second_at - 30'000))});
  auto third = trigger->check(second_at + 60'000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
}

// The limit is checked before each file is asked, as for change pages. D4's entry isn't touched,
// so its since stays five minutes back while the other three move to kNow. That makes it the
// oldest, and the next check starts with it.
TEST_F(DriveCommentTriggers, FilesNotReachedWithinAMinuteAreReadNextCheck) {
  Json files = Json::array();
  std::string memory = "{";
  for (const char* id : {"D1", "D2", "D3", "D4"}) {
    files.push_back(picked(id, "Plan"));
    // Doubled braces give single ones in the output. The comma goes in once the text holds more
    // than its opening brace, so the result is valid JSON.
    memory += fmt::format(R"({}"{}":{{"seen":[],"since":{}}})", memory.size() > 1 ? "," : "", id, kNow - 300'000);
  }
  host_->memory[kCommentsKey] = memory + "}";
  auto trigger = drive_comment_trigger_factory(settings({{"files", files}}), trigger_context());
  for (int i = 1; i <= 3; ++i) comments_page({comment(fmt::format("C{}", i), at_iso(kNow - 10'000))});
  answer_slowly(*host_, std::chrono::seconds(25));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  // Files asked at 0, 25 and 50 s; the fourth would start at 75 s.
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ(host_->sent.size(), 3u);
  // The file not reached goes first next time, even while answers stay slow.
  comments_page({comment("C4", at_iso(kNow - 10'000))});
  // At 25 s an answer this check again reaches three files, so one of these empty pages stays
  // unused.
  for (int i = 1; i <= 3; ++i) comments_page({});
  auto later = trigger->check(kNow + 120'000);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0]["commentId"], "C4");
  EXPECT_NE(host_->sent[3].request.url.find("/files/D4/comments"), std::string::npos) << host_->sent[3].request.url;
}

// A pipeline that replies to comments would otherwise be started by its own reply, over and over.
// The reply's id is remembered when it is posted, and that id is what counts here: neither reply
// has an author, so R-own can't be told from R-new in another way.
TEST_F(DriveCommentTriggers, OwnRepliesNeverStartItEvenWithIgnoreMineOff) {
  host_->memory[kCommentsKey] = R"({"D1":{"seen":[],"since":)" + std::to_string(kNow - 300'000) + "}}";
  remember_own_comment(*host_, "drive", "g", "R-own");
  auto trigger = drive_comment_trigger_factory(settings({{"include", "replies"}, {"ignoreMine", false}}),
                                               trigger_context());
  // The comment itself is months old, but its replies are new: a reply is judged by its own time
  // and not by that of its comment.
  Json old = comment("C-old", "2026-01-01T00:00:00Z");
  old["replies"] = {Json{{"id", "R-own"}, {"content", "Done"}, {"createdTime", at_iso(kNow - 10'000)}},
                    Json{{"id", "R-new"}, {"content", "Thanks"}, {"createdTime", at_iso(kNow - 5'000)}}};
  comments_page({old});
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["replyId"], "R-new");
  EXPECT_EQ((*found)[0]["comment"]["text"], "Can we move this?");
}

// Both files have the same since, so they are asked in the order of the settings. One file that
// can't be opened goes to the log and doesn't hold back the comment found in the other.
TEST_F(DriveCommentTriggers, ADeletedFileBesideAGoodOne) {
  const std::string since = std::to_string(kNow - 300'000);
  host_->memory[kCommentsKey] =
      R"({"D1":{"seen":[],"since":)" + since + R"(},"D2":{"seen":[],"since":)" + since + "}}";
  Json s = settings();
  s["files"].push_back(picked("D2", "Gone"));
  auto trigger = drive_comment_trigger_factory(s, trigger_context());
  comments_page({comment("C1", at_iso(kNow - 10'000))});
  host_->replies.push_back(drive_failure(404));
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  const std::string gone =
      "Can't open \u201cGone\u201d any more: it was deleted, or its access was removed. Choose it again.";
  const auto logged = lines();
  EXPECT_NE(std::ranges::find(logged, "pipelines: Drive comment check: " + gone), logged.end());

  // The file read longest ago, never here, is asked first.
  host_->replies.push_back(drive_failure(404));
  comments_page({});
  auto none = trigger->check(kNow + 60'000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, gone);
}

// One check starts at most 25 runs, oldest comment first, though Drive lists the newest first
// here. The page in the second check is empty, so C25 to C29 must come from what the first check
// kept, not from Drive.
TEST_F(DriveCommentTriggers, ThirtyCommentsGoTwentyFiveNowAndTheRestNext) {
  host_->memory[kCommentsKey] = R"({"D1":{"seen":[],"since":)" + std::to_string(kNow - 300'000) + "}}";
  auto trigger = drive_comment_trigger_factory(settings(), trigger_context());
  std::vector<Json> comments;
  // Counting down puts the newest first: C29 is from 71 seconds before kNow, C0 from 100 seconds
  // before.
  for (int i = 29; i >= 0; --i) comments.push_back(comment("C" + std::to_string(i), at_iso(kNow - 100'000 + i * 1'000)));
  comments_page(comments);
  auto first = trigger->check(kNow);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 25u);
  EXPECT_EQ((*first)[0]["commentId"], "C0");
  EXPECT_EQ((*first)[24]["commentId"], "C24");
  comments_page({});
  auto second = trigger->check(kNow + 300'000);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 5u);
  EXPECT_EQ((*second)[4]["commentId"], "C29");
}

// The state follows the settings. OLD is no longer chosen and its entry is dropped, so choosing it
// again later begins with a first check. D2 has no entry yet, so its comment is noted in seen
// without being reported, while D1 carries on and reports C1.
TEST_F(DriveCommentTriggers, AFileAddedBackStartsOver) {
  host_->memory[kCommentsKey] = R"({"OLD":{"seen":[],"since":1},"D1":{"seen":[],"since":)" +
                                std::to_string(kNow - 300'000) + "}}";
  Json s = settings();
  s["files"].push_back(picked("D2", "Added"));
  auto trigger = drive_comment_trigger_factory(s, trigger_context());
  // The file never read is asked first.
  comments_page({comment("C2", at_iso(kNow - 10'000))});
  comments_page({comment("C1", at_iso(kNow - 10'000))});
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["commentId"], "C1");
  const Json state = Json::parse(host_->memory[kCommentsKey]);
  EXPECT_FALSE(state.contains("OLD"));
  EXPECT_EQ(state["D2"]["seen"], Json::array({"C2"}));
}

// Text that doesn't parse is treated like no memory at all: the check notes what is there and
// reports nothing. Failing instead would stop the trigger for good, and reporting would start runs
// for old comments.
TEST_F(DriveCommentTriggers, UnreadableMemoryStartsOver) {
  host_->memory[kCommentsKey] = "not json";
  auto trigger = drive_comment_trigger_factory(settings(), trigger_context());
  comments_page({comment("C1", at_iso(kNow - 10'000))});
  auto found = trigger->check(kNow);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// Takes the latest by createdTime among the comments that pass the filter. C3 is the newest but is
// the user's own, so C2 is chosen. When nothing passes, the step fails with a message, since there
// is no record to try the next steps with.
TEST_F(DriveCommentTriggers, TestRunTakesTheLatestMatch) {
  comments_page({comment("C1", "2026-10-27T11:30:00Z"), comment("C2", "2026-10-28T11:30:00Z"),
                 comment("C3", "2026-10-29T11:30:00Z", "mine", true)});
  const Json out = output_of(drive_comment_test_run(context_, settings(), Json()));
  EXPECT_EQ(out["commentId"], "C2");
  comments_page({});
  auto none = drive_comment_test_run(context_, settings(), Json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoMatchingComment);
}

// --- comment actions ---

Json comment_input(std::string file_id = "D1") {
  // Looks like the record a comment trigger hands on, with a drafted reply added. The parameter
  // changes just the fileId; both links go on naming D1.
  return Json{{"fileId", std::move(file_id)},
              {"commentId", "C1"},
              {"fileName", "Plan"},
              {"text", "Can we move this?"},
              {"reply", "Friday works."},
              {"link", "https://docs.google.com/document/d/D1/edit?disco=C1"},
              {"fileUrl", "https://docs.google.com/document/d/D1/edit"}};
}

// The link comes from the step's input, so it is shown if it is https, on a Google address and
// names this very file and comment. With another comment in disco the file's own address is used
// instead, if it passes; ids are compared there without case, so "d1" stands for "D1". Otherwise
// no link is shown, because a wrong one would have the user approve a reply while looking at
// another document.
TEST_F(DriveKinds, ApprovalLinkForComment) {
  struct Case {
    std::string link;
    std::string file_url;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"https://docs.google.com/document/d/D1/edit?disco=C1", "", "https://docs.google.com/document/d/D1/edit?disco=C1"},
      {"https://docs.google.com/document/d/D1/edit?disco=C9", "https://docs.google.com/document/d/d1/edit",
       "https://docs.google.com/document/d/d1/edit"},
      {"https://docs.google.com/document/d/D1/edit?disco=C9", "", std::nullopt},
      {"https://evil.example/document/d/D1/edit", "", std::nullopt},
      {"http://docs.google.com/document/d/D1/edit", "", std::nullopt},
      {"https://drive.google.com/file/d/OTHER/view", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Json input{{"link", c.link}};
    if (!c.file_url.empty()) input["fileUrl"] = c.file_url;
    EXPECT_EQ(approval_link_for_comment(input, "D1", "C1"), c.shown);
  }
}

// What the user left in the question is what gets posted: the reply is trimmed, and resolve is on
// although the settings don't mention it. Resolving takes no second request, as the action goes
// along with the reply.
TEST_F(DriveKinds, ReplyAsksPostsAndRemembersItsReply) {
  host_->approval_answer = ApprovalApproved{Json{{"reply", " Friday works. "}, {"resolve", true}}};
  host_->replies.push_back(ok(Json{{"id", "R9"}, {"content", "Friday works."}}));
  const Json out = output_of(drive_reply_comment_run(context_, Json{{"text", "{{reply}}"}}, comment_input()));
  EXPECT_EQ(out, (Json{{"commentId", "C1"}, {"fileId", "D1"}, {"posted", true}, {"replyId", "R9"},
                       {"resolved", true}, {"text", "Friday works."}}));
  ASSERT_EQ(host_->approvals.size(), 1u);
  EXPECT_EQ(host_->approvals[0].title, "Post this reply?");
  EXPECT_EQ(host_->approvals[0].message, "On \u201cPlan\u201d");
  ASSERT_TRUE(host_->approvals[0].link);
  // The link is a function of the question's current values; this one doesn't need them.
  EXPECT_EQ((*host_->approvals[0].link)(Json()), "https://docs.google.com/document/d/D1/edit?disco=C1");
  const auto& sent = host_->sent[0].request;
  EXPECT_EQ(sent.url, "https://www.googleapis.com/drive/v3/files/D1/comments/C1/replies");
  EXPECT_EQ(std::get<JsonBody>(sent.body).value, (Json{{"action", "resolve"}, {"content", "Friday works."}}));
  // The id is kept so that the comment triggers can leave this reply out and the pipeline doesn't
  // answer itself.
  EXPECT_TRUE(is_own_comment(*host_, "drive", "R9"));
}

// The ids become parts of the request's path, so one with a slash or a space is refused before
// anything is built from it. An empty reply is refused before the user is asked. Practice mode
// returns what would be done, and it neither asks nor sends.
TEST_F(DriveKinds, ReplyStopsBeforeSending) {
  struct Case {
    std::string name;
    Json settings;
    Json input;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"slash in id", Json{{"text", "hi"}}, comment_input("D1/x"), kNoCommentHere},
      {"space in id", Json{{"text", "hi"}}, comment_input("D 1"), kNoCommentHere},
      {"empty reply", Json{{"text", "{{missing}}"}}, comment_input(), kReplyEmpty},
      {"practice", Json{{"text", "hi"}, {"practice", true}}, comment_input(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = drive_reply_comment_run(context_, c.settings, c.input);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_EQ(output_of(result), (Json{{"practice", true},
                                         {"wouldDo",
                                          {{"comment", "Can we move this?"}, {"file", "Plan"}, {"reply", "hi"},
                                           {"resolve", false}}}}));
    }
  }
  EXPECT_TRUE(host_->approvals.empty());
  EXPECT_TRUE(host_->sent.empty());

  // Here the reply was fine until the user emptied it in the question. That is the user's
  // decision, so the step ends as rejected and not as failed.
  host_->approval_answer = ApprovalApproved{Json{{"reply", "  "}}};
  auto blank = drive_reply_comment_run(context_, Json{{"text", "hi"}}, comment_input());
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::get<StepOutput::Rejected>(blank->result).message, kReplyLeftEmpty);
  EXPECT_TRUE(host_->sent.empty());
}

// With confirm off no question is asked. An empty note leaves content out of the body altogether,
// so the comment is resolved without an empty reply text being sent.
TEST_F(DriveKinds, ResolveWithAndWithoutANote) {
  for (const std::string note : {"", "Done in v2"}) {
    SCOPED_TRACE(note);
    host_->sent.clear();
    // The note's length makes the ids differ between the two rounds: R0, then R10.
    host_->replies.push_back(ok(Json{{"id", "R" + std::to_string(note.size())}}));
    const Json out =
        output_of(drive_resolve_comment_run(context_, Json{{"note", note}, {"confirm", false}}, comment_input()));
    EXPECT_EQ(out["note"], note);
    EXPECT_EQ(out["resolved"], true);
    Json body{{"action", "resolve"}};
    if (!note.empty()) body["content"] = note;
    EXPECT_EQ(std::get<JsonBody>(host_->sent[0].request.body).value, body);
  }
  // A 429 says nothing was done and asks for patience, so this failure may be tried again, unlike
  // the 404 for a file that is gone.
  host_->replies.push_back(drive_failure(429, "Slow down"));
  auto busy = drive_resolve_comment_run(context_, Json{{"confirm", false}}, comment_input());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().retryable);
}

}  // namespace
}  // namespace vantrel::nodes
