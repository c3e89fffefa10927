// The permission command layer between the permission routes and the stored
// grants: the create-permission command (validate, authorise, store), the
// decision of a developer's answer to a pending request, and the route
// input checks.
//
//   Service svc(grants, authority);
//   auto rec = svc.CreatePermission(ctx, {.actor = actor, .workspace_id = "ws_1",
//                                         .tool_kind = "read", .decision = "allow"});
//   if (!rec && base::Is(rec.error(), ErrInvalidCommand)) ...  // 400
//
//   auto d = DecideResponse("perm_1", pending, "opt_always", "always");
//   if (d.remember_grant) store(BuildRememberedGrant(ws, pending->tool_kind));
//
// Thread-safety: stateless; Service is safe for concurrent use when its
// ports are.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/actordomain/actor.h"

namespace velmora::permissioncommands {

inline const base::Error ErrInvalidCommand =
    base::Error::New("permission commands: invalid command");
inline const base::Error ErrScopeMismatch = base::Error::New("permission commands: scope mismatch");
inline const base::Error ErrAuthorityPortUnavailable =
    base::Error::New("permission commands: authority port unavailable");
inline const base::Error ErrGrantPortUnavailable =
    base::Error::New("permission commands: grant port unavailable");

using TimePoint = std::chrono::system_clock::time_point;

struct CreatePermissionCommand {
  actordomain::Actor actor;
  std::string workspace_id;
  std::string scope_level;
  std::string chat_id;
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  std::string decision;
  std::optional<int64_t> expires_in_seconds;
  std::string created_by;
  TimePoint now{};  // the zero time: use the clock
};

struct CreatePermissionGrant {
  std::string workspace_id;
  std::string scope_level;
  std::string chat_id;
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  std::string decision;
  std::optional<TimePoint> expires_at;
  std::string created_by;

  bool operator==(const CreatePermissionGrant&) const = default;
};

struct PermissionRecord {
  std::string id;
  std::string scope_level;
  std::string workspace_id;
  std::optional<std::string> chat_id;
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  std::string decision;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> created_by;
};

class GrantPort {
 public:
  virtual ~GrantPort() = default;
  virtual base::Result<PermissionRecord> GrantPermission(const base::Context& ctx,
                                                         const CreatePermissionGrant& grant) = 0;
};

class AuthorityPort {
 public:
  virtual ~AuthorityPort() = default;
  virtual base::Status AuthorizeChatInWorkspace(const base::Context& ctx,
                                                const actordomain::Actor& actor,
                                                const std::string& workspace_id,
                                                const std::string& chat_id) = 0;
  virtual base::Status AuthorizeWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                          const std::string& workspace_id) = 0;
};

// The validation and defaults of a create command, checks in order:
// "tool_kind is required"; level "" -> "workspace", else exactly "chat" or
// "workspace" ("scope_level must be 'chat' or 'workspace'"); level chat needs
// a chat ("chat_id is required for chat-scoped permissions"); type "" ->
// "global", else one of four ("scope_type must be 'global', 'path',
// 'pattern', or 'command'"); "decision is required"; "decision must be
// 'allow' or 'deny'". A positive expires_in gives now + that many seconds.
// Errors are plain texts (not yet wrapped in ErrInvalidCommand).
base::Result<CreatePermissionGrant> NormalizeCreatePermission(TimePoint now,
                                                              const CreatePermissionCommand& cmd);

// Either port may be null; its absence is reported when it is needed.
class Service {
 public:
  Service(std::shared_ptr<GrantPort> grants, std::shared_ptr<AuthorityPort> authority)
      : grants_(std::move(grants)), authority_(std::move(authority)) {}

  // The actor's own error; "empty id: workspace"; ErrInvalidCommand wrapped
  // around the validation text ("permission commands: invalid command:
  // tool_kind is required"); the unavailable ports; the authority's error;
  // or the grant port's answer.
  base::Result<PermissionRecord> CreatePermission(const base::Context& ctx,
                                                  const CreatePermissionCommand& cmd) const;

 private:
  std::shared_ptr<GrantPort> grants_;
  std::shared_ptr<AuthorityPort> authority_;
};

// --- answering a pending request

struct PermissionOption {
  std::string id;
  std::string kind;
};

struct PendingPermission {
  std::string chat_id;
  std::string tool_kind;
  std::string tool_title;
  std::vector<PermissionOption> options;
};

struct PendingResolution {
  std::string request_id;
  std::string selected_option_id;
  bool operator==(const PendingResolution&) const = default;
};

struct ResolvedEvent {
  std::string permission_id;
  std::string chat_id;
  bool operator==(const ResolvedEvent&) const = default;
};

struct ResponseDecision {
  std::string selected_option_id;
  std::string remember;
  bool remember_grant = false;
  PendingResolution resolution;
  std::optional<ResolvedEvent> resolved_event;
};

// Kind exactly "switch_mode", or a title whose letters and digits,
// lower-cased, contain "exitplanmode". False without a request.
bool IsExitPlanPendingPermission(const PendingPermission* pending);
// A plan-exit answer never sticks: "always" options become their "once"
// counterparts (by the option's kind, or, for an unknown id, by "allow" /
// "reject" / "deny" in the id).
std::string DowngradeExitPlanSelection(const std::vector<PermissionOption>& options,
                                       const std::string& selected_option_id);
// True for "allow_once" and "allow_always".
bool IsAllowOption(std::string_view kind);

// What to do with an answer: the option to resolve with, the remember mode,
// whether to store a remembered grant ("always", a known request that is no
// plan exit, and an allow option), and the event when the request is known.
ResponseDecision DecideResponse(const std::string& request_id, const PendingPermission* pending,
                                const std::string& selected_option_id, const std::string& remember);

// The remembered grant: a workspace-wide global "allow" of the tool kind,
// without expiry, created by "user_remember".
CreatePermissionGrant BuildRememberedGrant(const std::string& workspace_id,
                                           const std::string& tool_kind);

// --- the pending view shown to clients

struct PendingOptionInput {
  std::string id;
  std::string label;
  std::string kind;
};
using PendingOption = PendingOptionInput;

struct PendingToolInput {
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::string raw_input;  // raw JSON bytes
  bool raw_input_set = false;
  bool locations_set = false;
};
using PendingTool = PendingToolInput;

struct PendingView {
  std::string id;
  std::string chat_id;
  std::string session_id;
  std::vector<PendingOption> options;
  std::optional<PendingTool> tool;
};

PendingView BuildPendingView(const std::string& request_id, const std::string& chat_id,
                             const std::string& session_id,
                             const std::vector<PendingOptionInput>& options,
                             const std::optional<PendingToolInput>& tool);

// --- route input checks (none trims)

base::Status NormalizeWorkspacePermissionList(std::string_view workspace_id);
base::Status NormalizeChatPermissionList(std::string_view chat_id);
base::Status NormalizePermissionLookup(std::string_view permission_id);
base::Status NormalizeWorkspacePendingList(std::string_view workspace_id);
base::Status NormalizeCheckPermission(std::string_view workspace_id, std::string_view tool_kind);

// The validation text of an invalid-command error, without the sentinel's
// "permission commands: invalid command: " in front.
std::string ValidationText(const base::Error& err);

}  // namespace velmora::permissioncommands
