// The services a runner forwards the server's requests to, and the agent
// (ACP) turn runner, as the control client sees them.
//
// Each service is built once at start-up and handed to the client with its
// `With...` option; a slot left empty makes the client answer that family's
// requests with "runner client: <family> service is not configured" and keeps
// the family out of the hello's capability report.
//
//   auto files = std::make_shared<MyFileService>(root);
//   auto client = runner::Dial(ctx, url, "local", adapters,
//                              {runner::WithFileService(files)});
//
// Every method takes the request's context and its decoded params record and
// gives the reply record or an error. Refusals (a missing lease, a bad path)
// are replies with `ok` false inside their OperationResult; an error means
// the operation itself failed and reaches the server as a JSON-RPC error.
//
// Thread-safety: implementations must be thread-safe: each request runs on a
// task of its own and any number run at once.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/files.h"
#include "runnerproto/git.h"
#include "runnerproto/message.h"
#include "runnerproto/operations.h"
#include "runnerproto/projects.h"
#include "runnerproto/steering.h"
#include "runnerproto/terminal.h"
#include "runnerproto/turn.h"

namespace velmora::runner {

namespace rp = runnerproto;

// Sends one runner-to-server notification record.
using MessageEmitter = std::function<void(rp::Message)>;

// A way to call the server: one request, its reply's result.
class CallbackPort {
 public:
  virtual ~CallbackPort() = default;
  virtual base::Result<rp::Json> Call(const base::Context& ctx, std::string_view method,
                                      const rp::Json& params) = 0;
};

class ProjectService {
 public:
  virtual ~ProjectService() = default;
  virtual base::Result<rp::GitWorktreeCreateResponse> CreateWorktree(
      const base::Context& ctx, const rp::GitWorktreeCreateRequest& req) = 0;
  virtual base::Result<rp::ProjectDiscoverResponse> Discover(
      const base::Context& ctx, const rp::ProjectDiscoverRequest& req) = 0;
  virtual base::Result<rp::EnvironmentCapabilitiesResponse> EnvironmentCapabilities(
      const base::Context& ctx, const rp::EnvironmentCapabilitiesRequest& req) = 0;
  virtual base::Result<rp::ProjectMaterializeResponse> Materialize(
      const base::Context& ctx, const rp::ProjectMaterializeRequest& req) = 0;
  virtual base::Result<rp::ProjectProbeResponse> Probe(const base::Context& ctx,
                                                       const rp::ProjectProbeRequest& req) = 0;
  virtual base::Result<rp::GitWorktreeRemoveResponse> RemoveWorktree(
      const base::Context& ctx, const rp::GitWorktreeRemoveRequest& req) = 0;
};

class FileService {
 public:
  virtual ~FileService() = default;
  virtual base::Result<rp::FSListResponse> List(const base::Context& ctx,
                                                const rp::FSListRequest& req) = 0;
  virtual base::Result<rp::FSRawReadResponse> RawRead(const base::Context& ctx,
                                                      const rp::FSRawReadRequest& req) = 0;
  virtual base::Result<rp::FSReadResponse> Read(const base::Context& ctx,
                                                const rp::FSReadRequest& req) = 0;
  virtual base::Result<rp::ProjectTasksReadResponse> ReadTasks(
      const base::Context& ctx, const rp::ProjectTasksReadRequest& req) = 0;
  virtual base::Result<rp::FSSearchResponse> Search(const base::Context& ctx,
                                                    const rp::FSSearchRequest& req) = 0;
  virtual base::Result<rp::FSStatResponse> Stat(const base::Context& ctx,
                                                const rp::FSStatRequest& req) = 0;
  virtual base::Result<rp::FSWriteResponse> Write(const base::Context& ctx,
                                                  const rp::FSWriteRequest& req) = 0;
  virtual base::Result<rp::ProjectTasksWriteResponse> WriteTasks(
      const base::Context& ctx, const rp::ProjectTasksWriteRequest& req) = 0;
};

class GitService {
 public:
  virtual ~GitService() = default;
  virtual base::Result<rp::GitChatSummariesResponse> ChatSummaries(
      const base::Context& ctx, const rp::GitChatSummariesRequest& req) = 0;
  virtual base::Result<rp::GitCommitFilesResponse> CommitFiles(
      const base::Context& ctx, const rp::GitCommitFilesRequest& req) = 0;
  virtual base::Result<rp::GitDiffResponse> Diff(const base::Context& ctx,
                                                 const rp::GitDiffRequest& req) = 0;
  virtual base::Result<rp::GitHistoryResponse> History(const base::Context& ctx,
                                                       const rp::GitHistoryRequest& req) = 0;
  virtual base::Result<rp::GitStageResponse> Stage(const base::Context& ctx,
                                                   const rp::GitStageRequest& req) = 0;
  virtual base::Result<rp::GitStatusResponse> Status(const base::Context& ctx,
                                                     const rp::GitStatusRequest& req) = 0;
};

class CommandService {
 public:
  virtual ~CommandService() = default;
  virtual base::Result<rp::CommandRunResponse> Run(const base::Context& ctx,
                                                   const rp::CommandRunRequest& req) = 0;
};

class SkillService {
 public:
  virtual ~SkillService() = default;
  virtual base::Result<rp::SkillInstallResponse> Install(const base::Context& ctx,
                                                         const rp::SkillInstallRequest& req) = 0;
  virtual base::Result<rp::SkillListResponse> List(const base::Context& ctx,
                                                   const rp::SkillListRequest& req) = 0;
  virtual base::Result<rp::SkillResolveResponse> Resolve(const base::Context& ctx,
                                                         const rp::SkillResolveRequest& req) = 0;
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual base::Result<rp::AgentDiscoverResponse> Discover(const base::Context& ctx,
                                                           const rp::AgentDiscoverRequest& req) = 0;
};

class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  virtual base::Result<rp::DiagnosticsProcessesResponse> Processes(
      const base::Context& ctx, const rp::DiagnosticsProcessesRequest& req) = 0;
};

