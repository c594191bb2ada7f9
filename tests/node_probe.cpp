// Runs one node kind of the catalogue the way the program does, for tests
// that drive it from outside with real peers. A test program, never shipped.
//
//   node_probe TYPE_ID [--settings FILE] [--input FILE] [--account ID]
//              [--data DIR] [--route HOST=PORT]... [--ca FILE] [--memory FILE]
//              [--now MS]... [--tz ZONE] [--approve yes|no|JSON|FILE]
//              [--run] [--dry-run] [--key STEP_KEY] [--find-fields]
//              [--history-key HEX|none]
//
// A trigger kind is made into one trigger object and checked once per
// --now (once at the current time without one); --run, or a kind without
// triggers, runs one step through the executor instead, retries included.
// Each check starts at its --now and time runs on from there as it really
// passes, so a check's own time limits end it as they do in the program;
// the waits between a step's attempts pass at once and move time on by as
// much. The store opens with the run-history key the keyring holds, made
// there when it has none, as the program does; --history-key gives the key
// (64 hex digits) or none, as when the keyring withholds it.
// The account is one of the data folder (DIR, else the usual one), reached
// through the accounts service and the keyring as the program reaches it.
// Requests for HOST:443 go to 127.0.0.1:PORT trusting only the --ca
// certificate. Trigger memory lives in a JSON file of key → text.
//
// Prints JSON lines: {"approval": {...}} for each question asked,
// {"retry": ...} before each retry, then per check {"check", "items"} or
// {"check", "error"}, or for a run {"output"}, {"stopped"} or {"error",
// "retryable"}, each with "attempts", and {"stored": {"input", "output"}}
// as run history would keep them. Web fetches go through the program's
// fetcher. --find-fields prints the fields the settings' answer offers, or
// {"error"}.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/engine/masking.hpp"
#include "pipelines/engine/step_attempts.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "pipelines/nodes/web/find_fields.hpp"
#include "pipelines/store/database.hpp"
#include "pipelines/store/history_crypt.hpp"
#include "pipelines/store/run_store.hpp"
#include "pipelines/store/store.hpp"
#include "pipelines/web/fetcher.hpp"
#include "support/service_routes.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t kProbeFileLimit = 16 * 1024 * 1024;

void print_line(const Json& line) { std::cout << line.dump() << std::endl; }

int probe_fail(const std::string& why) {
  std::fprintf(stderr, "node_probe: %s\n", why.c_str());
  return 2;
}

std::expected<Json, std::string> read_json_file(const std::string& path) {
  auto text = read_file(path, kProbeFileLimit);
  if (!text) return std::unexpected(path + ": " + text.error());
  auto value = parse_json(*text);
  if (!value) return std::unexpected(path + ": " + value.error());
  return std::move(*value);
}

// Time from the wall-clock time a check starts at, running on in real time;
// a sleep passes at once and moves both clocks on by its length.
class ProbeClock final : public Clock {
 public:
  explicit ProbeClock(std::uint64_t wall_ms) { set_wall_ms(wall_ms); }

  void set_wall_ms(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    wall_base_ = ms;
    steady_base_ = std::chrono::steady_clock::now();
    skipped_at_base_ = skipped_;
  }
  std::uint64_t now_ms() const override {
    std::lock_guard lock(mutex_);
    const auto ran = std::chrono::steady_clock::now() - steady_base_ + (skipped_ - skipped_at_base_);
    return wall_base_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ran).count());
  }
  Monotonic monotonic() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + skipped_;
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    if (duration.count() <= 0) return;
    std::lock_guard lock(mutex_);
    skipped_ += duration;
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds duration,
                const std::function<bool()>& done) override {
    return cv.wait_for(lock, duration, done);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t wall_base_ = 0;
  std::chrono::steady_clock::time_point steady_base_;
  std::chrono::milliseconds skipped_{0};
  std::chrono::milliseconds skipped_at_base_{0};
};

// The real host with memory in a file, a chosen zone and answers to
// approvals given on the command line.
class ProbeHost final : public PipelineHost {
 public:
  ProbeHost(std::shared_ptr<PipelinesStore> store, ProbeClock& clock, std::string memory_path,
            const date::time_zone* zone, std::optional<std::string> approve)
      : PipelineHost(std::move(store), clock),
        memory_path_(std::move(memory_path)),
        zone_(zone),
        approve_(std::move(approve)) {}

