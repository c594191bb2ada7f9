// One launch of the pipelines service over a data folder and the session's
// keyring, for tests/park_restart: "first" saves a pipeline that asks for an
// approval, runs it and waits there until it is killed; "locked" starts and
// stops again (the keyring is gone); "second" approves what the resumed run
// asks for and waits for the run to end. Each prints what the page was sent.
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/clock.hpp"
#include "pipelines/engine/turns.hpp"
#include "pipelines/kinds/approvals.hpp"
#include "pipelines/pipelines.hpp"
#include "pipelines/store/store.hpp"
#include "support/fake_app.hpp"
#include "support/fake_kinds.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel;

// The newest waiting-approvals event the page was sent, once it lists one.
std::optional<Json> listed_approval(testing::FakeApp& app) {
  for (int i = 0; i < 1000; ++i) {
    const auto events = app.events_now();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->event != kApprovalsEvent) continue;
      Json list = Json::parse(it->payload);
      if (list.size() == 1) return list[0];
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string run_status(PipelinesStore& store, const std::string& run_id) {
  auto access = store.access();
  if (!access) return "unavailable";
  auto stmt = access->db().prepare(
      "SELECT status || ' ' || (SELECT count(*) FROM parked_runs WHERE run_id = ?1) FROM runs WHERE id = ?1");
  if (!stmt) return stmt.error();
  std::string status = "none";
  (void)stmt->bind(1, run_id).each_row([&](const sql::Statement& row) -> sql::Status {
    status = row.text(0);
    return {};
  });
  return status;
}

int fail(const char* why) {
  std::fprintf(stderr, "park_restart_probe: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: run threads may still be ending when main returns, and OpenSSL's own
  // clean-up at exit would free their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (argc != 3) return fail("usage: park_restart_probe first|locked|second <data folder>");
  const std::string mode = argv[1];
  auto& app = *new testing::FakeApp();  // run threads outlive main's end
  Pipelines p = start_pipelines({std::filesystem::path(argv[2]), SecretStore(), shared_system_clock(), &app,
                                 testing::fake_kinds()});
  if (!p.start->wait_until_done(60s)) return fail("the start thread never finished");
  if (mode == "locked") {
    std::printf("store %s\n", p.store->access() ? "open" : p.store->access().error().c_str());
    return 0;
  }

  if (mode == "first") {
    const Workflow asking = testing::GraphBuilder("asking", "Asking")
                                .trigger("t")
                                .node("ask", "test.ask", {{"limitMs", 3'600'000}}, NodeKind::approval)
                                .edge("t", "ask")
                                .build();
    {
      auto access = p.store->access();
      if (!access) return fail(access.error().c_str());
      if (!save_workflow(access->db(), asking)) return fail("can't save the pipeline");
    }
    start_run(p.engine, asking, "t", Json{{"item", 1}});
  }
  auto approval = listed_approval(app);
  if (!approval) return fail("no approval was listed");
  std::printf("listed %s %s %llu\n", (*approval)["runId"].get<std::string>().c_str(),
              (*approval)["id"].get<std::string>().c_str(),
              static_cast<unsigned long long>((*approval)["expiresAt"].get<std::uint64_t>()));
  std::fflush(stdout);
  if (mode == "first") {
    for (;;) std::this_thread::sleep_for(1h);  // until killed
  }

  const std::string run_id = (*approval)["runId"].get<std::string>();
  if (!p.approvals->decide_approval((*approval)["id"].get<std::string>(), ApprovalApproved{(*approval)["data"]})) {
    return fail("the approval could not be decided");
  }
  std::string status;
  for (int i = 0; i < 1000; ++i) {
    status = run_status(*p.store, run_id);
    if (status == "succeeded 0") break;
    std::this_thread::sleep_for(10ms);
  }
  std::printf("ended %s %s\n", run_id.c_str(), status.c_str());
  return 0;
}
