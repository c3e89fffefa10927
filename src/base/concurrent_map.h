// ConcurrentMap: a text-keyed map that many threads may use at once.
//
// Each call is one atomic step under the map's own readers-writer lock: a
// load, a store, an insert of a missing key, a delete, or an in-place change made by a callback
// (`Update`, `Upsert`). Walks work on a snapshot copy, so they see every
// entry at most once and never block writers for longer than the copy.
// Values come back as copies; nothing hands out a reference into the map.
//
//   ConcurrentMap<std::vector<std::string>> ids;
//   ids.Upsert("ws_1", [&](std::vector<std::string>& list) { list.push_back(id); });
//   for (const auto& [key, list] : ids.Snapshot()) ...
//
// Callbacks run while the map's lock is held: they must only change the
// value they are given and must not call into this map, another map or
// anything that takes a lock.
//
// Thread-safety: safe for concurrent use; the map's lock is a leaf lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::base {

template <typename V>
class ConcurrentMap {
 public:
  // A copy of the value under `key`, or nullopt.
  std::optional<V> Load(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const std::string& key) const {
    std::shared_lock lock(mu_);
    return map_.contains(key);
  }

  // Inserts or replaces the value under `key`.
  void Store(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // Inserts `value` under a missing `key`; false, and nothing changes, when
  // the key is held. Check and insert are one step.
  bool Insert(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    return map_.try_emplace(key, std::move(value)).second;
  }

  // Removes the entry; true when there was one.
  bool Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    return map_.erase(key) > 0;
  }

  // Removes the entry and answers its value, or nullopt when there was none.
  std::optional<V> LoadAndDelete(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // Changes the held value in place with `fn(V&)` as one atomic step and
  // answers a copy of the result; nullopt (fn not called) when the key is missing.
  template <typename F>
  std::optional<V> Update(const std::string& key, F&& fn) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    fn(it->second);
    return it->second;
  }

  // Like Update, but a missing key starts from a default-constructed value.
  template <typename F>
  V Upsert(const std::string& key, F&& fn) {
    std::unique_lock lock(mu_);
    V& value = map_[key];
    fn(value);
    return value;
  }

  // A copy of every entry, in no fixed order.
  std::vector<std::pair<std::string, V>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {map_.begin(), map_.end()};
  }

  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> map_;
};

}  // namespace velmora::base
