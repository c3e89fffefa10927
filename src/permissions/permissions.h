// Stored permission grants: what a remembered "allow" or "deny" says about
// one tool call (Checker), and the making, listing and removal of grants
// (Manager).
//
//   auto checker = NewCheckerFromState(state);
//   CheckResult r = checker->Check(ctx, "ws_1", "chat_1", "edit", "src/a.cc", "");
//   if (r.decision == "ask") ...  // no grant decided; ask the developer
//
//   auto manager = NewManagerFromState(state);
//   auto g = manager->Grant(ctx, {.workspace_id = "ws_1", .scope_level = "workspace",
//                                 .tool_kind = "read", .scope_type = "global",
//                                 .decision = "allow"});
//
// A chat-level grant of the asked chat decides before any workspace-level
// one. Within a level the most specific matching grant decides (path 100,
// pattern 50 = command 50, global 10); of equally specific ones the first in
// the repository's order (newest first) wins. Expired grants are skipped, an
// expiry that does not parse never expires. A deny has no precedence of its
// own.
//
// Thread-safety: both hold only their repository and are safe for
// concurrent use when it is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/permission_repository.h"
#include "state/permissionstate/repository.h"

namespace velmora::permissions {

inline constexpr std::string_view kReasonChatScoped = "chat-scoped permission";
inline constexpr std::string_view kReasonWorkspaceScoped = "workspace-scoped permission";
inline constexpr std::string_view kReasonNoStoredPermission = "no stored permission found";

// What the stored grants say: decision "allow", "deny" or "ask"; for "ask"
// the id and level are empty and the specificity 0.
struct CheckResult {
  std::string decision;
  std::string matched_id;
  std::string scope_level;
  int specificity = 0;
  std::string reason;

  bool operator==(const CheckResult&) const = default;
};

// The input of Grant; nothing here is validated (the create command is).
struct GrantRequest {
  std::string workspace_id;
  std::string chat_id;
  std::string scope_level;
  std::string tool_kind;
  std::string scope_type;
  std::string scope_value;
  std::string decision;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  std::string created_by;
};

// path 100, pattern 50, command 50, global 10, anything else 0.
int calculateSpecificity(std::string_view scope_type);

// Whether the grant's scope covers the asked path or command.
bool scopeMatches(const persistence::Permission& grant, std::string_view path,
                  std::string_view command);
// A command grant: equal, the scope followed by a blank as a prefix, or the
// scope as a shell pattern over the whole command. Empty scope: no match.
bool matchCommand(std::string_view scope_value, std::string_view command);
// A pattern grant: "**" patterns by matchDoubleGlob, others as a shell
// pattern over the whole path. Empty pattern or path: no match.
bool matchPattern(std::string_view pattern, std::string_view path);
// "prefix**suffix": the literal prefix begins the path, then an empty
// suffix matches, else the suffix (one leading "/" removed) as a shell
// pattern over the path's last element, else the path ends with it
// literally. Two or more "**" never match.
bool matchDoubleGlob(std::string_view pattern, std::string_view path);

// The candidates of one level.
class MatchingRepository {
 public:
  virtual ~MatchingRepository() = default;
  virtual base::Result<std::vector<persistence::Permission>> FindMatching(
      const base::Context& ctx, std::string_view workspace_id, std::string_view tool_kind,
      std::string_view scope_level, const std::optional<std::string>& chat_id) = 0;
};

// The grant manager's view of the rows.
class ManagerRepository {
 public:
  virtual ~ManagerRepository() = default;
  // The id of the row that holds the grant.
  virtual base::Result<std::string> Create(const base::Context& ctx,
                                           const persistence::Permission& grant) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<int64_t> DeleteByChat(const base::Context& ctx,
                                             std::string_view chat_id) = 0;
  virtual base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                                  std::string_view workspace_id) = 0;
  virtual base::Result<int64_t> DeleteExpired(const base::Context& ctx) = 0;
  virtual base::Result<persistence::Permission> GetByID(const base::Context& ctx,
                                                        std::string_view id) = 0;
  virtual base::Result<std::vector<persistence::Permission>> ListByChat(
      const base::Context& ctx, std::string_view chat_id) = 0;
  virtual base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::optional<std::string>& scope_level) = 0;
};

class Checker {
 public:
  explicit Checker(std::shared_ptr<MatchingRepository> repository)
      : repository_(std::move(repository)) {}

  // Never fails: a repository error counts as no candidates of that level.
  CheckResult Check(const base::Context& ctx, std::string_view workspace_id,
                    std::string_view chat_id, std::string_view tool_kind, std::string_view path,
                    std::string_view command) const;

 private:
  std::shared_ptr<MatchingRepository> repository_;
};

class Manager {
 public:
  // `clock` null: the system clock.
  explicit Manager(std::shared_ptr<ManagerRepository> repository,
                   std::function<std::chrono::system_clock::time_point()> clock = nullptr);

  // Stores the grant and answers it as stored, with the id of the row that
  // holds it, or the repository's error unchanged. The chat id is kept only
  // for level "chat"; times are UTC RFC 3339 with whole seconds.
  base::Result<persistence::Permission> Grant(const base::Context& ctx,
                                              const GrantRequest& request);
  // Newest first; both levels when no level is given.
  base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::optional<std::string>& scope_level = std::nullopt);
  base::Result<std::vector<persistence::Permission>> ListByChat(const base::Context& ctx,
                                                                std::string_view chat_id);
  base::Result<persistence::Permission> GetByID(const base::Context& ctx, std::string_view id);
  base::Status Revoke(const base::Context& ctx, std::string_view id);

 private:
  std::shared_ptr<ManagerRepository> repository_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

std::shared_ptr<Checker> NewChecker(std::shared_ptr<persistence::PermissionRepository> repository);
std::shared_ptr<Manager> NewManager(std::shared_ptr<persistence::PermissionRepository> repository);
std::shared_ptr<Checker> NewCheckerFromState(std::shared_ptr<permissionstate::Repository> state);
std::shared_ptr<Manager> NewManagerFromState(std::shared_ptr<permissionstate::Repository> state);

}  // namespace velmora::permissions
