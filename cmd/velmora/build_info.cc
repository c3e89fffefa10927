/*
 * Turns the three build stamps into a BuildInfo, with a fallback word for each absent one.
 */
#include "cmd/velmora/build_info.h"

namespace velmora::buildinfo {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kDate;
}  // namespace velmora::buildinfo

namespace velmora::cli {

BuildInfo CurrentBuildInfo() {
  auto or_default = [](const char* v, const char* fallback) {
    // The null test must come first: dereferencing a null pointer is undefined.
    return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
  };
  return BuildInfo{or_default(buildinfo::kVersion, "dev"),
                   or_default(buildinfo::kCommit, "unknown"),
                   or_default(buildinfo::kDate, "unknown")};
}

}  // namespace velmora::cli
