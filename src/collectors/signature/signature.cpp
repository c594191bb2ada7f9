/*
 * Turns an executable's path into a signature verdict and publishes it for other threads. A
 * request puts the path in the pending set and on the queue; the checker thread takes it off,
 * looks for a cached verdict by path, size and modification time, and runs the verifier when there
 * is none. The verifier it starts with compares the file's MD5 with the one dpkg recorded, finding
 * the package through an index built on demand. The verdict goes into the results table before the
 * path leaves the pending set. After a quiet spell the thread drops the index.
 */
#include "collectors/signature/signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/thread.hpp"
#include "history/database.hpp"

namespace vantrel::collectors {
namespace {

using Status = Signature::Status;

constexpr std::chrono::milliseconds kBetweenFreshChecks{25};
// The wait while there is no index to let go. When it runs out the loop just waits again, so its
// length changes no verdict.
constexpr std::chrono::hours kIdleWait{24};
// The owner index takes megabytes and is needed in bursts: at start and when
// new programs run.
constexpr std::chrono::seconds kRestAfter{60};

// An index entry is one 64-bit number: the upper 44 bits come from the path's hash, the lower 20
// hold the package's position, from 0 to 1,048,575.
constexpr int kPackageBits = 20;
constexpr std::uint64_t kPackageMask = (std::uint64_t{1} << kPackageBits) - 1;
// The cleared low bits leave room to OR a position in. Different paths can share a key, so a match
// still has to be confirmed by name.
std::uint64_t listed_key(std::string_view listed) { return std::hash<std::string_view>{}(listed) & ~kPackageMask; }

struct StatusName {
  Status status;
  std::string_view name;
};
// Read in both directions, by signature_json and read_signature. Cached rows hold these names:
// after a rename the old rows no longer parse and their files are checked again.
constexpr std::array<StatusName, 6> kStatusNames = {{
    {Status::verified, "verified"},
    {Status::adhoc, "adhoc"},
    {Status::unsigned_, "unsigned"},
    {Status::invalid, "invalid"},
    {Status::unknown, "unknown"},
    {Status::unsupported, "unsupported"},
}};

// Shortens a certificate's name to the signer: "Developer ID Application: Example Ltd (AB12)"
// becomes "Example Ltd". With "Apple Development:" in front, the result is "Example Ltd
// (development certificate)".
std::string signer_from(const std::optional<std::string_view>& authority) {
  if (!authority) return "unknown signer";
  if (*authority == "Apple Mac OS Application Signing") return "Mac App Store";
  if (*authority == "Software Signing") return "Apple";
  std::string_view left = *authority;
  if (auto colon = left.find(": "); colon != std::string_view::npos) left.remove_prefix(colon + 2);
  if (!left.empty() && left.ends_with(')')) {
    // The last " (" is the cut, so brackets inside the name stay: "Example (UK) Ltd (AB12)" gives
    // "Example (UK) Ltd".
    if (auto open = left.rfind(" ("); open != std::string_view::npos) left = left.substr(0, open);
  }
  if (authority->starts_with("Apple Development:")) return std::string(left) + " (development certificate)";
  return std::string(left);
}

Signature verified(std::string signer) { return {Status::verified, std::move(signer)}; }

// The file's MD5 as dpkg records it; none when it can't be read. GLib's own
// digest: OpenSSL's would load its provider tables into the program just to
// check an executable.
std::optional<std::string> md5_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_MD5), g_checksum_free);
  bool ok = sum != nullptr;
  std::array<char, 65536> buffer;
  while (ok) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    // End of file and failure both leave the loop here, so the descriptor is closed either way;
    // `ok` tells them apart afterwards.
    if (got <= 0) break;
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(buffer.data()), got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // The text belongs to the checksum object, which is freed on return, so it is copied out.
  return std::string(g_checksum_get_string(sum.get()));
}

// The checksum `package` recorded for `listed` (an absolute path); none when
// the package lists none or its file doesn't read.
std::optional<std::string> recorded_md5(const std::filesystem::path& info, const std::string& package,
                                        std::string_view listed) {
  std::ifstream in(info / (package + ".md5sums"));
  if (!in) return std::nullopt;
  // `listed` must not be empty, or substr throws. "/usr/bin/ls" becomes "usr/bin/ls".
  const std::string_view relative = listed.substr(1);
  for (std::string line; std::getline(in, line);) {
    // "<md5>  <path without its leading slash>"
    auto gap = line.find("  ");
    if (gap == std::string::npos) continue;
    // The first double space is the divider, so a path that itself holds two spaces is still
    // compared whole.
    if (std::string_view(line).substr(gap + 2) == relative) return line.substr(0, gap);
  }
  return std::nullopt;
}

