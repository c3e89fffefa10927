/*
 * Joins trimmed ids into nested string keys, where the chat key extends the session key and the
 * session key extends the workspace key, so a blank outer id fails before an inner one is looked
 * at.
 */
#include "api/serving/scope_keys.h"

#include "base/strings.h"

namespace velmora::api {

namespace {

base::Result<std::string> requiredID(const std::string& id, const char* name) {
  std::string v = base::Trimmed(id);
  if (v.empty()) return base::Fail(base::Errorf("{} is required", name));
  return v;
}

}  // namespace

base::Result<std::string> BuildWorkspaceScopeKey(const std::string& workspace_id) {
  return requiredID(workspace_id, "workspace_id");
}

// With " ws_1 " and "s_1" the result is ws_1::s_1; a blank session id gives the error "session_id
// is required".
base::Result<std::string> BuildSessionScopeKey(const std::string& workspace_id,
                                               const std::string& session_id) {
  VM_ASSIGN_OR_RETURN(std::string key, BuildWorkspaceScopeKey(workspace_id));
  VM_ASSIGN_OR_RETURN(std::string session, requiredID(session_id, "session_id"));
  return key + "::" + session;
}

base::Result<std::string> BuildChatScopeKey(const std::string& workspace_id,
                                            const std::string& session_id,
                                            const std::string& chat_id) {
  VM_ASSIGN_OR_RETURN(std::string key, BuildSessionScopeKey(workspace_id, session_id));
  VM_ASSIGN_OR_RETURN(std::string chat, requiredID(chat_id, "chat_id"));
  return key + "::" + chat;
}

}  // namespace velmora::api
