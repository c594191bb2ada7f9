// A map that keeps at most so many entries, forgetting the one written
// longest ago: for what a service keeps per host and account while the
// program runs. Not guarded: its owner holds a lock around it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <utility>

namespace vantrel::nodes {

template <class Key, class Value>
class LruMap {
 public:
  explicit LruMap(std::size_t limit) : limit_(limit) {}
  void put(const Key& key, Value value) {
    if (auto found = entries_.find(key); found != entries_.end()) {
      order_.erase(found->second.second);
      entries_.erase(found);
    }
    order_.push_front(key);
    entries_.emplace(key, std::pair{std::move(value), order_.begin()});
    while (entries_.size() > limit_) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
  }
  const Value* get(const Key& key) const {
    auto found = entries_.find(key);
    return found != entries_.end() ? &found->second.first : nullptr;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t limit_;
  std::list<Key> order_;  // most recently written first
  std::map<Key, std::pair<Value, typename std::list<Key>::iterator>> entries_;
};

}  // namespace vantrel::nodes
