/*
 * Decides access by walking from a chat to its session to its workspace and then asking the port
 * about that workspace. Each step looks up one reference and hands over to the next method, so
 * every successful check ends in AuthorizeWorkspace(). The first error stops the walk and is
 * returned.
 */
#include "control/authority/authority.h"

#include "base/strings.h"

namespace velmora::authority {
namespace {

// An id made only of whitespace counts as missing, but other ids are passed on untrimmed.
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

}  // namespace

base::Status Service::AuthorizeWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                         const std::string& workspace_id) const {
  // Comes before the id check, so an invalid actor gets its own error even when the id is blank
  // too.
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(workspace_id)) return base::Fail(ErrNotFound);
  if (!port) return base::Fail(ErrAuthorityUnavailable);
  return port->AuthorizeWorkspaceAccess(ctx, workspace_id, actor);
}

base::Status Service::AuthorizeSession(const base::Context& ctx, const actordomain::Actor& actor,
                                       const std::string& session_id) const {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(session_id)) return base::Fail(ErrNotFound);
  if (!port) return base::Fail(ErrAuthorityUnavailable);
  VM_ASSIGN_OR_RETURN(SessionRef ref, port->GetSessionRef(ctx, session_id));
  // Repeats the actor and blank checks, so a session whose reference has a blank workspace id
  // gives ErrNotFound.
  return AuthorizeWorkspace(ctx, actor, ref.workspace_id);
}

base::Status Service::AuthorizeSessionInWorkspace(const base::Context& ctx,
                                                  const actordomain::Actor& actor,
                                                  const std::string& session_id,
                                                  const std::string& workspace_id) const {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(session_id) || blank(workspace_id)) return base::Fail(ErrNotFound);
  if (!port) return base::Fail(ErrAuthorityUnavailable);
  VM_ASSIGN_OR_RETURN(SessionRef ref, port->GetSessionRef(ctx, session_id));
  // Compared before access is asked for: with a session in "w1" and a caller naming "w2", the port
  // is never asked about either workspace.
  if (ref.workspace_id != workspace_id) return base::Fail(ErrTopologyMismatch);
  return AuthorizeWorkspace(ctx, actor, workspace_id);
}

base::Status Service::AuthorizeChat(const base::Context& ctx, const actordomain::Actor& actor,
                                    const std::string& chat_id) const {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(chat_id)) return base::Fail(ErrNotFound);
  if (!port) return base::Fail(ErrAuthorityUnavailable);
  VM_ASSIGN_OR_RETURN(ChatRef ref, port->GetChatRef(ctx, chat_id));
  return AuthorizeSession(ctx, actor, ref.session_id);
}

base::Status Service::AuthorizeChatInWorkspace(const base::Context& ctx,
                                               const actordomain::Actor& actor,
                                               const std::string& chat_id,
                                               const std::string& workspace_id) const {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(chat_id) || blank(workspace_id)) return base::Fail(ErrNotFound);
  if (!port) return base::Fail(ErrAuthorityUnavailable);
  VM_ASSIGN_OR_RETURN(ChatRef ref, port->GetChatRef(ctx, chat_id));
  // The workspace comparison happens there, once the session is known.
  return AuthorizeSessionInWorkspace(ctx, actor, ref.session_id, workspace_id);
}

}  // namespace velmora::authority
