// Where chat attachments are stored, decided once at start-up from the
// server configuration.
//
//   VM_ASSIGN_OR_RETURN(std::string dir, resolveAttachmentArtifactsPath(given_config));
//
// Thread-safety: reads the process environment; call from the starting
// thread.
#pragma once

#include <string>

#include "app/servergraph/server_config.h"
#include "base/error.h"

namespace velmora::servergraph {

// The first that applies: the configured path (trimmed); the attachments
// directory of the runtime file locations; "attachments" beside the
// database file; for a server given its store or running on the memory
// store, a new private directory (mode 0700) "velmora-attachment-artifacts-*"
// under $TMPDIR or /tmp; otherwise the error of resolving the runtime file
// locations. `config` is the configuration as the server was given it.
// `created_temp`, when given, is set to whether a private directory was
// made (the caller removes it again at shutdown when it stayed empty).
base::Result<std::string> resolveAttachmentArtifactsPath(const Config& config,
                                                         bool* created_temp = nullptr);

}  // namespace velmora::servergraph
