// Whether WebKit can make the sandbox its page processes run in. WebKit
// starts each of them through bubblewrap, which needs namespaces of its own
// (a user namespace, unless it runs as root); where the system refuses them
// (a chroot, user namespaces switched off or restricted by the kernel or a
// security module) WebKit stops the whole program. The check starts bwrap as
// WebKit does while the rest of start-up goes on, and is asked before the
// first web view.
#pragma once

#include <optional>
#include <string>

#include "platform/helper_process.hpp"

namespace vantrel::platform {

inline constexpr char kWebSandboxRefused[] =
    "Vantrel can't open its window because this system doesn't let its web view make its sandbox: allow unprivileged "
    "user namespaces (kernel.unprivileged_userns_clone=1, user.max_user_namespaces above 0, or an AppArmor profile "
    "that lets bwrap use them), and don't start it in a chroot.";

// The program WebKit starts its sandbox with.
inline constexpr char kBubblewrap[] = "/usr/bin/bwrap";

class WebSandboxCheck {
 public:
  // Starts bwrap, or nothing where WebKit won't use it.
  static WebSandboxCheck start();

  // Waits for the answer: none when the sandbox can be made (or when bwrap
  // couldn't be asked: WebKit then says why itself), else bwrap's own words.
  std::optional<std::string> refusal();

 private:
  std::optional<HelperProcess> bwrap_;
};

}  // namespace vantrel::platform
