// Development specifications kept in memory by write_spec and its sibling tools, with their
// fixed status life cycle (draft, ready, in_progress, completed, cancelled).
//
// Thread-safety: thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::tools {

inline const base::Error ErrSpecNotFound = base::Error::New("spec not found");
inline const base::Error ErrInvalidTransition = base::Error::New("invalid status transition");

bool IsValidStatus(std::string_view status);
// Whether the life cycle lets a spec move from `from` to `to`.
bool StatusTransitionAllowed(std::string_view from, std::string_view to);

struct Spec {
  std::string id;
  std::string title;
  std::string content;
  std::string status;
  std::string message;  // left out when empty
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
};

// id, title, content, status, message (when set), created_at, updated_at;
// times in the host's local zone with their offset.
std::string SpecJSON(const Spec& s);

class SpecStore {
 public:
  // An empty id becomes a fresh UUID. An existing spec gets the new title,
  // content and status without a life-cycle check; message and created_at
  // stay.
  Spec Create(std::string id, std::string title, std::string content, std::string status);
  base::Result<Spec> Get(const std::string& id) const;
  base::Status UpdateStatus(const std::string& id, const std::string& status,
                            const std::string& message);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Spec> specs_;
};

}  // namespace velmora::tools
