// One answer made once and held once for the requests that want it at the
// same time: a large chat read, or a downloaded file, by several tabs on a
// slow link.
//
//   SharedMade<std::string> bodies;
//   auto body = bodies.Get(chat_id, [&]() -> base::Result<std::string> { ... });
//   if (!body) return writeStoreError(w, body.error());
//   writeJSONText(w, 200, **body);
//
// A request is never given what was made from reads that began before it
// arrived, so it sees every change stored before it came: requests for one
// key that arrive while a value is being made wait and share the next one,
// made once for all of them. A made value equal to the last one still held
// (by a request sending it) is dropped for that one, so readers of an
// unchanged answer hold one copy between them however they arrive.
//
// Thread-safety: thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace velmora::api {

template <typename T>
class SharedMade {
 public:
  using Shared = std::shared_ptr<const T>;
  using Make = std::function<base::Result<T>()>;

  // The value for `key`: one `make` made for this request and those that
  // wait with it, or the error of a `make` of this request's own (a request
  // whose shared make failed makes its own).
  base::Result<Shared> Get(const std::string& key, const Make& make) {
    std::unique_lock lock(mu_);
    if (entries_.size() > 64) sweepLocked();
    Entry& e = entries_[key];  // node-based: stays put while others come and go
    ++e.users;
    // The first make that begins from now on is the earliest this request
    // may take.
    const uint64_t target = e.started + 1;
    bool own = false;
    base::Result<Shared> out = Shared{};
    for (;;) {
      if (!own && e.finished >= target) {
        if (e.last) {
          out = e.last;
          break;
        }
        own = true;  // that make failed
      }
      if (!e.making && (own || e.finished < target)) {
        e.making = true;
        const uint64_t number = ++e.started;
        Shared held = e.held.lock();
        lock.unlock();
        base::Result<T> made = make();
        Shared value;
        if (made) {
          if (held && *held == *made) {
            value = std::move(held);
          } else {
            held.reset();
            value = std::make_shared<const T>(std::move(*made));
          }
        }
        lock.lock();
        e.making = false;
        e.finished = number;
        e.last = value;
        if (value) e.held = value;
        changed_.notify_all();
        if (made) {
          out = std::move(value);
        } else {
          out = base::Fail(made.error());
        }
        break;
      }
      changed_.wait(lock);
    }
    if (--e.users == 0) {
      e.last.reset();  // held from now on only by the requests sending it
      if (e.held.expired() && !e.making) entries_.erase(key);
    }
    return out;
  }

  // Keys with a value made or still held.
  size_t Keys() {
    std::lock_guard lock(mu_);
    sweepLocked();
    return entries_.size();
  }

  // The requests inside Get for `key` now, making or waiting.
  int Users(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.users;
  }

 private:
  struct Entry {
    bool making = false;
    uint64_t started = 0;         // makes begun
    uint64_t finished = 0;        // the number of the last make that ended
    Shared last;                  // its value (null: it failed) while requests want it
    std::weak_ptr<const T> held;  // the last value made, while anyone holds it
    int users = 0;
  };

  void sweepLocked() {
    std::erase_if(entries_, [](const auto& kv) {
      return kv.second.users == 0 && !kv.second.making && kv.second.held.expired();
    });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora::api
