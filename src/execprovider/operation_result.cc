/*
 * Picks a failed reply's error, testing trimmed copies for blankness but building from the
 * untrimmed field, so surrounding spaces stay in the message.
 */
#include "execprovider/operation_result.h"

#include "base/strings.h"

namespace velmora::execprovider {

base::Error operationResultError(const runnerproto::OperationResult& r) {
  if (std::string e = base::Trimmed(r.error); !e.empty()) return base::Error::New(r.error);
  if (std::string c = base::Trimmed(r.error_code); !c.empty())
    return base::Error::New(r.error_code);
  return base::Error::New("runner operation failed");
}

}  // namespace velmora::execprovider
