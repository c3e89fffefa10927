// How a failed install, update or update check reaches the client.
//
//   writeError(w, acpErrorStatus(err), "install failed: " + sanitizeACPError(err));
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::api {

// 404 for "unknown provider…", 409 for "no update available…" and for an
// agent that has no binary to install (no registry version, no build for
// this platform), else 500.
int acpErrorStatus(const base::Error& err);
// The error's text when it names an unknown provider, no update or no
// binary to install; with what to do instead when the catalog has no
// download address for the agent; "internal error" for every other cause.
std::string sanitizeACPError(const base::Error& err);

}  // namespace velmora::api
