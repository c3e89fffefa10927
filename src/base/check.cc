/*
 * Ends the process with a message once a VM_DCHECK condition proves false.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::base::internal {

void DCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "VM_DCHECK failed: %s at %s:%d\n", condition, file, line);
  // abort need not flush stdio.
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::base::internal
