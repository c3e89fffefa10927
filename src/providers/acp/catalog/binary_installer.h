// The agent binary installer: downloads a catalog agent's build for this
// platform, checks its size and SHA-256, unpacks it into
// <root>/binaries/NAME/VERSION/PLATFORM, makes the executable runnable and
// replaces the install record <root>/installs/NAME.json that the binary
// launcher reads.
//
//   acp::BinaryInstaller installer({.layout = *acp::DefaultBinaryInstallLayout()});
//   VM_ASSIGN_OR_RETURN(acp::InstallResult got, installer.Install(ctx, provider));
//
// Everything about the artifact is outside data. Names and versions must be
// one plain path segment; archive entries are written by our own code only
// (no link, device or FIFO is ever created), each cleaned and kept under the
// install directory, with modes masked to 0755; the download is capped and
// streamed to disk, and the unpacked total is capped too, so an archive bomb
// cannot fill the disk. Artifact addresses must be https (plain http only to
// a loopback host), and a redirect may lead only to https.
//
// Thread-safety: an installer holds no mutable state and may serve several
// threads; two installs of one agent and version at once are not serialised
// (the last record rename wins).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/catalog/launch.h"

namespace velmora::acp {

// 500 MiB: a body of exactly this size passes, one byte more fails.
inline constexpr int64_t kMaxArtifactBytes = 524'288'000;
// The most entries an archive may list: empty files cost no bytes but each
// is a file made on disk, so the byte cap alone does not bound the work.
inline constexpr int64_t kMaxArchiveEntries = 50'000;

struct InstallResult {
  std::string provider;
  std::string version;
  std::string platform;
  std::string executable_path;
};
nlohmann::ordered_json ToJSON(const InstallResult& r);

struct UpdateCheck {
  std::string provider;
  std::string installed_version;
  std::string latest_version;
  bool update_available = false;
  std::string platform;
};
nlohmann::ordered_json ToJSON(const UpdateCheck& c);

struct BinaryInstallerOptions {
  BinaryInstallLayout layout;
  // Null: a client with a 300 s overall time-out that follows redirects.
  std::shared_ptr<const http::Client> client;
  int64_t max_download_bytes = kMaxArtifactBytes;
  // 0: four times max_download_bytes.
  int64_t max_unpacked_bytes = 0;
  // Entries of every kind (files, directories, links skipped); 0:
  // kMaxArchiveEntries.
  int64_t max_unpacked_entries = 0;
  std::optional<log::Logger> logger;  // unset: log::Default()
};

class BinaryInstaller {
 public:
  explicit BinaryInstaller(BinaryInstallerOptions options);

  // Downloads, checks and unpacks the agent's artifact for this platform and
  // writes its record. A failure keeps the previous record; the temporary
  // download never survives. Step failures read "download artifact: ...",
  // "extract archive: ...", "verify executable: ...", "write metadata: ...".
  base::Result<InstallResult> Install(const base::Context& ctx, const Provider& provider) const;

  // Install when CheckForUpdate finds an update, else "no update available
  // for NAME (installed: V1, latest: V2)".
  base::Result<InstallResult> Update(const base::Context& ctx, const Provider& provider) const;

  // Never fails: a missing record reads installed version "unknown" and no
  // update.
  UpdateCheck CheckForUpdate(const Provider& provider) const;

  const BinaryInstallLayout& layout() const { return options_.layout; }

 private:
  base::Status download(const base::Context& ctx, const std::string& url,
                        const std::string& expected_sha256, int fd) const;

  BinaryInstallerOptions options_;
};

// Replaces <root>/installs/<provider>.json atomically with the record,
// indented by two spaces, without a trailing newline.
base::Status WriteInstalledMetadata(const BinaryInstallLayout& layout, const InstalledMetadata& m);

}  // namespace velmora::acp
