#include "sandbox/confine.hpp"

#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sandbox/sanitizer_build.hpp"

namespace vantrel::runner {

namespace {

std::string errno_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// The ruleset attribute as newer kernels read it; older ones take only the
// first member, and the size passed says how much is there.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};

// File rights by the Landlock ABI that brought them: 13 in the first, then
// refer, truncate and (in the fifth) device ioctl.
uint64_t file_rights(long abi) {
  if (abi >= 5) return (uint64_t{1} << 16) - 1;
  if (abi >= 3) return (uint64_t{1} << 15) - 1;
  if (abi >= 2) return (uint64_t{1} << 14) - 1;
  return (uint64_t{1} << 13) - 1;
}
constexpr uint64_t tcp_bind_and_connect = 0b11;  // from the fourth ABI

struct Capabilities {
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
  bool any() const {
    for (const auto& set : sets) {
      if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) return true;
    }
    return false;
  }
};

std::expected<Capabilities, int> read_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  Capabilities caps;
  if (::syscall(SYS_capget, &header, caps.sets) != 0) return std::unexpected(errno);
  return caps;
}

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

void close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  rlimit limit{};
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                              : 65536;
  for (int fd = 3; fd < top; ++fd) ::close(fd);
}

std::expected<void, std::string> drop_capabilities() {
  auto held = read_capabilities();
  if (!held) return std::unexpected(errno_text("capabilities", held.error()));
  // Ambient ones are always among the permitted and inheritable ones.
  if (!held->any()) return {};
  // Rights over the rest of the computer end where its user namespace does,
  // and a mount namespace of our own keeps its mounts out of reach. Where
  // user namespaces are refused, a mount namespace alone while root may.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) (void)::unshare(CLONE_NEWNS);
  // The bounding set needs the right to change it, which a new user
  // namespace gives; without it, programs can't be started anyway.
  for (unsigned long cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Empty permitted and inheritable sets clear the ambient one too.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  Capabilities none;
  if (::syscall(SYS_capset, &header, none.sets) != 0) return std::unexpected(errno_text("capabilities", errno));
  auto left = read_capabilities();
  if (!left) return std::unexpected(errno_text("capabilities", left.error()));
  if (left->any()) return std::unexpected("capabilities: some are still held");
  return {};
}

std::expected<void, std::string> forbid_new_privileges() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(errno_text("no_new_privs", errno));
  return {};
}

std::expected<bool, std::string> restrict_files_and_network() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    // Not built into the kernel, or turned off at boot: go on without it.
    if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return std::unexpected(errno_text("landlock", errno));
  }
  RulesetAttr attr{file_rights(abi), abi >= 4 ? tcp_bind_and_connect : 0};
  size_t size = abi >= 4 ? sizeof attr : sizeof attr.handled_access_fs;
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return std::unexpected(errno_text("landlock", errno));
  long applied = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  int error = errno;
  ::close(ruleset);
  if (applied != 0) return std::unexpected(errno_text("landlock", error));
  return true;
}

std::expected<void, std::string> load_system_call_filter() {
  std::unique_ptr<void, FilterDeleter> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return std::unexpected("seccomp: can't make a filter");
  int failed = 0;
  auto allow = [&](int call, auto... conditions) {
    int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...);
    if (rc != 0 && failed == 0) failed = rc;
  };
  allow(SCMP_SYS(read), SCMP_A0(SCMP_CMP_EQ, 0));
  allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, 1));
  allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, 2));
  for (int call : {SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                   SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
                   SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
                   SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigaction), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
                   SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group),
                   // The kernel's own, on the process's behalf: it goes on with a
                   // call a stop interrupted (a tracer attaching, for one), a call
                   // the filter let through to begin with.
                   SCMP_SYS(restart_syscall)}) {
    allow(call);
  }
  // Memory, but never executable memory.
  allow(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  allow(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  // Threads of this process (the epoch ticker), never a new process. clone3
  // hides its flags from the filter; refused, glibc falls back to clone.
  allow(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  if (int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); rc != 0 && failed == 0) {
    failed = rc;
  }
  // glibc installs its thread signal handler on the first new thread; an
  // abort may signal this process itself, and only it.
  allow(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
#ifdef VANTREL_RUNNER_ASAN
  // The sanitizer reads each new thread's stack through glibc, which asks
  // for the thread's processors on the way, and gives it a signal stack of
  // its own for reporting a stack overflow.
  allow(SCMP_SYS(sched_getaffinity));
  allow(SCMP_SYS(sigaltstack));
#endif
  if (failed != 0) return std::unexpected(errno_text("seccomp", -failed));
  if (int rc = seccomp_load(ctx.get()); rc != 0) return std::unexpected(errno_text("seccomp", -rc));
  return {};
}

std::expected<void, std::string> confine_process() {
  close_inherited_descriptors();
  if (auto step = drop_capabilities(); !step) return step;
  if (auto step = forbid_new_privileges(); !step) return step;
  if (auto step = restrict_files_and_network(); !step) return std::unexpected(step.error());
  return load_system_call_filter();
}

}  // namespace vantrel::runner
