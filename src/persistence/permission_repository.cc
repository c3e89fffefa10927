/*
 * Compares the stored expiry text with the system clock on each call, so the answer can change
 * while the record does not.
 */
#include "persistence/permission_repository.h"

#include <chrono>

#include "base/ids.h"
#include "base/time_text.h"

namespace velmora::persistence {

bool Permission::IsExpired() const {
  if (!expires_at) return false;
  auto t = base::ParseTimeText(*expires_at);
  if (!t) return false;
  return std::chrono::system_clock::now() > *t;
}

std::string GeneratePermissionID() { return base::NewULID(); }

}  // namespace velmora::persistence
