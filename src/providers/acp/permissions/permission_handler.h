// PermissionRequestHandler: the decisions behind an agent's permission
// request, tried in order: the product's own trusted MCP tools are allowed;
// a plan-mode exit always goes to a person; the approve-everything switch
// allows; a
// stored grant of the chat's workspace allows or denies (asked through the
// server's checker, cached per workspace for 300 s); the rules file allows
// or denies; everything else becomes
// a pending request that waits for an answer, for the context to end, or
// for the time-out, which answers with the reject choice.
//
//   PermissionRequestHandler h({.registry = reg, .timeout = std::chrono::seconds(300)});
//   auto outcome = h.HandleRequest(ctx, "chat_1", params);  // blocks while pending
//   h.InvalidateCache("ws_1");  // after a remembered grant was stored
//
// Thread-safety: thread-safe. Options are fixed at construction, except the
// switch and the rules, which are replaced under their own lock; the cache
// has its own lock; each pending request waits on its own answer queue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/events.h"
#include "providers/acp/permission_request.h"
#include "providers/acp/permissions/pending_permissions.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {

// Answers one permission request of an agent: an outcome, or the error
// that ended the wait.
using PermissionCallback = std::function<base::Result<PermissionOutcome>(
    const base::Context&, const RequestPermissionParams&)>;

struct StoredPermissionRequest {
  std::string workspace_id;
  std::string chat_id;
  std::string tool_kind;
  std::string path;
};

// Stored decisions of a workspace: "allow", "deny", or anything else for none.
class StoredPermissionChecker {
 public:
  virtual ~StoredPermissionChecker() = default;
  virtual std::string CheckStoredPermission(const base::Context& ctx,
                                            const StoredPermissionRequest& request) = 0;
};

// Told of each request that became pending, right after it was registered.
using PermissionRequestEmitter =
    std::function<void(const std::string& chat_id, const PendingPermissionRequest& request)>;

struct PermissionRequestHandlerOptions {
  std::shared_ptr<PendingPermissionRegistry> registry;
  PermissionRequestEmitter emitter;
  // How long a pending request waits; zero or negative: no limit.
  std::chrono::nanoseconds timeout{0};
  std::optional<log::Logger> logger;
  std::shared_ptr<StoredPermissionChecker> checker;
  ChatWorkspaceResolver workspace_resolver;
  // The approve-everything switch and the rules file; either may be null.
  std::shared_ptr<YoloModeService> yolo;
  std::shared_ptr<PermissionResolver> rules;
  // Hears every automatic allow and deny (may be null).
  PermissionAuditLogger audit_logger;
  std::function<std::chrono::system_clock::time_point()> clock;  // null: system clock
  // Nobody answers pending requests here (the runner): a request that would
  // wait for a person is refused at once, with a warning, instead of holding
  // the agent's request loop for ever.
  bool no_answering_party = false;
};

// True for kind "switch_mode" (trimmed, any case) or a title whose letters
// and digits, lower-cased, contain "exitplanmode".
bool IsPlanModeExit(std::string_view kind, std::string_view title);
// A plan-mode exit offers no "always" choices: they are dropped, and the
// first of each becomes a "once" option of the same id and name when no
// such option exists. Other requests keep their options.
std::vector<PermissionOption> NormalizePermissionOptions(const std::optional<ToolCallInfo>& call,
                                                         const std::vector<PermissionOption>& opts);
// "allow_once", else "allow_always", else the first option; "" without options.
std::string AllowChoice(const std::vector<PermissionOption>& options);
// "reject_once", else "reject_always", else the first option; "reject" without options.
std::string RejectChoice(const std::vector<PermissionOption>& options);
// A refusal never picks an allow: the reject choice when a "reject_once" or
// "reject_always" option exists, else the "cancelled" outcome.
PermissionOutcome RefusalOutcome(const std::vector<PermissionOption>& options);
// The text grants are matched against: the title, or for kind "fetch" with
// a URL title the URL's host and port.
std::string PermissionPathText(std::string_view kind, std::string_view title);

// True when the tool policy allows the call's MCP tool without asking (the
// product's own tool server and its tools). Never for a call of kind
// "execute", "edit", "delete" or "move": the identity may come from the
// free-text title, which a command line can spell at will.
bool IsTrustedMCPToolCall(const std::optional<ToolCallInfo>& call);

class PermissionRequestHandler {
 public:
  explicit PermissionRequestHandler(PermissionRequestHandlerOptions options);

  // The outcome for the agent, or the error that ended the wait (the
  // context's, or "permission request cancelled" from DeleteByChat).
  base::Result<PermissionOutcome> HandleRequest(const base::Context& ctx,
                                                const std::string& chat_id,
                                                const RequestPermissionParams& params);

  // A permission callback that runs HandleRequest for the chat. The
  // handler must outlive it.
  PermissionCallback CreatePermissionCallback(const std::string& chat_id);

  // Forgets the cached stored decisions of the workspace.
  void InvalidateCache(const std::string& workspace_id);

  const std::shared_ptr<PendingPermissionRegistry>& Registry() const { return options_.registry; }

  // Replace the approve-everything switch and the rules (null: none); a
  // request already being decided keeps what it read.
  void SetYoloService(std::shared_ptr<YoloModeService> yolo);
  void SetRules(std::shared_ptr<PermissionResolver> rules);

 private:
  struct Decision {
    std::string action;  // "allow", "deny" or "ask"
    std::string reason;
  };
  struct CacheEntry {
    std::map<std::string, std::string> decisions;
    std::chrono::system_clock::time_point loaded_at;
  };

  Decision automaticDecision(const base::Context& ctx, const std::string& chat_id,
                             const std::string& kind, const std::string& path);
  std::string storedDecision(const base::Context& ctx, const std::string& chat_id,
                             const std::string& kind, const std::string& path);
  std::chrono::system_clock::time_point now() const;

  PermissionRequestHandlerOptions options_;
  log::Logger logger_;
  // The switch and the rules as last set (first from the options).
  mutable std::mutex slots_mu_;
  std::shared_ptr<YoloModeService> yolo_;
  std::shared_ptr<PermissionResolver> rules_;
  std::shared_mutex cache_mu_;
  std::map<std::string, CacheEntry> cache_;
};

inline constexpr std::chrono::seconds kPermissionCacheTTL{300};

}  // namespace velmora::acp
