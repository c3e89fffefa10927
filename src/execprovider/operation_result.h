// The error a failed runner operation reply stands for, as callers of the
// providers report it.
//
//   if (!reply.operation_result.ok) return
//   base::Fail(operationResultError(reply.operation_result));
//
// Thread-safety: a pure function.
#pragma once

#include "base/error.h"
#include "runnerproto/protocol.h"

namespace velmora::execprovider {

// The reply's error text, else its code, else "runner operation failed".
base::Error operationResultError(const runnerproto::OperationResult& r);

}  // namespace velmora::execprovider
