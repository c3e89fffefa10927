#include "app/servergraph/attachment_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velmora::servergraph {

namespace {

// A fixed, shared name under the temporary directory would let another
// local user read the attachments or plant a link there first; a fresh
// private directory leaves nothing to race for.
base::Result<std::string> privateTempAttachmentDir() {
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string pattern =
      (std::filesystem::path(tmp) / "velmora-attachment-artifacts-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(
        base::Errorf("create attachment directory under {}: {}", tmp, std::strerror(errno)));
  }
  return std::string(buf.data());
}

}  // namespace

base::Result<std::string> resolveAttachmentArtifactsPath(const Config& config, bool* created_temp) {
  if (created_temp) *created_temp = false;
  if (std::string configured = base::Trimmed(config.attachment_artifacts_path);
      !configured.empty()) {
    return configured;
  }
  auto located = []() -> base::Result<std::string> {
    VM_ASSIGN_OR_RETURN(paths::Environment env, paths::Resolve());
    return paths::AttachmentArtifactsDir(env);
  }();
  if (located) return *located;
  if (std::string db = base::Trimmed(config.db_path); !db.empty()) {
    return (std::filesystem::path(db).parent_path() / "attachments").string();
  }
  if (config.store || config.store_driver == "memory") {
    auto made = privateTempAttachmentDir();
    if (made && created_temp) *created_temp = true;
    return made;
  }
  return base::Fail(located.error());
}

}  // namespace velmora::servergraph