// A package name without its architecture ("libc6:amd64" is "libc6").
std::string_view display_name(std::string_view package) { return package.substr(0, package.find(':')); }

std::optional<std::int64_t> mtime_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// What ties a cached verdict to the file besides its path. A new size or modification second makes
// the stored row miss.
struct CacheKey {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

std::optional<CacheKey> cache_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto mtime = mtime_seconds(st);
  if (!mtime) return std::nullopt;
  return CacheKey{static_cast<std::int64_t>(st.st_size), *mtime};
}

// An unknown verdict can come from a file or folder that failed to read for a moment. Stored, it
// would be repeated until the file changed.
bool worth_caching(const Signature& signature) {
  return signature.status == Status::verified || signature.status == Status::adhoc ||
         signature.status == Status::unsigned_ || signature.status == Status::invalid;
}

}  // namespace

// The detail is written for verified and invalid alone, the two statuses for which read_signature
// insists on one.
OrderedJson signature_json(const Signature& signature) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [status, name] : kStatusNames) {
    if (status == signature.status) out["status"] = name;
  }
  if (signature.status == Status::verified) out["signer"] = signature.detail;
  if (signature.status == Status::invalid) out["reason"] = signature.detail;
  return out;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("a signature is an object"));
  auto status = value->find("status");
  if (status == value->end() || !status->is_string()) return std::unexpected(std::string("no status"));
  const auto& name = status->get_ref<const std::string&>();
  for (const auto& [kind, kind_name] : kStatusNames) {
    if (kind_name != name) continue;
    if (kind != Status::verified && kind != Status::invalid) return Signature{kind, {}};
    const char* member = kind == Status::verified ? "signer" : "reason";
    auto detail = value->find(member);
    if (detail == value->end() || !detail->is_string()) return std::unexpected(fmt::format("no {}", member));
    return Signature{kind, detail->get<std::string>()};
  }
  return std::unexpected("unknown status " + name);
}

// Settles what it can from the display text first: nothing readable, no signature, or an ad hoc
// one. Only then is `verify` called, once or, for an obsolete envelope, twice.
Signature codesign_verdict(std::string_view display, const VerifyStep& verify) {
  if (display.find("No such file") != std::string_view::npos ||
      display.find("Operation not permitted") != std::string_view::npos) {
    return {Status::unknown, {}};
  }
  if (display.find("code object is not signed at all") != std::string_view::npos) return {Status::unsigned_, {}};
  bool identity = false;
  bool adhoc = false;
  std::optional<std::string_view> authority;
  for (auto line : lines_of(display)) {
    if (line.starts_with("Identifier=")) identity = true;
    if (trim_unicode_space(line) == "Signature=adhoc") adhoc = true;
    if (!authority && line.starts_with("Authority=")) authority = trim_unicode_space(line.substr(10));
  }
  if (!identity) return {Status::unsigned_, {}};
  if (adhoc) return {Status::adhoc, {}};

  auto first = verify(false);
  if (!first) return {Status::unknown, {}};
  if (first->status == 0) return verified(signer_from(authority));
  std::string complaint = first->standard_error;
  std::vector<std::string_view> said;
  for (auto line : lines_of(complaint)) {
    if (!trim_unicode_space(line).empty()) said.push_back(line);
  }
  // all_of holds for an empty range, so a tool that said nothing is ruled out first. One line
  // about anything else also prevents the second try.
  const bool only_obsolete_envelope =
      !said.empty() && std::all_of(said.begin(), said.end(), [](std::string_view line) {
        return line.find("resource envelope is obsolete") != std::string_view::npos;
      });
  if (only_obsolete_envelope) {
    if (auto again = verify(true)) {
      if (again->status == 0) return verified(signer_from(authority));
      // The views in `said` point into the old text, so they must not be read after this
      // assignment.
      complaint = again->standard_error;
    }
  }
  auto lines = lines_of(complaint);
  if (lines.empty()) return {Status::invalid, "verification failed"};
  return {Status::invalid, std::string(trim_unicode_space(lines.back()))};
}

