#pragma once

#include <string_view>

namespace velmora::giturl {

// Whether `remote` names a repository a sandbox may clone: the scp-like
// user@host:path form, or an ssh or https URL with a host and no user
// information. Plain http, git://, file URLs, local paths and anything that
// carries a token in the address are refused.
bool IsCloneableRemote(std::string_view remote);

// Whether `name` can be passed to git as a remote name: not empty, not
// option-like, no white space or control characters, at most 255 bytes.
bool LooksLikeRemoteName(std::string_view name);

}  // namespace velmora::giturl
