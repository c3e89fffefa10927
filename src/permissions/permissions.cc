/*
 * Answers tool calls from stored grants and builds, lists and removes those grants. Check fetches
 * candidate rows, first for the chat and then for the workspace; findBestMatch drops the expired
 * and non-matching ones and ranks the rest by the kind of their scope. Manager turns a request
 * into a row and hands the other operations straight to its repository. Two adapter classes at the
 * end let Checker and Manager run over either the storage repository or the state port, and the
 * New functions wire them together.
 */
#include "permissions/permissions.h"

#include "base/shell_pattern.h"
#include "base/time_text.h"
#include "domain/chatdomain/ids.h"

namespace velmora::permissions {

// The numbers matter by their order, and the winner's number is also returned in CheckResult. An
// unknown type gets 0, which cannot beat the starting value 0 in findBestMatch.
int calculateSpecificity(std::string_view scope_type) {
  if (scope_type == "path") return 100;
  if (scope_type == "pattern" || scope_type == "command") return 50;
  if (scope_type == "global") return 10;
  return 0;
}

// Tries the cheap literal tests before the shell pattern. A scope "git status" covers "git status
// -s" through the prefix test, while the required blank keeps that test from accepting "git
// statusx".
bool matchCommand(std::string_view scope_value, std::string_view command) {
  // Without this, an empty scope would equal the empty command of a call that has none.
  if (scope_value.empty()) return false;
  if (command == scope_value) return true;
  // The strict size comparison comes first so that the index `scope_value.size()` is inside the
  // command.
  if (command.size() > scope_value.size() && command.starts_with(scope_value) &&
      command[scope_value.size()] == ' ') {
    return true;
  }
  return base::MatchShellPattern(scope_value, command);
}

namespace {

// The last element of a slash-separated path: trailing slashes dropped, "."
// for an empty path, "/" for one of slashes only.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Tested after the stripping, so "///" arrives here as "/". Going on to the rfind step would
  // leave an empty name.
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

}  // namespace

bool matchDoubleGlob(std::string_view pattern, std::string_view path) {
  const size_t first = pattern.find("**");
  if (first == std::string_view::npos) return false;
  // The search resumes after both stars, so "***" counts as one "**" followed by the suffix "*".
  if (pattern.find("**", first + 2) != std::string_view::npos) return false;
  const std::string_view prefix = pattern.substr(0, first);
  std::string_view suffix = pattern.substr(first + 2);
  // The prefix is compared as plain text: a star before the "**" stands for itself and is not
  // expanded.
  if (!prefix.empty() && !path.starts_with(prefix)) return false;
  if (suffix.empty()) return true;
  // The last element of an ordinary path holds no slash, so a suffix that kept its leading one
  // could not match it.
  if (suffix.front() == '/') suffix.remove_prefix(1);
  if (suffix.empty()) return true;
  if (base::MatchShellPattern(suffix, baseName(path))) return true;
  return path.ends_with(suffix);
}

bool matchPattern(std::string_view pattern, std::string_view path) {
  // The empty path is refused up front, as the pattern "**" would otherwise cover a call that
  // names no path.
  if (pattern.empty() || path.empty()) return false;
  if (pattern.find("**") != std::string_view::npos) return matchDoubleGlob(pattern, path);
  return base::MatchShellPattern(pattern, path);
}

// Each scope type looks at one input: path and pattern at the path, command at the command, global
// at neither. Path grants compare text exactly, so "src/a.cc" does not cover "./src/a.cc". An
// unknown type matches nothing.
bool scopeMatches(const persistence::Permission& grant, std::string_view path,
                  std::string_view command) {
  if (grant.scope_type == "path") return grant.scope_value == path;
  if (grant.scope_type == "global") return true;
  if (grant.scope_type == "command") return matchCommand(grant.scope_value, command);
  if (grant.scope_type == "pattern") return matchPattern(grant.scope_value, path);
  return false;
}

namespace {

// The first strictly most specific unexpired match, in the repository's order.
const persistence::Permission* findBestMatch(const std::vector<persistence::Permission>& candidates,
                                             std::string_view path, std::string_view command,
                                             int& specificity) {
  // Points into `candidates`, so the caller must keep that vector alive while it uses the result.
  const persistence::Permission* best = nullptr;
  specificity = 0;
  for (const auto& p : candidates) {
    if (p.IsExpired() || !scopeMatches(p, path, command)) continue;
    const int s = calculateSpecificity(p.scope_type);
    // Strictly greater, so the earlier of two equals stays. With matches ranked 50, 100, 100 the
    // second row wins, and the third does not replace it.
    if (s > specificity) {
      best = &p;
      specificity = s;
    }
  }
  return best;
}

}  // namespace

// Levels are tried in turn and never compared: a matching chat grant of type global (10) returns
// before a workspace grant of type path (100) is even fetched. The decision is copied from the
// winning row as it stands.
CheckResult Checker::Check(const base::Context& ctx, std::string_view workspace_id,
                           std::string_view chat_id, std::string_view tool_kind,
                           std::string_view path, std::string_view command) const {
  // With no repository the answer falls through to "ask".
  if (repository_) {
    // A call without a chat id skips the chat level and is judged by workspace grants alone.
    if (!chat_id.empty()) {
      auto chat =
          repository_->FindMatching(ctx, workspace_id, tool_kind, "chat", std::string(chat_id));
      int s = 0;
      if (chat) {
        if (const auto* best = findBestMatch(*chat, path, command, s)) {
          return {best->decision, best->id, "chat", s, std::string(kReasonChatScoped)};
        }
      }
    }
    auto ws = repository_->FindMatching(ctx, workspace_id, tool_kind, "workspace", std::nullopt);
    int s = 0;
    if (ws) {
      if (const auto* best = findBestMatch(*ws, path, command, s)) {
        return {best->decision, best->id, "workspace", s, std::string(kReasonWorkspaceScoped)};
      }
    }
  }
  // Reached when neither level gave a match; the empty id and level tell the caller that no row
  // stands behind the answer.
  return {"ask", "", "", 0, std::string(kReasonNoStoredPermission)};
}

Manager::Manager(std::shared_ptr<ManagerRepository> repository,
                 std::function<std::chrono::system_clock::time_point()> clock)
    : repository_(std::move(repository)), clock_(std::move(clock)) {
  // Tests the member, since the parameter `clock` has already been moved from at this point.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Fills a row from the request, stores it and returns that same row with the id the repository
// reports. Optional fields stay unset when the request leaves them empty, so they are not stored
// as empty text.
base::Result<persistence::Permission> Manager::Grant(const base::Context& ctx,
                                                     const GrantRequest& request) {
  persistence::Permission p;
  p.id = persistence::GeneratePermissionID();
  p.scope_level = request.scope_level;
  p.workspace_id = request.workspace_id;
  // A chat id sent along with a workspace-level request is dropped here.
  if (request.scope_level == "chat" && !request.chat_id.empty()) p.chat_id = request.chat_id;
  p.tool_kind = request.tool_kind;
  p.scope_type = request.scope_type;
  p.scope_value = request.scope_value;
  p.decision = request.decision;
  // Taken from the injected clock, so a fixed clock gives a repeatable creation time. The expiry
  // comes from the request and is not compared with it.
  p.created_at = base::FormatTimeText(clock_());
  if (request.expires_at) p.expires_at = base::FormatTimeText(*request.expires_at);
  if (!request.created_by.empty()) p.created_by = request.created_by;
  auto kept = repository_->Create(ctx, p);
  if (!kept) return base::Fail(kept.error());
  // A chat-level grant of an existing key updates that row, which keeps its
  // own id: answer the id that is stored, so later reads and deletes find it.
  p.id = *kept;
  return p;
}

base::Result<std::vector<persistence::Permission>> Manager::ListByWorkspace(
    const base::Context& ctx, std::string_view workspace_id,
    const std::optional<std::string>& scope_level) {
  return repository_->ListByWorkspace(ctx, workspace_id, scope_level);
}

base::Result<std::vector<persistence::Permission>> Manager::ListByChat(const base::Context& ctx,
                                                                       std::string_view chat_id) {
  return repository_->ListByChat(ctx, chat_id);
}

base::Result<persistence::Permission> Manager::GetByID(const base::Context& ctx,
                                                       std::string_view id) {
  return repository_->GetByID(ctx, id);
}

// Removes by row id, which is why Grant must hand back the id that was really stored.
base::Status Manager::Revoke(const base::Context& ctx, std::string_view id) {
  return repository_->Delete(ctx, id);
}

namespace {

// Presents one storage repository as both ports, so Checker and Manager need not know its type.
// Calls and results pass through unchanged, and the shared pointer keeps the repository alive as
// long as the view.
class StorageRepositoryView final : public MatchingRepository, public ManagerRepository {
 public:
  explicit StorageRepositoryView(std::shared_ptr<persistence::PermissionRepository> r)
      : r_(std::move(r)) {}
  base::Result<std::vector<persistence::Permission>> FindMatching(
      const base::Context& ctx, std::string_view workspace_id, std::string_view tool_kind,
      std::string_view scope_level, const std::optional<std::string>& chat_id) override {
    return r_->FindMatching(ctx, workspace_id, tool_kind, scope_level, chat_id);
  }
  base::Result<std::string> Create(const base::Context& ctx,
                                   const persistence::Permission& grant) override {
    return r_->Create(ctx, grant);
  }
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    return r_->Delete(ctx, id);
  }
  base::Result<int64_t> DeleteByChat(const base::Context& ctx, std::string_view chat_id) override {
    return r_->DeleteByChat(ctx, chat_id);
  }
  base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                          std::string_view workspace_id) override {
    return r_->DeleteByWorkspace(ctx, workspace_id);
  }
  base::Result<int64_t> DeleteExpired(const base::Context& ctx) override {
    return r_->DeleteExpired(ctx);
  }
  base::Result<persistence::Permission> GetByID(const base::Context& ctx,
                                                std::string_view id) override {
    return r_->GetByID(ctx, id);
  }
  base::Result<std::vector<persistence::Permission>> ListByChat(const base::Context& ctx,
                                                                std::string_view chat_id) override {
    return r_->ListByChat(ctx, chat_id);
  }
  base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::optional<std::string>& scope_level) override {
    return r_->ListByWorkspace(ctx, workspace_id, scope_level);
  }

