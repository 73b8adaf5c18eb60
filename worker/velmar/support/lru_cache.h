// A small map that keeps its most recently used entries: a bounded cache of
// parsed files and derived digests. Not synchronised: callers that share one
// hold their own lock around it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <utility>

namespace velmar {

template <typename Key, typename Value>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // The value under key, which becomes the most recently used; none when absent.
  std::optional<Value> find(const Key& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->first == key)) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
    return std::nullopt;
  }

  // Adds or replaces the entry; the least recently used ones beyond the capacity go.
  void put(Key key, Value value) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(value));
    while (entries_.size() > capacity_) entries_.pop_back();
  }

  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<Key, Value>> entries_;  // most recently used first
};

}  // namespace velmar
