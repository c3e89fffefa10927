// FilesHandler: the HTTP routes of the file browser and editor: a session's
// directory listing, a file's text or raw bytes, a save, the fuzzy path
// search, the project's tasks file, and (with path_scope=host) one exact
// absolute path on the developer's own machine.
//
//   auto files = NewFilesHandler({.store = store, .authorizer = authz,
//                                 .environment_provider = local});
//   for (auto& [name, h] : files->Handlers()) routes["FilesHandler." + name] = h;
//
// Every route resolves the session (or workspace project) to its working
// directory and hands the operation to that directory's runner through the
// environment provider; the runner's file service confines paths and checks
// the save's capability lease, and its refusal codes become HTTP statuses
// here. Without a provider (tests only) the same file service runs in the
// server process on the same directory.
//
// Raw answers carry "Content-Security-Policy: sandbox ..." and "nosniff" on
// both roads, so an HTML or SVG file from a repository cannot run script on
// the API's origin. Host files are offered only when the server allows them
// (`host_files_enabled`: a loopback server, or an explicit setting).
//
// Thread-safety: immutable after construction; serves any number of
// requests at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/serving/runner_capability_lease.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/shared_body.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "execprovider/interfaces.h"
#include "runnerproto/protocol.h"
#include "runnertool/fsops/service.h"

namespace velmora::api {

// The body cap of a host save: 1 MiB of text as JSON with escapes, and room.
inline constexpr size_t kHostFileSaveBodyLimit = 6'295'552;
// The Content-Security-Policy of every raw file answer.
inline constexpr std::string_view kRawFileCSP =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data: blob:";

struct FilesHandlerOptions {
  std::shared_ptr<api::Store> store;
  // The store's stored project read (StorePorts::project_stored); without
  // it no lease is issued to a checked caller.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // may be null: no access checks
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;  // may be null
  // Picks the provider and target of exact-path host files; null: host
  // files are refused.
  std::shared_ptr<execprovider::HostFileTargetResolver> host_files;
  // False refuses host files whatever the session: the server listens
  // beyond loopback and no setting allowed them.
  bool host_files_enabled = true;
};

// A status and the message of its JSON error.
struct FileHTTPError {
  int status = 0;
  std::string message;
  bool operator==(const FileHTTPError&) const = default;
};

// The HTTP answer of a runner file refusal on the project routes.
FileHTTPError fileOperationHTTPError(const runnerproto::OperationResult& result,
                                     std::string_view not_found_message,
                                     std::string_view fallback_message);

// The HTTP answer of a runner file refusal on the host routes.
FileHTTPError hostFileHTTPError(const runnerproto::OperationResult& result);

class FilesHandler : public std::enable_shared_from_this<FilesHandler> {
 public:
  explicit FilesHandler(FilesHandlerOptions options);

  // The route handlers by their route-table names (without "FilesHandler.");
  // each holds a reference to this handler, which must be owned by a
  // shared_ptr (NewFilesHandler).
  std::map<std::string, http::Handler> Handlers();

  void GetFileTree(http::ResponseWriter& w, http::Request& r);
  void ListFiles(http::ResponseWriter& w, http::Request& r);
  void GetFileContent(http::ResponseWriter& w, http::Request& r);
  void GetFileRaw(http::ResponseWriter& w, http::Request& r);
  void UpdateFileContent(http::ResponseWriter& w, http::Request& r);
  void SearchFiles(http::ResponseWriter& w, http::Request& r);
  void GetFileCapabilities(http::ResponseWriter& w, http::Request& r);
  void GetSessionTasksFile(http::ResponseWriter& w, http::Request& r);
  void GetWorkspaceProjectTasksFile(http::ResponseWriter& w, http::Request& r);
  void UpdateWorkspaceProjectTasksFile(http::ResponseWriter& w, http::Request& r);

 private:
  struct Resolved;
  struct Provider;

  std::optional<FileHTTPError> resolveSessionFileRequest(const http::Request& r, bool path_required,
                                                         bool trim_workspace, Resolved& out) const;
  bool handleHostFileRequest(http::ResponseWriter& w, http::Request& r, std::string_view operation);
  base::Result<execprovider::HostFileTarget> localHostFileProvider(
      const base::Context& ctx, const execprovider::ExecutionTarget& target) const;
  void writeDirectoryEntries(http::ResponseWriter& w, http::Request& r);
  void UpdateOrGetProjectTasks(http::ResponseWriter& w, http::Request& r, bool save);
  void readTasks(http::ResponseWriter& w, const http::Request& r,
                 const execprovider::ExecutionTarget& target, const runnerproto::ProjectRef& ref);
  base::Result<runnerproto::CapabilityLease> issueLease(const base::Context& ctx,
                                                        const runnerproto::ExecutionScope& scope,
                                                        std::string_view capability,
                                                        std::string_view reason,
                                                        std::chrono::nanoseconds ttl) const;
  Provider provider();

  std::shared_ptr<api::Store> store_;
  SessionPathResolver path_resolver_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider_;
  std::shared_ptr<execprovider::HostFileTargetResolver> host_files_;
  RunnerCapabilityLeaseService leases_;
  bool host_files_enabled_;
  // The file service of the road without a provider.
  std::unique_ptr<fsops::Service> local_files_;
  // Raw reads, shared by the downloads of one file at once.
  std::unique_ptr<SharedMade<runnerproto::FSRawReadResponse>> raw_reads_ =
      std::make_unique<SharedMade<runnerproto::FSRawReadResponse>>();
};

std::shared_ptr<FilesHandler> NewFilesHandler(FilesHandlerOptions options);

}  // namespace velmora::api