 private:
  std::shared_ptr<persistence::PermissionRepository> r_;
};

// The state port seen through the typed ids; an absent chat stays absent.
class StateRepositoryView final : public MatchingRepository, public ManagerRepository {
 public:
  explicit StateRepositoryView(std::shared_ptr<permissionstate::Repository> s) : s_(std::move(s)) {}
  base::Result<std::vector<persistence::Permission>> FindMatching(
      const base::Context& ctx, std::string_view workspace_id, std::string_view tool_kind,
      std::string_view scope_level, const std::optional<std::string>& chat_id) override {
    std::optional<chatdomain::ChatID> chat;
    // Converted only when present: an absent chat marks the workspace-level lookup and must not
    // turn into an id with empty text.
    if (chat_id) chat = chatdomain::ChatID(*chat_id);
    return s_->FindMatching(ctx, chatdomain::WorkspaceID(std::string(workspace_id)), tool_kind,
                            scope_level, chat);
  }
  base::Result<std::string> Create(const base::Context& ctx,
                                   const persistence::Permission& grant) override {
    return s_->Create(ctx, grant);
  }
  base::Status Delete(const base::Context& ctx, std::string_view id) override {
    return s_->Delete(ctx, id);
  }
  base::Result<int64_t> DeleteByChat(const base::Context& ctx, std::string_view chat_id) override {
    return s_->DeleteByChat(ctx, chatdomain::ChatID(std::string(chat_id)));
  }
  base::Result<int64_t> DeleteByWorkspace(const base::Context& ctx,
                                          std::string_view workspace_id) override {
    return s_->DeleteByWorkspace(ctx, chatdomain::WorkspaceID(std::string(workspace_id)));
  }
  base::Result<int64_t> DeleteExpired(const base::Context& ctx) override {
    return s_->DeleteExpired(ctx);
  }
  base::Result<persistence::Permission> GetByID(const base::Context& ctx,
                                                std::string_view id) override {
    // The port calls this operation Get; the other forwarded calls keep their names.
    return s_->Get(ctx, id);
  }
  base::Result<std::vector<persistence::Permission>> ListByChat(const base::Context& ctx,
                                                                std::string_view chat_id) override {
    return s_->ListByChat(ctx, chatdomain::ChatID(std::string(chat_id)));
  }
  base::Result<std::vector<persistence::Permission>> ListByWorkspace(
      const base::Context& ctx, std::string_view workspace_id,
      const std::optional<std::string>& scope_level) override {
    return s_->ListByWorkspace(ctx, chatdomain::WorkspaceID(std::string(workspace_id)),
                               scope_level);
  }

