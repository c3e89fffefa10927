/*
 * Turns a create command into an authorised, stored grant, and an answer to a pending request into
 * a decision on what to resolve and remember. On the create path the actor, the workspace id, the
 * command's fields, the authority and the grant port are dealt with in that order, and the first
 * failure ends the call. On the answer path the option is settled first, and everything else is
 * derived from it. That path only returns data: resolving the request and storing a remembered
 * grant are left to the caller.
 */
#include "control/permissioncommands/permission_commands.h"

#include "base/strings.h"
#include "domain/chatdomain/ids.h"

namespace velmora::permissioncommands {

// Takes the time as an argument instead of reading the clock, so the same command and time give
// the same grant. Values are compared exactly: "Chat" is refused, not lower-cased.
base::Result<CreatePermissionGrant> NormalizeCreatePermission(TimePoint now,
                                                              const CreatePermissionCommand& cmd) {
  if (cmd.tool_kind.empty()) return base::Fail(base::Error::New("tool_kind is required"));
  // The default goes in before the check, so the tests below and the grant see "workspace" and
  // never an empty level.
  std::string level = cmd.scope_level.empty() ? "workspace" : cmd.scope_level;
  if (level != "chat" && level != "workspace") {
    return base::Fail(base::Error::New("scope_level must be 'chat' or 'workspace'"));
  }
  if (level == "chat" && cmd.chat_id.empty()) {
    return base::Fail(base::Error::New("chat_id is required for chat-scoped permissions"));
  }
  std::string type = cmd.scope_type.empty() ? "global" : cmd.scope_type;
  if (type != "global" && type != "path" && type != "pattern" && type != "command") {
    return base::Fail(
        base::Error::New("scope_type must be 'global', 'path', 'pattern', or 'command'"));
  }
  // Checked apart from the value so that a missing decision and a wrong one get different texts.
  if (cmd.decision.empty()) return base::Fail(base::Error::New("decision is required"));
  if (cmd.decision != "allow" && cmd.decision != "deny") {
    return base::Fail(base::Error::New("decision must be 'allow' or 'deny'"));
  }
  CreatePermissionGrant g{.workspace_id = cmd.workspace_id,
                          .scope_level = std::move(level),
                          .chat_id = cmd.chat_id,
                          .tool_kind = cmd.tool_kind,
                          .scope_type = std::move(type),
                          .scope_value = cmd.scope_value,
                          .decision = cmd.decision,
                          .created_by = cmd.created_by};
  // With 60 the grant ends at now + 60 s. An absent, zero or negative value leaves expires_at
  // unset, which is a grant without expiry.
  if (cmd.expires_in_seconds && *cmd.expires_in_seconds > 0) {
    g.expires_at = now + std::chrono::seconds(*cmd.expires_in_seconds);
  }
  return g;
}

base::Result<PermissionRecord> Service::CreatePermission(const base::Context& ctx,
                                                         const CreatePermissionCommand& cmd) const {
  VM_RETURN_IF_ERROR(cmd.actor.Validate());
  // Comes before the field checks, so a command with a blank workspace and no tool_kind reports
  // the workspace, and without the ErrInvalidCommand wrapping.
  if (base::TrimSpace(cmd.workspace_id).empty()) {
    return base::Fail(chatdomain::EmptyIDError("workspace"));
  }
  const TimePoint now = cmd.now == TimePoint{} ? std::chrono::system_clock::now() : cmd.now;
  auto grant = NormalizeCreatePermission(now, cmd);
  if (!grant) {
    // The cause lets callers match ErrInvalidCommand with base::Is, while the message keeps the
    // detail. ValidationText strips this same prefix, so the two must change together.
    return base::Fail(base::Error::WithCause(
        std::string(ErrInvalidCommand.message()) + ": " + grant.error().message(),
        ErrInvalidCommand));
  }
  // Looked at only now, so a malformed command is reported as such even when no authority is
  // configured.
  if (!authority_) return base::Fail(ErrAuthorityPortUnavailable);
  auto workspace = chatdomain::normalizeID(cmd.workspace_id, "workspace");
  if (!workspace) return base::Fail(workspace.error());
  // Reads the level from the grant, where the default is filled in; the command's own field may
  // still be empty.
  if (grant->scope_level == "chat") {
    // The field checks refuse only an empty chat id. One made of blanks gets this far and fails
    // here with "empty id: chat".
    auto chat = chatdomain::normalizeID(cmd.chat_id, "chat");
    if (!chat) return base::Fail(chat.error());
    VM_RETURN_IF_ERROR(authority_->AuthorizeChatInWorkspace(ctx, cmd.actor, *workspace, *chat));
  } else {
    VM_RETURN_IF_ERROR(authority_->AuthorizeWorkspace(ctx, cmd.actor, *workspace));
  }
  // Comes after the authority, so a refused actor gets the refusal and not the news of a missing
  // port.
  if (!grants_) return base::Fail(ErrGrantPortUnavailable);
  return grants_->GrantPermission(ctx, *grant);
}

bool IsExitPlanPendingPermission(const PendingPermission* pending) {
  if (pending == nullptr) return false;
  // Exact match only: "Switch_Mode" fails here and is then judged by its title.
  if (pending->tool_kind == "switch_mode") return true;
  // Keeps only a-z and 0-9, which is why lower-casing has to come first. " Exit Plan-Mode " and
  // "exit_plan_mode" both become "exitplanmode"; "exit plan" becomes "exitplan" and does not
  // match.
  std::string signal;
  for (char c : base::ToLowerASCII(base::TrimSpace(pending->tool_title))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) signal.push_back(c);
  }
  return signal.find("exitplanmode") != std::string::npos;
}