PackageVerifier::PackageVerifier(std::filesystem::path dpkg_folder) : dpkg_folder_(std::move(dpkg_folder)) {}

// The owner index, rebuilt when the info folder changes (a package came or went).
bool PackageVerifier::refresh_owners() {
  const auto info = dpkg_folder_ / "info";
  std::error_code error;
  // Read before the lists are: if the folder changes during the scan, the older time is kept and
  // the next call rebuilds.
  const auto changed = std::filesystem::last_write_time(info, error);
  if (error) return false;
  if (indexed_at_ == changed) return true;
  forget();
  // Stepped with an error code: a folder that fails while dpkg works on it
  // must not throw on the checker's thread.
  for (std::filesystem::directory_iterator it(info, error), end; !error && it != end; it.increment(error)) {
    const auto& file = it->path();
    if (file.extension() != ".list") continue;
    std::ifstream in(file);
    if (!in) continue;
    const auto index = static_cast<std::uint64_t>(packages_.size());
    // A position beyond 20 bits would spill into the hash part and point at a wrong package, so
    // the whole index is given up.
    if (index > kPackageMask) {
      forget();
      return false;
    }
    packages_.push_back(file.stem().string());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) owners_.push_back(listed_key(line) | index);
    }
  }
  if (error) {
    forget();
    return false;
  }
  // The lookup is a binary search followed by a walk over neighbours, so equal keys must lie side
  // by side.
  std::sort(owners_.begin(), owners_.end());
  owners_.shrink_to_fit();
  // Set last, so that a scan that failed leaves it empty and the next call starts again.
  indexed_at_ = changed;
  return true;
}

void PackageVerifier::forget() {
  // Swapped out rather than cleared, so the memory goes back.
  std::vector<std::uint64_t>().swap(owners_);
  std::vector<std::string>().swap(packages_);
  indexed_at_.reset();
}

// Unsigned means no package lists the path, invalid that the recorded checksum differs, and
// unknown that something couldn't be read or no owner recorded a checksum.
Signature PackageVerifier::operator()(const std::string& path) {
  // A file that is gone or that we may not read gets no verdict.
  if (::access(path.c_str(), R_OK) != 0) return {Status::unknown, {}};
  if (!refresh_owners()) return {Status::unknown, {}};
  // Merged /usr: a package lists /bin/ls, and the process runs /usr/bin/ls.
  const auto owners_of = [this](std::string_view listed) {
    const auto key = listed_key(listed);
    // The key's low bits are zero, so it sorts no later than any entry for the path. If packages 3
    // and 7 list it, the range holds key|3 and key|7.
    const auto from = std::lower_bound(owners_.begin(), owners_.end(), key);
    auto to = from;
    while (to != owners_.end() && (*to & ~kPackageMask) == key) ++to;
    return std::pair{from, to};
  };
  std::string listed = path;
  auto owners = owners_of(listed);
  if (owners.first == owners.second) {
    // "/usr/bin/ls" is retried as "/bin/ls", and "/bin/ls" as "/usr/bin/ls". `listed` keeps the
    // spelling that was looked up last, because the checksum list is searched for that same one.
    listed = path.starts_with("/usr/") ? path.substr(4) : "/usr" + path;
    owners = owners_of(listed);
  }
  if (owners.first == owners.second) return {Status::unsigned_, {}};
  for (auto it = owners.first; it != owners.second; ++it) {
    const auto& package = packages_[*it & kPackageMask];
    auto recorded = recorded_md5(dpkg_folder_ / "info", package, listed);
    // The package has no checksum for this path, or the entry was a hash collision. Another owner
    // may still settle it.
    if (!recorded) continue;
    // The first owner with a recorded checksum decides, so the file is hashed at most once per
    // call.
    auto actual = md5_of_file(path);
    if (!actual) return {Status::unknown, {}};
    const std::string name(display_name(package));
    if (*actual == *recorded) return verified("package " + name);
    return {Status::invalid, "differs from the file package " + name + " installed"};
  }
  return {Status::unknown, {}};
}

void SignatureChecker::request(const std::string& path) {
  if (!queue) return;
  if (tables.results->lock()->contains(path)) return;
  {
    auto pending = tables.pending->lock();
    // The insert fails for a path already waiting, so repeated requests put it on the queue once.
    if (!pending->insert(path).second) return;
  }
  queue->send(path);
}

