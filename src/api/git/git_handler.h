// The git panel's endpoints for one session's working tree: its status with
// line counts, the staging and unstaging of paths, and the paged history with
// its branch graph, the files of one commit and the two sides of one file;
// and the change summaries of a batch of chats.
//
//   auto git = api::NewGitHandler({.store = store, .environment_provider = provider});
//   for (auto& [name, h] : git->Handlers()) handlers["GitHandler." + name] = h;
//
// Each route resolves the session to its working tree and sends one runner
// operation through the environment provider ("git/status", "git/history",
// "git/commit-files", "git/diff", "git/stage" under a "git.write" lease);
// the runner does the git work. Without a
// provider (tests) the handler runs the same shared git code itself.
//
// Thread-safety: thread-safe; set the provider before serving.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

#include "api/serving/runner_capability_lease.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "execprovider/interfaces.h"
#include "runnerproto/git.h"

namespace velmora::api {

// The HTTP status and message for a failed runner git reply; `fallback` is
// the route's own message.
std::pair<int, std::string> gitOperationHTTPError(const runnerproto::OperationResult& r,
                                                  std::string_view fallback);

// The status answer of the status and stage routes; lists the runner left
// out become empty ones, and a cut status says "truncated": true.
nlohmann::ordered_json gitStatusFromRunner(const runnerproto::GitStatusResponse& reply);
// The history answer; every list of every commit is an array and every
// count and flag is written.
nlohmann::ordered_json gitHistoryFromRunner(const runnerproto::GitHistoryResponse& reply);

// The commit-files answer: files always an array, parent_oids null when
// the reply has none (an answer outside a repository).
nlohmann::ordered_json gitCommitFilesFromRunner(const runnerproto::GitCommitFilesResponse& reply);
// The answer of both diff routes.
nlohmann::ordered_json gitFileDiffFromRunner(const runnerproto::GitDiffResponse& reply);
// The answer to a failed commit review on the road without a runner.
void writeGitHistoryReadError(http::ResponseWriter& w, const base::Error& err);

// True for the resolution errors that give a chat of a summary batch its
// placeholder summary instead of failing the batch.
bool isRecoverableBatchChatGitSummaryError(const base::Error& err);
// The session of a chat as the summaries route resolves it: the project as
// stored (through `stored`, StorePorts::project_stored; null: read live), no
// project-source check. Errors wrap the resolution's fixed errors.
base::Result<SessionPathResolution> resolveChatGitSummaryRunnerContext(
    const base::Context& ctx, api::Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& chat_id);

// The history route's query: all, limit (1..100, default 20) and cursor.
struct GitHistoryQuery {
  bool all = false;
  int64_t cursor = 0;
  int64_t limit = 20;
};
// Fails with the 400 message ("limit must be an integer", "cursor is too
// large", ...).
base::Result<GitHistoryQuery> parseGitHistoryQuery(const http::Request& r);

// True when `dir` lies inside a git work tree; false on any failure.
bool isGitRepo(const base::Context& ctx, std::string_view dir);
// The checked-out branch of `dir`, empty on any failure.
std::string getGitBranch(const base::Context& ctx, std::string_view dir);

// What the git routes work with.
struct GitHandlerDeps {
  std::shared_ptr<api::Store> store;
  // The store's stored project read (StorePorts::project_stored); without it
  // no stage lease is issued.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  // The runner road; without one the routes run the shared git code here.
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  // The access checks; one over the store when null.
  std::shared_ptr<WorkspaceAuthorizer> authorizer;
  bool skip_access_checks = false;  // tests of the routes' own steps
};

class GitHandler : public std::enable_shared_from_this<GitHandler> {
 public:
  explicit GitHandler(GitHandlerDeps deps);
  // Operation name → endpoint.
  std::map<std::string, http::Handler> Handlers();

 private:
  struct Session;
  void getStatus(http::ResponseWriter& w, http::Request& r) const;
  void stage(http::ResponseWriter& w, http::Request& r) const;
  void getHistory(http::ResponseWriter& w, http::Request& r) const;
  void getCommitFiles(http::ResponseWriter& w, http::Request& r) const;
  void getFileDiff(http::ResponseWriter& w, http::Request& r) const;
  void getChatSummaries(http::ResponseWriter& w, http::Request& r) const;
  base::Result<nlohmann::ordered_json> buildChatGitSummary(const base::Context& ctx,
                                                           const std::string& chat_id) const;
  base::Result<nlohmann::ordered_json> buildChatGitSummaryViaRunner(
      const base::Context& ctx, const std::string& chat_id) const;
  bool authorizeWorkspaceAndSession(http::ResponseWriter& w, http::Request& r,
                                    const std::string& workspace_id,
                                    const std::string& session_id) const;
  bool loadWorkspace(http::ResponseWriter& w, http::Request& r, const std::string& id,
                     std::string& stored_id) const;
  bool resolve(http::ResponseWriter& w, http::Request& r, const std::string& workspace_id,
               const std::string& session_id, Session& out) const;

  std::shared_ptr<api::Store> store_;
  WorkspaceProjectStoredProjectionStore* project_stored_;
  std::shared_ptr<WorkspaceAuthorizer> authz_;
  std::shared_ptr<execprovider::EnvironmentProvider> provider_;
};

std::shared_ptr<GitHandler> NewGitHandler(GitHandlerDeps deps);

}  // namespace velmora::api
