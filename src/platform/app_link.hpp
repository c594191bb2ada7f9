// The application as threads that may outlive it reach it: a run's step, a
// check or a ticker still going when the program quits. Those threads hold
// the link, never the application: once quitting cuts it, what they post
// does nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/app.hpp"

namespace vantrel::platform {

class AppLink {
 public:
  explicit AppLink(AppHandle* app) : app_(app) {}
  AppLink(const AppLink&) = delete;
  AppLink& operator=(const AppLink&) = delete;

  // Runs `use` with the application unless the link was cut; answers whether it ran.
  bool with(const std::function<void(AppHandle& app)>& use);
  // Waits for the uses in progress; every later one does nothing. Each use
  // is short (an event, a window request, a clipboard read with its own
  // time limit), so this waits no longer than they take.
  void cut();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  AppHandle* app_;
  std::size_t using_ = 0;
};

}  // namespace vantrel::platform
