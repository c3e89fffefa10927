#include "base/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <mutex>

namespace velmora::base {

namespace {
std::atomic<size_t> g_noted{0};
std::mutex g_trim_mu;  // one trim at a time; a second would find nothing
}  // namespace

void SetUpMemoryRelease() {
  // Both bounds fixed: a fixed mapping bound stops malloc raising either,
  // but a large block freed before this call has raised the trim bound
  // already, and that raise stays unless it is set too.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTopTrimBytes));
}

void NoteFreedMemory(size_t freed_bytes) { g_noted.fetch_add(freed_bytes); }

bool ReleaseFreedMemory(size_t freed_bytes) {
  const size_t noted = g_noted.fetch_add(freed_bytes) + freed_bytes;
  if (noted < kReleaseFreedThreshold) return false;
  std::lock_guard l(g_trim_mu);
  // Whoever takes the sum trims for it; a caller that finds it taken had its
  // bytes trimmed already, or they count towards the next release.
  const size_t taken = g_noted.exchange(0);
  if (taken < kReleaseFreedThreshold) {
    g_noted.fetch_add(taken);
    return false;
  }
  ::malloc_trim(0);
  return true;
}

}  // namespace velmora::base
