#include "platform/app_link.hpp"

namespace vantrel::platform {

bool AppLink::with(const std::function<void(AppHandle& app)>& use) {
  AppHandle* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!app_) return false;
    app = app_;
    ++using_;
  }
  // Not under the lock: a use may post something that uses the link again.
  struct Done {
    AppLink& link;
    ~Done() {
      std::lock_guard lock(link.mutex_);
      if (--link.using_ == 0) link.idle_.notify_all();
    }
  } done{*this};
  use(*app);
  return true;
}

void AppLink::cut() {
  std::unique_lock lock(mutex_);
  app_ = nullptr;
  idle_.wait(lock, [this] { return using_ == 0; });
}

}  // namespace vantrel::platform