 private:
  std::shared_ptr<permissionstate::Repository> s_;
};

}  // namespace

// The repository must not be null. Check tests only the pointer to the view, which is always set
// here, and not the pointer the view holds.
std::shared_ptr<Checker> NewChecker(std::shared_ptr<persistence::PermissionRepository> repository) {
  return std::make_shared<Checker>(std::make_shared<StorageRepositoryView>(std::move(repository)));
}
// The view is built anew for each call, but a Checker and a Manager given the same repository work
// on the same rows. No clock is passed, so the system clock applies.
std::shared_ptr<Manager> NewManager(std::shared_ptr<persistence::PermissionRepository> repository) {
  return std::make_shared<Manager>(std::make_shared<StorageRepositoryView>(std::move(repository)));
}
// Same wiring over the state port, with the view turning plain text ids into typed ones; `state`
// must not be null either.
std::shared_ptr<Checker> NewCheckerFromState(std::shared_ptr<permissionstate::Repository> state) {
  return std::make_shared<Checker>(std::make_shared<StateRepositoryView>(std::move(state)));
}
std::shared_ptr<Manager> NewManagerFromState(std::shared_ptr<permissionstate::Repository> state) {
  return std::make_shared<Manager>(std::make_shared<StateRepositoryView>(std::move(state)));
}

}  // namespace velmora::permissions
