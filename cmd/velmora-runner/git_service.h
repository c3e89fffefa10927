// The control client's git port, served by the runner's git service.
//
//   options.push_back(runner::WithGitService(NewGitService()));
//
// Thread-safety: thread-safe (the git service is).
#pragma once

#include <memory>

#include "runner/services/services.h"

namespace velmora::runnermain {

// A git port over a fresh gitops service (no options).
std::shared_ptr<runner::GitService> NewGitService();

}  // namespace velmora::runnermain