class TerminalService {
 public:
  virtual ~TerminalService() = default;
  virtual base::Result<rp::TerminalCloseResponse> Close(const base::Context& ctx,
                                                        const rp::TerminalCloseRequest& req) = 0;
  virtual base::Status Input(const base::Context& ctx, const rp::TerminalInput& req) = 0;
  // `emit` carries the terminal's output and exit for as long as it lives.
  virtual base::Result<rp::TerminalOpenResponse> Open(const base::Context& ctx,
                                                      const rp::TerminalOpenRequest& req,
                                                      MessageEmitter emit) = 0;
  virtual base::Status Resize(const base::Context& ctx, const rp::TerminalResize& req) = 0;
  // Closes every terminal session; `ctx` never expires when the client calls it.
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

// The agent (ACP) turn executor.
class ACPTurnRunner {
 public:
  virtual ~ACPTurnRunner() = default;
  virtual base::Result<rp::ACPSessionStateSnapshot> ConnectSession(
      const base::Context& ctx, const rp::ConnectACPSessionRequest& req, MessageEmitter emit) = 0;
  virtual base::Result<rp::DiscoverACPAuthMethodsResponse> DiscoverAuthMethods(
      const base::Context& ctx, const rp::DiscoverACPAuthMethodsRequest& req) = 0;
  virtual base::Result<rp::ACPSessionStateSnapshot> GetSessionState(const base::Context& ctx,
                                                                    std::string_view chat_id) = 0;
  virtual bool HandlesProvider(std::string_view provider) const = 0;
  // `port` may be kept beyond the turn (a report the turn started runs on);
  // its calls fail once the connection is gone.
  virtual base::Status RunTurn(const base::Context& ctx, const rp::DispatchTurn& turn,
                               std::shared_ptr<CallbackPort> port, MessageEmitter emit) = 0;
  virtual base::Status SetDebugEnabled(const base::Context& ctx, bool enabled,
                                       MessageEmitter emit) = 0;
  virtual base::Status SetRuntimeConfig(const base::Context& ctx,
                                        const rp::SetACPRuntimeConfigRequest& req,
                                        MessageEmitter emit) = 0;
  virtual base::Result<rp::ACPSessionStateSnapshot> SetSessionConfigOption(
      const base::Context& ctx, std::string_view chat_id, std::string_view config_id,
      std::string_view value) = 0;
  virtual base::Result<rp::ACPSessionStateSnapshot> SetSessionMode(const base::Context& ctx,
                                                                   std::string_view chat_id,
                                                                   std::string_view mode_id) = 0;
  virtual base::Result<rp::ACPSessionStateSnapshot> SetSessionModel(const base::Context& ctx,
                                                                    std::string_view chat_id,
                                                                    std::string_view model_id) = 0;
  virtual base::Result<rp::StopACPProcessResponse> StopProcess(
      const base::Context& ctx, const rp::StopACPProcessRequest& req) = 0;
};

// An agent turn runner that can also steer a running turn.
class ACPSteeringRunner {
 public:
  virtual ~ACPSteeringRunner() = default;
  virtual base::Result<rp::TurnSteerReceipt> SteerTurn(const base::Context& ctx,
                                                       const rp::TurnSteerRequest& req) = 0;
};

}  // namespace velmora::runner
