// The lifecycle observer that records accepted hellos and ended connections
// on the execution plane's runner records.
//
//   options.lifecycle = NewExecutionPlaneRunnerLifecycleObserver(repository);
//
// A runner without an execution-plane record (the local runner) is not an
// error: the repository's not-found counts as success.
//
// Thread-safety: as the repository; holds no state of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "base/context.h"
#include "base/error.h"
#include "executionplane/interfaces.h"

namespace velmora::api {

// The part of the execution-plane repository the observer uses.
using executionplane::RunnerInstanceRecorder;

// An observer over `recorder` (which may be null: every call then succeeds).
std::shared_ptr<RunnerLifecycleObserver> NewExecutionPlaneRunnerLifecycleObserver(
    std::shared_ptr<RunnerInstanceRecorder> recorder);

}  // namespace velmora::api
