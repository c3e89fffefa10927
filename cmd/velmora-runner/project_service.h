// The control client's project port, served by the runner's project service.
//
//   options.push_back(runner::WithProjectService(NewProjectService()));
//
// Thread-safety: thread-safe (the project service is).
#pragma once

#include <memory>

#include "runner/services/services.h"

namespace velmora::runnermain {

// A project port over a fresh projectops service (no options).
std::shared_ptr<runner::ProjectService> NewProjectService();

}  // namespace velmora::runnermain