namespace {

// The pointer refers into the caller's vector and holds only while that vector lives unchanged.
// With duplicate ids the first one wins.
const PermissionOption* findOptionByID(const std::vector<PermissionOption>& options,
                                       const std::string& id) {
  for (const auto& o : options) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const PermissionOption* firstOptionByKind(const std::vector<PermissionOption>& options,
                                          std::string_view kind) {
  for (const auto& o : options) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

// Fallback for an id that is not among the options: "Deny-it" gives the "reject_once" option, and
// "maybe" comes back unchanged. A matching word without a "once" option of that kind also falls
// through.
std::string downgradeSelectionFromOptionID(const std::vector<PermissionOption>& options,
                                           const std::string& selected) {
  const std::string lower = base::ToLowerASCII(selected);
  if (lower.find("allow") != std::string::npos) {
    if (const auto* o = firstOptionByKind(options, "allow_once")) return o->id;
  }
  if (lower.find("reject") != std::string::npos || lower.find("deny") != std::string::npos) {
    if (const auto* o = firstOptionByKind(options, "reject_once")) return o->id;
  }
  return selected;
}

}  // namespace

std::string DowngradeExitPlanSelection(const std::vector<PermissionOption>& options,
                                       const std::string& selected_option_id) {
  const PermissionOption* chosen = findOptionByID(options, selected_option_id);
  if (chosen == nullptr) return downgradeSelectionFromOptionID(options, selected_option_id);
  const PermissionOption* once = nullptr;
  if (chosen->kind == "allow_always") once = firstOptionByKind(options, "allow_once");
  if (chosen->kind == "reject_always") once = firstOptionByKind(options, "reject_once");
  // Without a "once" counterpart the selected id stands: if "a1" of kind "allow_always" is the
  // sole option, the result is "a1". DecideResponse still reports "once" and stores no grant.
  return once != nullptr ? once->id : selected_option_id;
}

bool IsAllowOption(std::string_view kind) { return kind == "allow_once" || kind == "allow_always"; }

ResponseDecision DecideResponse(const std::string& request_id, const PendingPermission* pending,
                                const std::string& selected_option_id,
                                const std::string& remember) {
  ResponseDecision d{.selected_option_id = selected_option_id, .remember = remember};
  const bool exit_plan = IsExitPlanPendingPermission(pending);
  if (exit_plan) {
    // Dereferencing pending is fine here, because a null request never counts as a plan exit.
    d.selected_option_id = DowngradeExitPlanSelection(pending->options, selected_option_id);
    d.remember = "once";
  }
  if (d.remember == "always" && pending != nullptr && !exit_plan) {
    // Looks up the id as it stands after any downgrade. An id not among the options gives null, so
    // an unknown answer is never remembered.
    const PermissionOption* chosen = findOptionByID(pending->options, d.selected_option_id);
    d.remember_grant = chosen != nullptr && IsAllowOption(chosen->kind);
  }
  // Built after the downgrade, so the resolution and the decision carry the same option id.
  d.resolution = {.request_id = request_id, .selected_option_id = d.selected_option_id};
  if (pending != nullptr) {
    d.resolved_event = ResolvedEvent{.permission_id = request_id, .chat_id = pending->chat_id};
  }
  return d;
}

// Does not pass through NormalizeCreatePermission, so the level, type and decision must be spelled
// as that function accepts them. The chat id and scope value stay empty.
CreatePermissionGrant BuildRememberedGrant(const std::string& workspace_id,
                                           const std::string& tool_kind) {
  return {.workspace_id = workspace_id,
          .scope_level = "workspace",
          .tool_kind = tool_kind,
          .scope_type = "global",
          .decision = "allow",
          .created_by = "user_remember"};
}

PendingView BuildPendingView(const std::string& request_id, const std::string& chat_id,
                             const std::string& session_id,
                             const std::vector<PendingOptionInput>& options,
                             const std::optional<PendingToolInput>& tool) {
  return {.id = request_id,
          .chat_id = chat_id,
          .session_id = session_id,
          .options = options,
          .tool = tool};
}

namespace {

// Refuses only the empty string; " " passes. The error is the bare text, without ErrInvalidCommand
// as its cause.
base::Status required(std::string_view value, const char* text) {
  if (value.empty()) return base::Fail(base::Error::New(text));
  return base::Ok();
}

}  // namespace

base::Status NormalizeWorkspacePermissionList(std::string_view workspace_id) {
  return required(workspace_id, "workspace id is required");
}
base::Status NormalizeChatPermissionList(std::string_view chat_id) {
  return required(chat_id, "chat id is required");
}
base::Status NormalizePermissionLookup(std::string_view permission_id) {
  return required(permission_id, "permission id is required");
}
base::Status NormalizeWorkspacePendingList(std::string_view workspace_id) {
  return required(workspace_id, "workspace id is required");
}
// The workspace is checked first, so two empty arguments report "workspace_id is required".
base::Status NormalizeCheckPermission(std::string_view workspace_id, std::string_view tool_kind) {
  VM_RETURN_IF_ERROR(required(workspace_id, "workspace_id is required"));
  return required(tool_kind, "tool_kind is required");
}

// "permission commands: invalid command: decision is required" becomes "decision is required". A
// message without the prefix is returned whole, so other errors may be passed in too.
std::string ValidationText(const base::Error& err) {
  const std::string prefix = std::string(ErrInvalidCommand.message()) + ": ";
  const std::string& text = err.message();
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

}  // namespace velmora::permissioncommands
