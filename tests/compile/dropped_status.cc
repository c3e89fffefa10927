// Compiled only by the `dropped_result_refused` test, which expects this file
// to fail: a Status or Result that a caller drops must stop the build.
#include "base/error.h"

namespace velmora::base {

Status Save();
Result<int> Count();

void DropsBoth() {
  Save();
  Count();
}

}  // namespace velmora::base
