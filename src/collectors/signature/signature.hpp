// Whether an executable is the very file an installed package put there, and
// the checker thread that finds out path by path, caching verdicts in the
// history database so that an unchanged file is checked only once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "pipelines/store/sqlite.hpp"

namespace vantrel::collectors {

struct Signature {
  enum class Status { verified, adhoc, unsigned_, invalid, unknown, unsupported };
  Status status = Status::unknown;
  // The signer of a verified file, or why an invalid one failed.
  std::string detail;
  friend bool operator==(const Signature&, const Signature&) = default;
};

// {"status":"verified","signer":…}, {"status":"invalid","reason":…}, or the tag alone.
OrderedJson signature_json(const Signature& signature);
std::expected<Signature, std::string> read_signature(std::string_view text);

// One run of a code-signing tool: whether it started, its exit status and its
// standard error.
struct ToolRun {
  int status = 0;
  std::string standard_error;
};
// Runs the verify step, with resources ignored when asked; none when the tool
// can't start.
using VerifyStep = std::function<std::optional<ToolRun>(bool ignore_resources)>;

// The verdict a codesign-style tool gives from its display output and its
// verify step.
Signature codesign_verdict(std::string_view display_output, const VerifyStep& verify);

// Answers a verdict for one executable path.
using Verifier = std::function<Signature(const std::string& path)>;

inline constexpr char kDpkgFolder[] = "/var/lib/dpkg";

// Verdicts from dpkg's own database: the package that lists the file and the
// checksum it recorded, compared with the file's own. Reads files only and
// starts no program, so nothing can hang it.
class PackageVerifier {
 public:
  explicit PackageVerifier(std::filesystem::path dpkg_folder = kDpkgFolder);
  Signature operator()(const std::string& path);
  // Lets the owner index go; the next verdict reads dpkg's lists again.
  void forget();

 private:
  bool refresh_owners();
  std::filesystem::path dpkg_folder_;
  std::optional<std::filesystem::file_time_type> indexed_at_;
  std::vector<std::string> packages_;
  // A listed path's hash in the high bits and its package's index into
  // packages_ in the low ones, sorted. Hashes only: a desktop lists hundreds
  // of thousands of paths, and a collision is caught when the package's own
  // checksum list doesn't name the path.
  std::vector<std::uint64_t> owners_;
};

using SignatureResults = std::map<std::string, Signature>;

// What the checker publishes: the latest verdict per path, and the paths
// queued without one yet. Each behind its own lock; never both held at once.
struct SignatureTables {
  std::shared_ptr<Guarded<SignatureResults>> results = std::make_shared<Guarded<SignatureResults>>();
  std::shared_ptr<Guarded<std::set<std::string>>> pending = std::make_shared<Guarded<std::set<std::string>>>();
};

// The handle the sampler holds: ask for verdicts and read them.
struct SignatureChecker {
  std::optional<ChannelSender<std::string>> queue;
  SignatureTables tables;

  // Queues `path` unless it has a verdict or is queued already.
  void request(const std::string& path);
};

// The checker's work on one path, apart from its pauses. The cache is the
// history database's signatures table; without it every path is checked.
class SignatureCheck {
 public:
  SignatureCheck(const std::optional<std::filesystem::path>& history_path, Verifier verifier, Clock& clock);
  // Publishes the path's verdict; answers whether it was checked afresh
  // rather than taken from the cache.
  bool check(const std::string& path, const SignatureTables& tables);

 private:
  std::optional<sql::Database> cache_;
  Verifier verifier_;
  Clock& clock_;
};

// The "signature-checker" thread's body; returns once every sender is gone.
// `rest` is called once the thread has had nothing to check for a while after
// checking afresh, to let go of what only checking needs.
void check_code_signature(ChannelReceiver<std::string> queue, const SignatureTables& tables, SignatureCheck& check,
                          Clock& clock, const std::function<void()>& rest = {});

// Starts the thread; the handle is returned whether or not it started.
std::shared_ptr<SignatureChecker> start_signature_checker(const std::optional<std::filesystem::path>& history_path,
                                                          Clock& clock);

}  // namespace vantrel::collectors
