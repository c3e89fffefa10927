// File helpers of the direct-model prompt and debug files in the data
// directory: directories made with given permissions, and whole-buffer
// writes that survive short writes.
//
//   VM_RETURN_IF_ERROR(createDirectories(dir, 0700));
//   VM_RETURN_IF_ERROR(writeAll(fd, line));
//
// Thread-safety: functions of their arguments and the file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::api {

// Like `mkdir -p`: every missing directory of `path` is made with `mode`;
// existing ones are left as they are. Fails with the system's reason.
base::Status createDirectories(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, retrying short and interrupted writes.
base::Status writeAll(int fd, std::string_view data);

}  // namespace velmora::api