  std::optional<std::string> memory_get(std::string_view key) override {
    const Json memory = read_memory();
    const auto it = memory.is_object() ? memory.find(std::string(key)) : memory.end();
    if (it == memory.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  void memory_put(std::string_view key, std::string_view value) override {
    if (memory_path_.empty()) return;
    Json memory = read_memory();
    if (!memory.is_object()) memory = Json::object();
    memory[std::string(key)] = std::string(value);
    if (auto ok = write_file_atomic(memory_path_, memory.dump(2)); !ok) {
      std::fprintf(stderr, "node_probe: can't write the memory file: %s\n", ok.error().c_str());
    }
  }
  const date::time_zone* time_zone() override { return zone_; }
  ApprovalAnswer request_approval(ApprovalRequest request) override {
    print_line(Json{{"approval", {{"title", request.title}, {"message", request.message}, {"data", request.data}}}});
    if (!approve_ || *approve_ == "no") return ApprovalDeclined{};
    if (*approve_ == "yes") return ApprovalApproved{request.data};
    auto edited = approve_->starts_with("{") ? parse_json(*approve_) : read_json_file(*approve_);
    if (!edited) {
      std::fprintf(stderr, "node_probe: the approval isn't JSON: %s\n", edited.error().c_str());
      return ApprovalNoAnswer{};
    }
    return ApprovalApproved{std::move(*edited)};
  }

 private:
  Json read_memory() const {
    if (memory_path_.empty() || !std::filesystem::exists(memory_path_)) return Json::object();
    auto memory = read_json_file(memory_path_);
    return memory ? std::move(*memory) : Json::object();
  }

  std::string memory_path_;
  const date::time_zone* zone_;
  std::optional<std::string> approve_;
};

class NoRunStore final : public RunStore {
 public:
  void record_run(const RunRecord&) override {}
  void park_run(const Parked&) override {}
  void remove_parked_run(std::string_view) override {}
};

Json step_error_json(const nodes::StepError& error) {
  Json out{{"error", error.message}, {"retryable", error.retryable}};
  if (error.wait) out["wait"] = *error.wait;
  return out;
}

struct ProbeArgs {
  std::string type_id;
  Json settings = Json::object();
  Json input;
  std::optional<std::string> account;
  std::optional<std::string> data_dir;
  std::vector<std::pair<std::string, std::uint16_t>> routes;
  std::string ca_pem;
  std::string memory_path;
  std::vector<std::uint64_t> nows;
  const date::time_zone* zone = nullptr;
  std::optional<std::string> approve;
  bool run = false;
  bool dry_run = false;
  bool find_fields = false;
  std::string key = "probe/step";
  // Unset: the keyring's, as the program loads it.
  std::optional<std::optional<HistoryKey>> history_key;
};

std::expected<ProbeArgs, std::string> read_args(int argc, char** argv) {
  ProbeArgs args;
  args.zone = nodes::local_time_zone();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (!arg.starts_with("--")) {
      if (!args.type_id.empty()) return std::unexpected("two node kinds given");
      args.type_id = arg;
    } else if (arg == "--run") {
      args.run = true;
    } else if (arg == "--dry-run") {
      args.dry_run = true;
    } else if (arg == "--find-fields") {
      args.find_fields = true;
    } else if (!has_value) {
      return std::unexpected(std::string(arg) + " needs a value");
    } else {
      const std::string value = argv[++i];
      if (arg == "--settings" || arg == "--input") {
        auto json = read_json_file(value);
        if (!json) return std::unexpected(json.error());
        (arg == "--settings" ? args.settings : args.input) = std::move(*json);
      } else if (arg == "--account") {
        args.account = value;
      } else if (arg == "--data") {
        args.data_dir = value;
      } else if (arg == "--route") {
        const auto eq = value.find('=');
        if (eq == std::string::npos) return std::unexpected("--route wants HOST=PORT");
        args.routes.emplace_back(value.substr(0, eq),
                                 static_cast<std::uint16_t>(std::strtoul(value.c_str() + eq + 1, nullptr, 10)));
      } else if (arg == "--ca") {
        auto pem = read_file(value, kProbeFileLimit);
        if (!pem) return std::unexpected(value + ": " + pem.error());
        args.ca_pem = std::move(*pem);
      } else if (arg == "--memory") {
        args.memory_path = value;
      } else if (arg == "--now") {
        args.nows.push_back(std::strtoull(value.c_str(), nullptr, 10));
      } else if (arg == "--tz") {
        try {
          args.zone = date::locate_zone(value);
        } catch (const std::exception&) {
          return std::unexpected("unknown time zone " + value);
        }
      } else if (arg == "--approve") {
        args.approve = value;
      } else if (arg == "--key") {
        args.key = value;
      } else if (arg == "--history-key") {
        if (value == "none") {
          args.history_key.emplace(std::nullopt);
        } else {
          auto bytes = value.size() == 64 ? hex_decode(value) : std::nullopt;
          if (!bytes) return std::unexpected("--history-key wants 64 hex digits or none");
          args.history_key.emplace(HistoryKey{std::move(*bytes)});
        }
      } else {
        return std::unexpected("unknown option " + std::string(arg));
      }
    }
  }
  if (args.type_id.empty()) return std::unexpected("no node kind given");
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: the account service's request threads may still be
  // ending when main returns, and OpenSSL's own clean-up at exit would free
  // their per-thread state from under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto args = read_args(argc, argv);
  if (!args) return probe_fail(args.error());
  const auto& catalogue = nodes::node_catalogue();
  const nodes::NodeSpec* kind = catalogue->find(args->type_id);
  if (!kind) return probe_fail("no node kind " + args->type_id);
  for (const auto& [host, port] : args->routes) testing::route_host(host, 443, port, args->ca_pem);

  auto dir = args->data_dir ? ensure_data_dir(*args->data_dir) : ensure_data_dir();
  if (!dir) return probe_fail(dir.error());
  auto opened = open_pipelines_database(*dir);
  if (!opened) return probe_fail(opened.error());
  std::optional<HistoryKey> history_key;
  if (args->history_key) {
    history_key = std::move(*args->history_key);
  } else {
    HistoryKeyState loaded = load_history_key(SecretStore());
    if (!loaded.key) std::fprintf(stderr, "node_probe: no run-history key: %s\n", loaded.missing_reason.c_str());
    history_key = std::move(loaded.key);
  }
  auto store = PipelinesStore::open(std::move(opened->db), std::move(history_key));
  auto accounts = make_account_service(store, SecretStore());

  if (args->nows.empty()) args->nows.push_back(wall_ms());
  ProbeClock clock(args->nows.front());
  auto host = std::make_shared<ProbeHost>(store, clock, args->memory_path, args->zone, args->approve);
  host->slots().request_sender.set(account_request_sender(accounts));
  auto mailboxes = std::make_shared<MailboxPool>(accounts, shared_system_clock());
  host->slots().mailbox_sender.set(mailbox_sender(mailboxes));
  host->slots().web_fetcher.set(web_fetch_sender(make_web_fetcher(system_clock())));
  if (args->find_fields) {
    auto found = find_fields_task(args->settings, *host);
    if (found) {
      std::cout << found_fields_json(*found).dump() << std::endl;
    } else {
      print_line(Json{{"error", found.error()}});
    }
    return found ? 0 : 1;
  }

  if (kind->make_trigger && !args->run) {
    auto trigger = kind->make_trigger(args->settings, TriggerContext{args->key, args->account, host});
    if (!trigger) return probe_fail("the kind made no trigger");
    int failures = 0;
    for (std::size_t i = 0; i < args->nows.size(); ++i) {
      clock.set_wall_ms(args->nows[i]);
      auto checked = trigger->check(args->nows[i]);
      Json line{{"check", i + 1}};
      if (checked) {
        line["items"] = std::move(*checked);
      } else {
        line.update(step_error_json(checked.error()));
        ++failures;
      }
      if (auto wait = trigger->wait_until()) line["waitUntil"] = *wait;
      print_line(line);
    }
    return failures == 0 ? 0 : 1;
  }

  Node node;
  node.id = "step";
  node.kind = kind->kind;
  node.type_id = kind->type_id;
  node.config = args->settings;
  Workflow workflow;
  workflow.id = "probe";
  workflow.name = "Probe";
  workflow.nodes.push_back(node);
  NoRunStore runs;
  std::vector<std::string> hidden;
  const StepEnvironment env{*catalogue, host, runs, clock};
  const StepRunOptions options{"probe-run", &hidden, args->account, args->dry_run, 0, std::nullopt};
  auto outcome = run_node_step(env, workflow, *kind, node, args->input, options,
                               [](std::uint32_t attempt, std::string_view message, bool given, std::uint64_t wait) {
                                 print_line(Json{{"retry", attempt},
                                                 {"message", std::string(message)},
                                                 {"waitGiven", given},
                                                 {"waitMs", wait}});
                               });
  Json line;
  if (!outcome.result) {
    line = step_error_json(outcome.result.error());
  } else if (const auto* output = std::get_if<StepOutput::Output>(&outcome.result->result)) {
    line = {{"output", output->value}};
  } else if (const auto* routed = std::get_if<StepOutput::Routed>(&outcome.result->result)) {
    line = {{"output", routed->value}, {"port", routed->port}};
  } else if (const auto* rejected = std::get_if<StepOutput::Rejected>(&outcome.result->result)) {
    line = {{"stopped", rejected->message}};
  } else {
    line = {{"stopped", std::get<StepOutput::Expired>(outcome.result->result).message}};
  }
  line["attempts"] = outcome.attempts;
  print_line(line);
  const Json* kept = line.contains("output") ? &line["output"] : nullptr;
  Json stored = Json::object();
  stored["input"] = stored_step_value(args->input, hidden, false);
  stored["output"] = kept ? stored_step_value(*kept, hidden, false) : Json();
  print_line(Json{{"stored", std::move(stored)}});
  return outcome.result ? 0 : 1;
}
