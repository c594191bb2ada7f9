// Shared states looked up by their type: each type has at most one instance,
// registered once and kept until the program ends.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace vantrel::platform {

class ManagedStates {
 public:
  // False, and nothing changes, when a state of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // Null when no state of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vantrel::platform
