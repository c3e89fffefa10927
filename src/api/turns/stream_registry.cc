// The active response streams.
#include "api/turns/stream_registry.h"

#include <vector>

namespace velmora::api {

void StreamRegistry::Register(ActiveStream stream) {
  std::lock_guard l(mu_);
  // The id is copied first: the assignment below evaluates its right side first, so stream.id
  // would already be moved from.
  std::string id = stream.id;
  streams_[id] = std::move(stream);
}

void StreamRegistry::Unregister(const std::string& id) {
  std::lock_guard l(mu_);
  streams_.erase(id);
}

void StreamRegistry::CancelAll() {
  std::map<std::string, ActiveStream> taken;
  {
    std::lock_guard l(mu_);
    // The swap empties the registry under the lock, so cancel functions may call Register or
    // Unregister without deadlock.
    taken.swap(streams_);
  }
  for (auto& [_, s] : taken) {
    if (s.cancel) s.cancel();
  }
}

size_t StreamRegistry::Size() const {
  std::lock_guard l(mu_);
  return streams_.size();
}

}  // namespace velmora::api
