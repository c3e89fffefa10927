// The control client's file port, served by the runner's file service.
//
//   options.push_back(runner::WithFileService(NewFileService()));
//
// Thread-safety: thread-safe (the file service is).
#pragma once

#include <memory>

#include "runner/services/services.h"

namespace velmora::runnermain {

// A file port over a fresh fsops service (no options).
std::shared_ptr<runner::FileService> NewFileService();

}  // namespace velmora::runnermain
