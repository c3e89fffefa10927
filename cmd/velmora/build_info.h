// Build stamp of the velmora program.
//
// Version, commit and build date are stamped at configure time from git; a
// build without git shows "dev" and "unknown".
//
//   BuildInfo info = CurrentBuildInfo();
//   fmt::print("velmora version {} (commit: {}, built: {})\n", info.version, ...);
#pragma once

#include <string>

namespace velmora::cli {

// The three stamped strings; JSON keys "version", "commit", "date" in that order.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;
};

BuildInfo CurrentBuildInfo();

}  // namespace velmora::cli
