// The turn area's record writers and hand-over history, as the runner's
// session callbacks take them.
#pragma once

#include "api/gateway/runner_session_callbacks.h"
#include "base/log/log.h"

namespace velmora::servergraph {

api::RunnerSessionCallbackOptions runnerSessionCallbackOptions(const log::Logger& logger);

}  // namespace velmora::servergraph
