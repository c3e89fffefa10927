// Scope keys: the text keys by which the terminal relay names the terminal
// of a workspace, a session or a chat. Trimmed ids joined with "::".
//
//   auto key = BuildChatScopeKey(" ws_1 ", "sess_1", "chat_1");  // "ws_1::sess_1::chat_1"
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::api {

// The trimmed workspace id; blank fails with "workspace_id is required".
base::Result<std::string> BuildWorkspaceScopeKey(const std::string& workspace_id);

// The workspace key, "::", the trimmed session id; the first blank id, in
// the order workspace, session, fails with its "..._id is required".
base::Result<std::string> BuildSessionScopeKey(const std::string& workspace_id,
                                               const std::string& session_id);

// The session key, "::", the trimmed chat id; the first blank id, in the
// order workspace, session, chat, fails with its "..._id is required".
base::Result<std::string> BuildChatScopeKey(const std::string& workspace_id,
                                            const std::string& session_id,
                                            const std::string& chat_id);

}  // namespace velmora::api