SignatureCheck::SignatureCheck(const std::optional<std::filesystem::path>& history_path, Verifier verifier,
                               Clock& clock)
    : verifier_(std::move(verifier)), clock_(clock) {
  // Without the cache every path is checked afresh; nothing to tell the user.
  if (history_path) {
    if (auto db = history::open_history_db(*history_path)) cache_ = std::move(*db);
  }
}

bool SignatureCheck::check(const std::string& path, const SignatureTables& tables) {
  // Taken before the verifier reads the file, so a file replaced during the check doesn't get the
  // old verdict stored under its new size and time.
  const auto key = cache_key(path);
  std::optional<Signature> verdict;
  if (key && cache_) {
    if (auto stmt = cache_->cached("SELECT result FROM signatures WHERE path = ?1 AND size = ?2 AND mtime = ?3")) {
      (*stmt)->bind(1, path).bind(2, key->size).bind(3, key->mtime);
      if (auto row = (*stmt)->step(); row && *row) {
        // A stored text that doesn't parse counts as a miss and leads to a fresh check.
        if (auto cached = read_signature((*stmt)->text(0))) verdict = std::move(*cached);
      }
    }
  }
  const bool fresh = !verdict;
  if (fresh) {
    verdict = verifier_(path);
    if (key && cache_ && worth_caching(*verdict)) {
      // A failed write costs another check later; the verdict is published either way.
      if (auto stmt = cache_->cached("INSERT OR REPLACE INTO signatures VALUES (?1, ?2, ?3, ?4, ?5)")) {
        (*stmt)
            ->bind(1, path)
            .bind(2, key->size)
            .bind(3, key->mtime)
            .bind(4, write_json(signature_json(*verdict)))
            .bind(5, sql::to_sql_time(clock_.now_ms()));
        (void)(*stmt)->run();
      }
    }
  }
  (*tables.results->lock())[path] = std::move(*verdict);
  // Erased after publishing, so the path is in at least one table throughout. In the other order a
  // request could find it in neither and queue it again.
  tables.pending->lock()->erase(path);
  return fresh;
}

void check_code_signature(ChannelReceiver<std::string> queue, const SignatureTables& tables, SignatureCheck& check,
                          Clock& clock, const std::function<void()>& rest) {
  // Set by fresh checks alone. While it holds, waits last 60 seconds; the first one that passes
  // without a message calls `rest`, and the 24-hour waits resume.
  bool checked_since_rest = false;
  for (;;) {
    auto got = queue.receive_for(clock, checked_since_rest ? std::chrono::milliseconds(kRestAfter) : std::chrono::milliseconds(kIdleWait));
    if (got.status == ChannelReceiver<std::string>::Status::closed) return;
    if (!got.message) {
      if (checked_since_rest && rest) rest();
      checked_since_rest = false;
      continue;
    }
    const std::string* path = &*got.message;
    if (check.check(*path, tables)) {
      checked_since_rest = true;
      clock.sleep_for(kBetweenFreshChecks);
    }
  }
}

std::shared_ptr<SignatureChecker> start_signature_checker(const std::optional<std::filesystem::path>& history_path,
                                                          Clock& clock) {
  auto [sender, receiver] = make_channel<std::string>();
  auto checker = std::make_shared<SignatureChecker>();
  checker->queue.emplace(std::move(sender));
  auto body = std::make_shared<ChannelReceiver<std::string>>(std::move(receiver));
  // The thread is detached and holds the clock by reference, so the clock must outlive it. The
  // copied tables share their pointers with the handle, so both see the same verdicts.
  auto started = spawn_named("signature-checker", [body, tables = checker->tables, history_path, &clock] {
    // The cache connection is opened here, on the thread that owns it.
    auto packages = std::make_shared<PackageVerifier>();
    // The verifier and the rest callback share one PackageVerifier, so forget() drops the very
    // index the checks use. Both run on this thread, so it needs no lock.
    SignatureCheck check(history_path, [packages](const std::string& path) { return (*packages)(path); }, clock);
    check_code_signature(std::move(*body), tables, check, clock, [packages] { packages->forget(); });
  });
  if (!started) {
    diag_line("signature checks disabled: " + started.error());
    return checker;
  }
  started->detach();
  return checker;
}

}  // namespace vantrel::collectors
