// The authority service: who may touch a workspace, a session or a chat.
//
// Command services call it directly with the actor they act for; the API
// layer's WorkspaceAuthorizer calls it for request callers. The service holds
// only a `Port` that resolves references and asks persistence whether an
// account and user may use a workspace.
//
//   authority::Service svc{.port = port};
//   auto st = svc.AuthorizeChatInWorkspace(ctx, actor, chat_id, workspace_id);
//   if (!st && base::Is(st.error(), authority::ErrTopologyMismatch)) ...
//
// Errors are the values below (compared with base::Is through wrapping), the
// actor's own "missing actor identity" error, or whatever the port returns.
//
// Thread-safety: the service holds no mutable state; safe for concurrent use
// when the port is.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/actordomain/actor.h"

namespace velmora::authority {

inline const base::Error ErrNotFound = base::Error::New("not found");
inline const base::Error ErrAccessDenied = base::Error::New("access denied");
// A session or chat is not in the workspace the caller named.
inline const base::Error ErrTopologyMismatch = base::Error::New("topology mismatch");
// No service or no port to ask.
inline const base::Error ErrAuthorityUnavailable = base::Error::New("authority unavailable");

// Where a session sits. Thread-safety: plain value.
struct SessionRef {
  std::string id{};
  std::string workspace_id{};
  std::optional<std::string> workspace_project_id{};
};

// Where a chat sits. Thread-safety: plain value.
struct ChatRef {
  std::string id{};
  std::string session_id{};
};

// Persistence as the service needs it. Implementations answer with this
// package's errors for denial and missing records. Thread-safety: must be
// safe for concurrent use.
class Port {
 public:
  virtual ~Port() = default;
  // No error when the actor may use the workspace.
  virtual base::Status AuthorizeWorkspaceAccess(const base::Context& ctx,
                                                const std::string& workspace_id,
                                                const actordomain::Actor& actor) = 0;
  virtual base::Result<SessionRef> GetSessionRef(const base::Context& ctx,
                                                 const std::string& session_id) = 0;
  virtual base::Result<ChatRef> GetChatRef(const base::Context& ctx,
                                           const std::string& chat_id) = 0;
};

// The access rules. Every check validates the actor first; blank ids are
// ErrNotFound; a missing port is ErrAuthorityUnavailable. A chat is reachable
// exactly when its session's workspace is. Thread-safety: stateless.
struct Service {
  std::shared_ptr<Port> port{};

  base::Status AuthorizeWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                  const std::string& workspace_id) const;
  base::Status AuthorizeSession(const base::Context& ctx, const actordomain::Actor& actor,
                                const std::string& session_id) const;
  // As AuthorizeSession, and the session must sit in `workspace_id` exactly
  // (else ErrTopologyMismatch).
  base::Status AuthorizeSessionInWorkspace(const base::Context& ctx,
                                           const actordomain::Actor& actor,
                                           const std::string& session_id,
                                           const std::string& workspace_id) const;
  base::Status AuthorizeChat(const base::Context& ctx, const actordomain::Actor& actor,
                             const std::string& chat_id) const;
  // As AuthorizeChat, and the chat's session must sit in `workspace_id`.
  base::Status AuthorizeChatInWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                        const std::string& chat_id,
                                        const std::string& workspace_id) const;
};

}  // namespace velmora::authority
