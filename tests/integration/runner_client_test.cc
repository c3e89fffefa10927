// The runner's control client in-process, with fake services, against the
// scripted fake gateway over a real loopback WebSocket: request tasks that
// do not hold up the reader, the permission step and control audit of
// guarded operations, and turn ids taken over by a second dispatch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/time_text.h"
#include "fake_gateway_driver.h"
#include "providers/llm/provider_error.h"
#include "runner/client.h"

namespace velmora {
namespace {

using testing::FakeGateway;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
namespace rp = runnerproto;

// Released once; waits before it.
class Gate {
 public:
  // The gate stays open for good, so a Wait that comes after Open returns at once and the two may
  // happen in either order.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    // The predicate is checked under the lock before sleeping and after each wakeup, which covers
    // an Open that came first as well as a spurious wakeup.
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Write keeps the lease it was given and replies with a scripted audit id, Stat blocks on a gate,
// and the other operations fail. A test that requests fs/stat has to open the gate, or the task
// serving it stays blocked.
class FakeFiles final : public runner::FileService {
 public:
  Gate stat_gate;
  std::atomic<int> writes{0};
  std::mutex mu;  // guards the two below: the runner's threads read and write them
  std::optional<rp::CapabilityLease> last_lease;
  std::string reply_audit_id;

// Stamps out an override that fails with the operation's own name, so a call a test did not expect
// can be recognised by its error text.
#define VM_UNUSED_FS(Name, Req, Resp)                                          \
  base::Result<rp::Resp> Name(const base::Context&, const rp::Req&) override { \
    return base::Fail(base::Error::New("fake: " #Name " not scripted"));       \
  }
  VM_UNUSED_FS(List, FSListRequest, FSListResponse)
  VM_UNUSED_FS(RawRead, FSRawReadRequest, FSRawReadResponse)
  VM_UNUSED_FS(Read, FSReadRequest, FSReadResponse)
  VM_UNUSED_FS(ReadTasks, ProjectTasksReadRequest, ProjectTasksReadResponse)
  VM_UNUSED_FS(Search, FSSearchRequest, FSSearchResponse)
  VM_UNUSED_FS(WriteTasks, ProjectTasksWriteRequest, ProjectTasksWriteResponse)
#undef VM_UNUSED_FS

  base::Result<rp::FSStatResponse> Stat(const base::Context&, const rp::FSStatRequest&) override {
    // Holds the thread that serves the request, which stands for a slow service while the test
    // sends further messages.
    stat_gate.Wait();
    rp::FSStatResponse r;
    r.operation_result.ok = true;
    return r;
  }
  base::Result<rp::FSWriteResponse> Write(const base::Context&,
                                          const rp::FSWriteRequest& req) override {
    // The counter is atomic and sits outside the lock because tests read it without taking mu.
    writes++;
    std::lock_guard l(mu);
    // Each write replaces the lease, and a request without one clears it. The "Ask" test relies on
    // this: lease-1 from the write before must be gone afterwards.
    last_lease = req.fs_operation_request.lease;
    rp::FSWriteResponse r;
    r.fs_read_response.operation_result.ok = true;
    // Empty unless a test sets it; the client then fills in an id of its own that starts with
    // "audit_".
    r.fs_read_response.operation_result.audit_id = reply_audit_id;
    r.fs_read_response.path = req.fs_operation_request.path;
    return r;
  }
};

class FakeCommands final : public runner::CommandService {
 public:
  // The run itself succeeds while the command exits with 2, so a test can tell the reply's ok from
  // the audit's status. The command text is echoed as received, blanks included.
  base::Result<rp::CommandRunResponse> Run(const base::Context&,
                                           const rp::CommandRunRequest& req) override {
    rp::CommandRunResponse r;
    r.operation_result.ok = true;
    r.exit_code = 2;
    r.cwd = req.cwd;
    r.command = req.command;
    return r;
  }
};

// Unlike the file service's macro this one also counts, so a test can tell a refusal made by the
// client from a failure inside the service. The class that uses it has to declare a member named
// calls.
#define VM_NOT_SCRIPTED(Name, Req, Resp)                                       \
  base::Result<rp::Resp> Name(const base::Context&, const rp::Req&) override { \
    calls++;                                                                   \
    return base::Fail(base::Error::New("fake: " #Name " not scripted"));       \
  }

// Services that must not be reached: every refusal happens before them.
class UnreachedGit final : public runner::GitService {
 public:
  std::atomic<int> calls{0};
  VM_NOT_SCRIPTED(ChatSummaries, GitChatSummariesRequest, GitChatSummariesResponse)
  VM_NOT_SCRIPTED(CommitFiles, GitCommitFilesRequest, GitCommitFilesResponse)
  VM_NOT_SCRIPTED(Diff, GitDiffRequest, GitDiffResponse)
  VM_NOT_SCRIPTED(History, GitHistoryRequest, GitHistoryResponse)
  VM_NOT_SCRIPTED(Stage, GitStageRequest, GitStageResponse)
  VM_NOT_SCRIPTED(Status, GitStatusRequest, GitStatusResponse)
};

class UnreachedProjects final : public runner::ProjectService {
 public:
  std::atomic<int> calls{0};
  VM_NOT_SCRIPTED(CreateWorktree, GitWorktreeCreateRequest, GitWorktreeCreateResponse)
  VM_NOT_SCRIPTED(Discover, ProjectDiscoverRequest, ProjectDiscoverResponse)
  VM_NOT_SCRIPTED(EnvironmentCapabilities, EnvironmentCapabilitiesRequest,
                  EnvironmentCapabilitiesResponse)
  VM_NOT_SCRIPTED(Materialize, ProjectMaterializeRequest, ProjectMaterializeResponse)
  VM_NOT_SCRIPTED(Probe, ProjectProbeRequest, ProjectProbeResponse)
  VM_NOT_SCRIPTED(RemoveWorktree, GitWorktreeRemoveRequest, GitWorktreeRemoveResponse)
};
#undef VM_NOT_SCRIPTED

// Open fails and is counted, so a refused terminal/open must leave opens at 0. Close succeeds for
// any id but reports that nothing was closed, and Shutdown counts how often the client asked for
// it.
class FakeTerminals final : public runner::TerminalService {
 public:
  std::atomic<int> opens{0};
  std::atomic<int> shutdowns{0};
  base::Result<rp::TerminalCloseResponse> Close(const base::Context&,
                                                const rp::TerminalCloseRequest& req) override {
    rp::TerminalCloseResponse r;
    r.operation_result.ok = true;
    r.terminal_id = req.terminal_id;
    r.closed = false;  // no such terminal
    return r;
  }
  base::Status Input(const base::Context&, const rp::TerminalInput&) override { return {}; }
  base::Result<rp::TerminalOpenResponse> Open(const base::Context&, const rp::TerminalOpenRequest&,
                                              runner::MessageEmitter) override {
    opens++;
    return base::Fail(base::Error::New("fake: Open not scripted"));
  }
  base::Status Resize(const base::Context&, const rp::TerminalResize&) override { return {}; }
  base::Status Shutdown(const base::Context&) override {
    shutdowns++;
    return {};
  }
};

// A model call that streams nothing until its turn is cancelled.
class SilentStream final : public llm::EventStream {
 public:
  // The stream keeps its own context object, since it goes on being read after the adapter's
  // Stream call has returned.
  explicit SilentStream(base::Context ctx) : ctx_(std::move(ctx)) {}
  std::optional<llm::Event> Next() override {
    // The context stays cancelled, so without this flag every further call would give the error
    // again and the stream would have no end.
    if (done_) return std::nullopt;
    // Blocks the turn's thread until the context ends; Err is read after that, when there is a
    // reason to report.
    ctx_.Wait();
    done_ = true;
    return llm::Event::Error(llm::ContextCancelledError("fake", ctx_.Err().error()));
  }

 private:
  base::Context ctx_;
  bool done_ = false;
};

// Supplies model turns that are certain to be still running when a test cancels them, takes their
// id over or closes the client. Messages and options are ignored.
class SilentAdapter final : public llm::Adapter {
 public:
  llm::Capabilities GetCapabilities() const override { return {}; }
  llm::ProviderMetadata GetMetadata() const override { return {}; }
  base::Result<std::vector<llm::Model>> ListModels(const base::Context&) const override {
    return std::vector<llm::Model>{};
  }
  std::string Provider() const override { return "fake"; }
  base::Result<std::unique_ptr<llm::EventStream>> Stream(const base::Context& ctx,
                                                         const std::vector<llm::Message>&,
                                                         const llm::StreamOptions&) const override {
    // Handing on the turn's own context is what lets a cancel wake the blocked stream.
    return std::unique_ptr<llm::EventStream>(new SilentStream(ctx));
  }
};

// Requests and granted leases share this scope, so they match by default. Tests copy it and change
// one member to get a mismatch or a blank chat id.
const rp::ExecutionScope kScope{.account_id = "acc",
                                .workspace_id = "ws",
                                .chat_id = "chat-1",
                                .turn_id = "turn-1",
                                .acp_session_id = "acp-1"};

// An agent executor that only counts the turns it is given and ends each.
class CountingAgents final : public runner::ACPTurnRunner {
 public:
  std::atomic<int> turns{0};
  // Both burst and big are set before the client starts and read by the turn's thread without the
  // lock, so they must not change afterwards.
  int burst = 0;    // token events each turn sends before its ending, as fast as it can
  std::string big;  // when set, the text of one token event sent before the burst
  // Guards the kept senders and the port below: the client's threads store them while the test's
  // thread copies them out.
  std::mutex mu;
  runner::MessageEmitter last_emit;                 // the sender of the latest turn
  std::shared_ptr<runner::CallbackPort> last_port;  // and its port
  runner::MessageEmitter connect_emit;              // the sender of the latest session connect
  // Keeps the sender that belongs to a session connect rather than to a turn, so a test can use it
  // after the request is over.
  base::Result<rp::ACPSessionStateSnapshot> ConnectSession(const base::Context&,
                                                           const rp::ConnectACPSessionRequest&,
                                                           runner::MessageEmitter emit) override {
    std::lock_guard l(mu);
    connect_emit = std::move(emit);
    return rp::ACPSessionStateSnapshot{};
  }
  base::Result<rp::DiscoverACPAuthMethodsResponse> DiscoverAuthMethods(
      const base::Context&, const rp::DiscoverACPAuthMethodsRequest&) override {
    return rp::DiscoverACPAuthMethodsResponse{};
  }
  base::Result<rp::ACPSessionStateSnapshot> GetSessionState(const base::Context&,
                                                            std::string_view) override {
    return rp::ACPSessionStateSnapshot{};
  }
  // The client asks this when a dispatch names no provider family: "agent" then goes to this
  // executor and "fake" to the direct model.
  bool HandlesProvider(std::string_view provider) const override { return provider == "agent"; }
  // Sender and port are stored before anything is sent, so a test that has seen the turn's ending
  // finds them set. With big set and a burst of 3 the order on the sender is big, "1", "2", "3",
  // then the completed lifecycle.
  base::Status RunTurn(const base::Context&, const rp::DispatchTurn& turn,
                       std::shared_ptr<runner::CallbackPort> port,
                       runner::MessageEmitter emit) override {
    ++turns;
    {
      std::lock_guard l(mu);
      last_emit = emit;
      last_port = std::move(port);
    }
    // No seq is given here, so the event keeps the default 0, which sets it apart from the burst's
    // numbers that start at 1.
    if (!big.empty()) emit(rp::TurnEvent{.turn_id = turn.turn_id, .type = "token", .token = big});
    for (int i = 1; i <= burst; ++i) {
      // The number serves as both seq and text, so a test can check order by either one.
      emit(rp::TurnEvent{
          .turn_id = turn.turn_id, .seq = i, .type = "token", .token = std::to_string(i)});
    }
    // Comes last on purpose: the burst test fails if any token arrives behind the ending.
    emit(rp::TurnLifecycle{.turn_id = turn.turn_id, .status = "completed"});
    return base::Ok();
  }
  // This and the setters below accept whatever they are given and change nothing.
  base::Status SetDebugEnabled(const base::Context&, bool, runner::MessageEmitter) override {
    return base::Ok();
  }
  base::Status SetRuntimeConfig(const base::Context&, const rp::SetACPRuntimeConfigRequest&,
                                runner::MessageEmitter) override {
    return base::Ok();
  }
  base::Result<rp::ACPSessionStateSnapshot> SetSessionConfigOption(const base::Context&,
                                                                   std::string_view,
                                                                   std::string_view,
                                                                   std::string_view) override {
    return rp::ACPSessionStateSnapshot{};
  }
  base::Result<rp::ACPSessionStateSnapshot> SetSessionMode(const base::Context&, std::string_view,
                                                           std::string_view) override {
    return rp::ACPSessionStateSnapshot{};
  }
  base::Result<rp::ACPSessionStateSnapshot> SetSessionModel(const base::Context&, std::string_view,
                                                            std::string_view) override {
    return rp::ACPSessionStateSnapshot{};
  }
  base::Result<rp::StopACPProcessResponse> StopProcess(const base::Context&,
                                                       const rp::StopACPProcessRequest&) override {
    return rp::StopACPProcessResponse{};
  }
};

// Holds the gateway, the fake services and the client that connects them. Members are destroyed in
// reverse order, so the client goes before the services and the gateway it was started with. A
// test that wants other adapters, agents or gateway arguments must set them before Start, which
// hands them over.
struct Fixture {
  FakeGateway gw;
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<UnreachedGit> git = std::make_shared<UnreachedGit>();
  std::shared_ptr<UnreachedProjects> projects = std::make_shared<UnreachedProjects>();
  std::shared_ptr<FakeTerminals> terminals = std::make_shared<FakeTerminals>();
  std::unique_ptr<runner::Client> client;
  // Grows by one per request, 100 then 101 and so on, so each reply can be matched to the request
  // that caused it.
  int next_id = 100;

  runner::AdapterFactory adapters =
      [](const rp::DispatchTurn&) -> base::Result<std::unique_ptr<llm::Adapter>> {
    return std::unique_ptr<llm::Adapter>(new SilentAdapter());
  };
  std::shared_ptr<runner::ACPTurnRunner> agents;  // none unless a test sets one

  std::vector<std::string> gw_args;

  // The gateway has to be up first because its URL is what the client dials. A failure gives
  // false, and the calling test is expected to stop on it.
  bool Start() {
    if (!gw.Start(gw_args)) return false;
    std::vector<runner::DialOption> options = {
        runner::WithFileService(files), runner::WithGitService(git),
        runner::WithProjectService(projects), runner::WithTerminalService(terminals),
        runner::WithCommandService(std::make_shared<FakeCommands>())};
    // Without an executor an "acp" turn is still dispatched but ends with the error that no ACP
    // runner is configured, which one test depends on.
    if (agents) options.push_back(runner::WithACPTurnRunner(agents));
    auto c = runner::Dial(base::Context::Background(), gw.URL(), "r1", adapters, options);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return false;
    }
    client = std::move(*c);
    // Waits for the gateway's hello event, so a test sends nothing before the runner has
    // introduced itself.
    return !gw.Next("hello").is_null();
  }

  // Starts with counting agents as the agent executor, each turn sending
  // `burst` tokens; gives them, or null when the start failed.
  std::shared_ptr<CountingAgents> StartWithAgents(int burst = 0, std::string big = "") {
    auto counting = std::make_shared<CountingAgents>();
    counting->burst = burst;
    counting->big = std::move(big);
    agents = counting;
    return Start() ? counting : nullptr;
  }

  // Dispatches an agent turn of chat "c" and waits for its ending.
  bool RunAgentTurn(const std::string& turn_id) {
    // The family alone routes this to the agents, so no provider is named. The result says that an
    // ending arrived, not which status it had.
    gw.Send({{"jsonrpc", "2.0"},
             {"method", "turn/dispatch"},
             {"params", {{"turn_id", turn_id}, {"chat_id", "c"}, {"provider_family", "acp"}}}});
    return !gw.NextMethod("turn/lifecycle").is_null();
  }

  // Returns the id without waiting, so a test can answer a permission question or send more
  // messages before it asks for the reply.
  Json Request(const std::string& method, const Json& params) {
    int id = next_id++;
    gw.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return id;
  }

  // Answers the runner's next "permission/request" with `result`; gives the
  // request's params.
  Json AnswerPermission(const Json& result) {
    // The question is a request from the runner with an id of its own, and the answer must carry
    // that id back. Null means no question came, which callers check.
    Json ask = gw.NextMethod("permission/request");
    if (ask.is_null()) return ask;
    gw.Send({{"jsonrpc", "2.0"}, {"id", ask["id"]}, {"result", result}});
    return ask["params"];
  }
};

// The mode goes in unchanged because its exact text matters: " ask " and "ask" lead to a question,
// "Ask" does not. No lease is included; a test adds one itself when it needs it.
Json WriteParams(const std::string& mode, const rp::ExecutionScope& scope = kScope) {
  return {{"scope", rp::ToJSON(scope)},
          {"path", "notes/a.txt"},
          {"content", "hi"},
          {"permission_mode", mode}};
}

// The lease is issued at the moment of the call and has a fixed id that a test looks for in the
// file service. The capability names are passed as given, blanks and capitals included.
Json RunnerClientLease(const std::vector<std::string>& caps, const rp::ExecutionScope& scope,
                       base::TimePoint expires) {
  rp::CapabilityLease l{.lease_id = "lease-1",
                        .capabilities = caps,
                        .scope = scope,
                        .issued_at = base::TimePoint::clock::now(),
                        .expires_at = expires};
  return rp::ToJSON(l);
}

Json Allow(const Json& lease) {
  Json r = {{"outcome", "selected"}, {"option_id", "allow_once"}};
  // A null lease leaves the member out altogether, which is the case of an answer that allows the
  // operation but grants nothing.
  if (!lease.is_null()) r["lease"] = lease;
  return r;
}

TEST(RunnerClientOverWire, BlockedRequestDoesNotDelayLaterNotifications) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // Empty params are enough, as the fake ignores them and waits at its gate.
  Json stat = f.Request("fs/stat", Json::object());
  f.gw.Send({{"jsonrpc", "2.0"},
             {"method", "turn/dispatch"},
             {"params", {{"turn_id", "t-acp"}, {"provider_family", "acp"}}}});
  // The lifecycle comes while fs/stat is still held by its service.
  Json lifecycle = f.gw.NextMethod("turn/lifecycle");
  ASSERT_FALSE(lifecycle.is_null());
  // No agent executor was set, so this failure is the expected ending; that it arrives at all
  // shows the reader was not held up.
  EXPECT_EQ(lifecycle["params"]["error"], "runner client: ACP runner is not configured");
  // The reply cannot come before this, so the gate must be opened ahead of waiting for it.
  f.files->stat_gate.Open();
  Json reply = f.gw.Reply(stat);
  EXPECT_EQ(reply["result"]["ok"], true);
}

TEST(RunnerClientOverWire, PermissionRefusalsAreRepliesWithAnAudit) {
  // An hour ahead keeps expiry out of every row but the one about it, so each lease fails for the
  // reason its row names.
  auto soon = base::TimePoint::clock::now() + std::chrono::hours(1);
  rp::ExecutionScope other = kScope;
  // One differing member is enough for a scope mismatch; account, workspace, chat and turn are
  // still equal.
  other.acp_session_id = "acp-2";
  struct Row {
    const char* name;
    Json answer;
    std::string want_error;
    std::string want_code;
  };
  // Each row gets past the checks that earlier rows fail and stops at a different one. The lease
  // that expires "now" is already over when its answer is sent, since the table is built before
  // the client starts. "FS.WRITE" shows that names are compared with their case, and the array is
  // an answer that is not an object at all.
  const std::vector<Row> rows = {
      {"rejected",
       {{"outcome", "selected"}, {"option_id", "reject_once"}},
       "permission denied",
       "capability_denied"},
      {"cancelled", {{"outcome", "cancelled"}}, "permission denied", "capability_denied"},
      {"allowed without a lease", Allow(nullptr),
       "permission response did not include a capability lease", "capability_denied"},
      {"lease of another agent session", Allow(RunnerClientLease({"fs.write"}, other, soon)),
       "permission response lease scope does not match operation", "capability_scope_mismatch"},
      {"lease expiring now",
       Allow(RunnerClientLease({"fs.write"}, kScope, base::TimePoint::clock::now())),
       "permission response lease expired", "capability_expired"},
      {"capability in capitals", Allow(RunnerClientLease({"FS.WRITE"}, kScope, soon)),
       "permission response lease does not grant operation", "capability_denied"},
      {"answer of the wrong shape", Json::array({1}), "permission request failed",
       "capability_denied"},
  };
  Fixture f;
  ASSERT_TRUE(f.Start());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The blanks around the mode are deliberate: they are trimmed, so this still asks.
    Json id = f.Request("fs/write", WriteParams(" ask "));
    Json asked = f.AnswerPermission(row.answer);
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asked["scope"], rp::ToJSON(kScope));
    EXPECT_EQ(asked["chat_id"], "chat-1");
    EXPECT_EQ(asked["tool_name"], "fs.write");
    EXPECT_EQ(asked["tool_title"], "Write file");
    EXPECT_EQ(asked["description"], "notes/a.txt");
    EXPECT_EQ(asked["options"], Json::parse(R"([
        {"id":"allow_once","name":"Allow once","kind":"allow_once"},
        {"id":"reject_once","name":"Reject","kind":"reject_once"}])"));
    EXPECT_EQ(asked["operation"], Json({{"capability", "fs.write"}}));

    Json reply = f.gw.Reply(id);
    // A refusal is an ordinary result with ok set to false, not a JSON-RPC error, so the caller
    // still gets the path and the audit id.
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& r = reply["result"];
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], row.want_error);
    EXPECT_EQ(r["error_code"], row.want_code);
    EXPECT_EQ(r["path"], "notes/a.txt");
    std::string audit_id = r["audit_id"];
    EXPECT_THAT(audit_id, StartsWith("audit_"));
    // Six characters of "audit_" and 26 of the id itself make 32.
    EXPECT_EQ(audit_id.size(), 6u + 26u);

    // This lists what has arrived so far, so the audit event has to be sent before the reply that
    // was just read. The last one belongs to this row, as all rows share one connection.
    auto audits = f.gw.SeenMethod("audit/event");
    ASSERT_FALSE(audits.empty());
    const Json& ev = audits.back()["params"];
    EXPECT_EQ(ev["audit_id"], audit_id);
    EXPECT_EQ(ev["op"], "file_write");
    EXPECT_EQ(ev["status"], "denied");
    EXPECT_EQ(ev["path"], "notes/a.txt");
    EXPECT_EQ(ev["error_message"], row.want_error);
    EXPECT_EQ(ev["details"], Json({{"error_code", row.want_code}}));
    EXPECT_EQ(ev["turn_id"], "turn-1");
    EXPECT_EQ(ev["chat_id"], "chat-1");
  }
  // Checked once after the loop: none of the seven answers let a write through.
  EXPECT_EQ(f.files->writes.load(), 0);
}

TEST(RunnerClientOverWire, AskWithoutChatIdIsRefusedWithoutAsking) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  rp::ExecutionScope no_chat = kScope;
  // A chat id made of blanks counts as missing, and with no chat there is nobody to put the
  // question to.
  no_chat.chat_id = "  ";
  Json id = f.Request("fs/write", WriteParams("ask", no_chat));
  Json reply = f.gw.Reply(id);
  EXPECT_EQ(reply["result"]["error"], "permission request requires scope.chat_id");
  EXPECT_EQ(reply["result"]["error_code"], "capability_denied");
  // Read after the reply, so a question sent on the way to the refusal would be in the list by
  // now.
  EXPECT_TRUE(f.gw.SeenMethod("permission/request").empty());
  EXPECT_EQ(f.files->writes.load(), 0);
}

TEST(RunnerClientOverWire, AllowedLeaseReachesTheServiceAndIsAudited) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  auto soon = base::TimePoint::clock::now() + std::chrono::hours(1);
  // Surrounding blanks in the granted name do not matter; extra names neither.
  Json id = f.Request("fs/write", WriteParams("ask"));
  // Grants two names, of which " fs.write " matches once trimmed; the lease need not be limited to
  // the operation that was asked for.
  ASSERT_FALSE(
      f.AnswerPermission(Allow(RunnerClientLease({"git.read", " fs.write "}, kScope, soon)))
          .is_null());
  Json reply = f.gw.Reply(id);
  EXPECT_EQ(reply["result"]["ok"], true);
  std::string audit_id = reply["result"]["audit_id"];
  EXPECT_THAT(audit_id, StartsWith("audit_"));
  {
    std::lock_guard l(f.files->mu);
    ASSERT_TRUE(f.files->last_lease.has_value());
    // The lease came in the permission answer, not in the request, so the client must have put it
    // into what the service received.
    EXPECT_EQ(f.files->last_lease->lease_id, "lease-1");
  }
  Json ev = f.gw.SeenMethod("audit/event").back()["params"];
  EXPECT_EQ(ev["status"], "success");
  EXPECT_EQ(ev["audit_id"], audit_id);
  // Details on a write carry the error code of a refusal, so a successful one has none.
  EXPECT_FALSE(ev.contains("details"));

  // A reply that already has an audit id keeps it, trimmed.
  {
    std::lock_guard l(f.files->mu);
    f.files->reply_audit_id = " aud-77 ";
  }
  Json lease = RunnerClientLease({"fs.write"}, kScope, soon);
  Json params = WriteParams("ask");
  params["lease"] = lease;  // a lease never asks, whatever the mode
  Json id2 = f.Request("fs/write", params);
  Json reply2 = f.gw.Reply(id2);
  EXPECT_EQ(reply2["result"]["audit_id"], "aud-77");
  EXPECT_EQ(f.gw.SeenMethod("audit/event").back()["params"]["audit_id"], "aud-77");
  // Still the one question from the first write, though the second also had mode "ask".
  EXPECT_EQ(f.gw.SeenMethod("permission/request").size(), 1u);

  // "Ask" with a capital is no ask: the service gets the request without a lease.
  Json id3 = f.Request("fs/write", WriteParams("Ask"));
  EXPECT_EQ(f.gw.Reply(id3)["result"]["ok"], true);
  EXPECT_EQ(f.gw.SeenMethod("permission/request").size(), 1u);
  // Declared after the fixture, so the lock is released before the client and the file service are
  // destroyed.
  std::lock_guard l(f.files->mu);
  // The write before left lease-1 here, so an empty value shows that this request reached the
  // service and brought no lease.
  EXPECT_FALSE(f.files->last_lease.has_value());
}

TEST(RunnerClientOverWire, CommandRunAuditFollowsExitCodeAndAuditMode) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // The blanks around the command are there to show that the audit trims it to "make test".
  Json run = {{"scope", rp::ToJSON(kScope)},
              {"command", " make test "},
              {"cwd", "/w"},
              {"purpose", "check"}};
  Json id = f.Request("command/run", run);
  Json reply = f.gw.Reply(id);
  // The reply is ok because the command could be run; the exit code 2 makes the audit an error all
  // the same.
  EXPECT_EQ(reply["result"]["ok"], true);
  EXPECT_EQ(reply["result"]["exit_code"], 2);
  Json ev = f.gw.SeenMethod("audit/event").back()["params"];
  EXPECT_EQ(ev["op"], "command_exec");
  EXPECT_EQ(ev["status"], "error");
  EXPECT_EQ(ev["error_message"], "exit code 2");
  EXPECT_EQ(ev["command"], "make test");
  // Detail values are text, so the exit code appears as "2" here and as the number 2 in the reply.
  EXPECT_EQ(ev["details"], Json({{"cwd", "/w"}, {"exit_code", "2"}, {"purpose", "check"}}));

  // The count is taken before the second run so that any event it adds would show.
  size_t audits = f.gw.SeenMethod("audit/event").size();
  // In this mode the client adds neither an audit id nor an audit event to the run.
  run["audit_mode"] = "engine";
  Json id2 = f.Request("command/run", run);
  // Indexing gives null for a member that is absent as well as for one that is null, so either
  // form passes.
  EXPECT_EQ(f.gw.Reply(id2)["result"]["audit_id"], nullptr);
  // A later request's reply proves nothing more was sent in between.
  Json id3 = f.Request("turn/steer", {{"chat_id", "c"},
                                      {"turn_id", "t"},
                                      {"process_id", "p"},
                                      {"attempt_id", "a"},
                                      {"prompt", "x"}});
  ASSERT_FALSE(f.gw.Reply(id3).is_null());
  EXPECT_EQ(f.gw.SeenMethod("audit/event").size(), audits);
}

// Runs the same refusal through five operations, because each builds its own title, description,
// echoed members and audit details from its request.
TEST(RunnerClientOverWire, EachGuardedOperationRefusesWithItsEchoesAndAudit) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  Json scope = rp::ToJSON(kScope);
  const Json reject = {{"outcome", "selected"}, {"option_id", "reject_once"}};
  struct Row {
    std::string method;
    Json params;
    std::string title, description;
    Json want_echo;  // members of the reply besides the result head
    std::string op;
    Json want_path;  // null: no path
    Json want_details;
  };
  // The expected texts are derived from the params. Two paths are joined by a newline,
  // "a.txt\nb/c.txt", in both description and details; numbers and flags become text, such as "3"
  // and "true". A blank baseline is echoed in the reply but left out of the details, while
  // remove_branch shows as "false" although the request did not send it.
  const std::vector<Row> rows = {
      {"project/tasks/write",
       {{"scope", scope}, {"path", "TASKS.md"}, {"permission_mode", "ask"}},
       "Write project tasks",
       "TASKS.md",
       Json::object(),
       "file_write",
       "TASKS.md",
       {{"error_code", "capability_denied"}, {"operation", "project_tasks_write"}}},
      {"git/stage",
       {{"scope", scope},
        {"paths", {"a.txt", "b/c.txt"}},
        {"stage", true},
        {"permission_mode", "ask"}},
       "Stage git changes",
       "a.txt\nb/c.txt",
       Json::object(),
       "git_stage",
       nullptr,
       {{"error_code", "capability_denied"}, {"paths", "a.txt\nb/c.txt"}, {"stage", "true"}}},
      {"git/worktree/create",
       {{"scope", scope}, {"sequence", 3}, {"baseline", " "}, {"permission_mode", "ask"}},
       "Create git worktree",
       "3",
       {{"sequence", 3}, {"baseline", " "}},
       "git_worktree_create",
       nullptr,
       {{"error_code", "capability_denied"}, {"sequence", "3"}}},
      {"git/worktree/remove",
       {{"scope", scope},
        {"worktree_path", "/w/t1"},
        {"branch_name", "b1"},
        {"permission_mode", "ask"}},
       "Remove git worktree",
       "/w/t1",
       Json::object(),
       "git_worktree_remove",
       "/w/t1",
       {{"branch_name", "b1"},
        {"error_code", "capability_denied"},
        {"remove_branch", "false"},
        {"worktree_path", "/w/t1"}}},
      {"terminal/open",
       {{"scope", scope}, {"terminal_id", "term-1"}, {"cwd", "/w"}, {"permission_mode", "ask"}},
       "Open terminal",
       "/w",
       {{"terminal_id", "term-1"}, {"cwd", "/w"}},
       "terminal_open",
       "/w",
       {{"cwd", "/w"}, {"error_code", "capability_denied"}, {"terminal_id", "term-1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    Json id = f.Request(row.method, row.params);
    // The same rejection each time, so differences between rows come from the operation and not
    // from the answer.
    Json asked = f.AnswerPermission(reject);
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asked["tool_title"], row.title);
    EXPECT_EQ(asked["description"], row.description);
    Json reply = f.gw.Reply(id);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const Json& r = reply["result"];
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "permission denied");
    // Checks just the members a row lists; an empty object means the row has no echo to compare.
    for (const auto& [k, v] : row.want_echo.items()) EXPECT_EQ(r[k], v) << k;
    Json ev = f.gw.SeenMethod("audit/event").back()["params"];
    EXPECT_EQ(ev["audit_id"], r["audit_id"]);
    EXPECT_EQ(ev["op"], row.op);
    EXPECT_EQ(ev["status"], "denied");
    if (row.want_path.is_null()) {
      // A missing path and an empty one are both accepted as no path.
      EXPECT_TRUE(!ev.contains("path") || ev["path"] == "");
    } else {
      EXPECT_EQ(ev["path"], row.want_path);
    }
    EXPECT_EQ(ev["details"], row.want_details);
    if (row.method == "project/tasks/write") {
      // The nested file record repeats the refusal; only the outer head has the audit id.
      EXPECT_EQ(r["file"]["ok"], false);
      EXPECT_EQ(r["file"]["error"], "permission denied");
      EXPECT_EQ(r["file"]["path"], "TASKS.md");
      EXPECT_TRUE(!r["file"].contains("audit_id") || r["file"]["audit_id"] == "");
    }
  }
  // The refusals must come before the services, so no counter may have moved after all rows.
  EXPECT_EQ(f.git->calls.load(), 0);
  EXPECT_EQ(f.projects->calls.load(), 0);
  EXPECT_EQ(f.terminals->opens.load(), 0);
  EXPECT_EQ(f.files->writes.load(), 0);
}

TEST(RunnerClientOverWire, TerminalCloseIsAuditedWithoutAsking) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // The mode says "ask", yet closing goes straight to the service: the test answers no question,
  // so one would leave the reply waiting.
  Json id = f.Request("terminal/close", {{"scope", rp::ToJSON(kScope)},
                                         {"terminal_id", "t-9"},
                                         {"kill", true},
                                         {"permission_mode", "ask"}});
  Json reply = f.gw.Reply(id);
  EXPECT_EQ(reply["result"]["ok"], true);
  EXPECT_EQ(reply["result"]["closed"], false);
  Json ev = f.gw.SeenMethod("audit/event").back()["params"];
  EXPECT_EQ(ev["audit_id"], reply["result"]["audit_id"]);
  EXPECT_EQ(ev["op"], "terminal_close");
  // The fake found no such terminal, and that is still a success: the closed flag in the details
  // tells the two cases apart.
  EXPECT_EQ(ev["status"], "success");
  EXPECT_EQ(ev["details"], Json({{"closed", "false"}, {"kill", "true"}, {"terminal_id", "t-9"}}));
  EXPECT_TRUE(f.gw.SeenMethod("permission/request").empty());
}

TEST(RunnerClientOverWire, LostConnectionShutsTerminalsDownAndCancelsRequests) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // No lease and mode "ask" leave the request task waiting for an answer that will not come.
  Json id = f.Request("fs/write", WriteParams("ask"));
  ASSERT_FALSE(f.gw.NextMethod("permission/request").is_null());
  // The server goes away while the permission question is open.
  f.gw.CloseConnection();
  // The loss has to be noticed by the client before it is destroyed, otherwise the reset could be
  // what ends the wait.
  f.client->Disconnected().Wait();
  f.client.reset();  // joins the request task: its wait ended with the connection
  // Read once the client is gone, when none of its tasks can change the counts any more.
  EXPECT_GE(f.terminals->shutdowns.load(), 1);
  EXPECT_EQ(f.files->writes.load(), 0);
}

TEST(RunnerClientOverWire, SecondDispatchTakesTheTurnIdOver) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // This takes the direct-model route to the silent adapter, so the turn cannot end by itself and
  // every ending seen here comes from a cancel.
  Json dispatch = {{"jsonrpc", "2.0"},
                   {"method", "turn/dispatch"},
                   {"params",
                    {{"turn_id", "t1"},
                     {"chat_id", "c"},
                     {"provider_family", "llm"},
                     {"provider", "fake"},
                     {"messages", Json::array()}}}};
  f.gw.Send(dispatch);
  // The same message with the same turn_id, sent while the first turn has nothing to end it but
  // this takeover.
  f.gw.Send(dispatch);
  // The first turn was cancelled by the takeover; its "cancelled" lifecycle
  // must not reach the server as if the second had ended.
  f.gw.Send({{"jsonrpc", "2.0"}, {"method", "turn/cancel"}, {"params", {{"turn_id", "t1"}}}});
  Json lifecycle = f.gw.NextMethod("turn/lifecycle");
  ASSERT_FALSE(lifecycle.is_null());
  // The ending of the second turn, brought about by the turn/cancel above.
  EXPECT_EQ(lifecycle["params"]["status"], "cancelled");
  // Used as a marker: the connection keeps its order, so once this reply is here an ending sent
  // earlier would have been seen too.
  Json id = f.Request("turn/steer", {{"chat_id", "c"},
                                     {"turn_id", "t"},
                                     {"process_id", "p"},
                                     {"attempt_id", "a"},
                                     {"prompt", "x"}});
  ASSERT_FALSE(f.gw.Reply(id).is_null());
  // Two turns ran but one ending may arrive; a second would mean the replaced turn reported under
  // the id it had lost.
  EXPECT_EQ(f.gw.SeenMethod("turn/lifecycle").size(), 1u);
  EXPECT_TRUE(f.client->Close());
  f.client.reset();  // joins both turn tasks
}

// The executor follows the route the client decided: a direct-model turn
// whose factory gives no adapter fails its start and never reaches the
// agent executor.
TEST(RunnerClientOverWire, TheRouteDecidesTheExecutor) {
  struct Case {
    std::string name, family, provider;
    bool factory_gives_adapter;
    int agent_turns;
    std::string status, error;
  };
  // The family decides when it is given; when it is empty the agents are asked whether they handle
  // the provider. The last row has a factory that would give an adapter, which shows that the
  // agents are chosen by provider and not for want of an adapter.
  const Case cases[] = {
      {"direct model without an adapter", "llm", "fake", false, 0, "failed",
       "runner client: adapter factory returned no adapter"},
      {"no family, a provider the agents do not handle", "", "fake", false, 0, "failed",
       "runner client: adapter factory returned no adapter"},
      {"agent family", "acp", "fake", false, 1, "completed", ""},
      {"agent provider without a family", "", "agent", true, 1, "completed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since the factory and the executor are handed over when the
    // client dials.
    Fixture f;
    auto agents = std::make_shared<CountingAgents>();
    f.agents = agents;
    const bool gives = c.factory_gives_adapter;
    f.adapters = [gives](const rp::DispatchTurn&) -> base::Result<std::unique_ptr<llm::Adapter>> {
      // A successful result that holds a null pointer, which is a different case from a factory
      // that reports an error.
      if (!gives) return std::unique_ptr<llm::Adapter>();
      return std::unique_ptr<llm::Adapter>(new SilentAdapter());
    };
    ASSERT_TRUE(f.Start());
    f.gw.Send({{"jsonrpc", "2.0"},
               {"method", "turn/dispatch"},
               {"params",
                {{"turn_id", "t-route"},
                 {"chat_id", "c"},
                 {"provider_family", c.family},
                 {"provider", c.provider},
                 {"messages", Json::array()}}}});
    Json lifecycle = f.gw.NextMethod("turn/lifecycle");
    ASSERT_FALSE(lifecycle.is_null());
    EXPECT_EQ(lifecycle["params"].value("status", ""), c.status);
    // A completed turn may leave the error member out; the default makes that equal to the empty
    // text in the table.
    EXPECT_EQ(lifecycle["params"].value("error", ""), c.error);
    // For the first two rows 0 shows that a failed start does not fall back to the agents.
    EXPECT_EQ(agents->turns.load(), c.agent_turns);
    EXPECT_TRUE(f.client->Close());
    f.client.reset();
  }
}

TEST(RunnerClientOverWire, AnEndedAgentTurnsSenderStillCarriesSessionRecordsOnly) {
  Fixture f;
  auto agents = f.StartWithAgents();
  ASSERT_TRUE(agents);
  ASSERT_TRUE(f.RunAgentTurn("t-kept"));
  // The turn is over once the client has forgotten it.
  ASSERT_TRUE(base::testing::Eventually([&] { return f.client->RunningTurns() == 0; }));
  runner::MessageEmitter kept;
  {
    // Copied under the lock and used after it, so the sender is called without holding up the
    // executor.
    std::lock_guard l(agents->mu);
    kept = agents->last_emit;
  }
  ASSERT_TRUE(kept);
  // A token for a turn that has ended; it has to be dropped without any sign to the caller.
  kept(rp::TurnEvent{.turn_id = "t-kept", .seq = 9, .type = "token", .token = "late"});
  // The same sender with a record about the session, which is not tied to the turn and still goes
  // out.
  kept(rp::ACPSessionStateSnapshot{.chat_id = "c", .seq = 7});
  Json state = f.gw.NextMethod("session/state");
  ASSERT_FALSE(state.is_null());
  EXPECT_EQ(state["params"]["seq"], 7);
  // One connection, in order: the token sent first would have come first.
  EXPECT_TRUE(f.gw.SeenMethod("turn/update").empty());
  EXPECT_TRUE(f.gw.SeenMethod("turn/updates").empty());
  EXPECT_TRUE(f.client->Close());
  f.client.reset();
}

// The agent executor keeps the senders it was given for what its agents
// report between requests, and a turn's port for a report that outlives the
// turn; a runner that dials again replaces its client meanwhile: a kept
// sender whose client is gone drops its records (it once reached into the
// freed client), and a call through a kept port fails.
TEST(RunnerClientOverWire, SendersKeptPastTheirClientDropTheirRecords) {
  Fixture f;
  auto agents = f.StartWithAgents();
  ASSERT_TRUE(agents);
  ASSERT_TRUE(f.RunAgentTurn("t-kept"));
  const Json id = f.Request("session/connect", {{"chat_id", "c"}});
  // Once the reply is in, ConnectSession has run and connect_emit is set.
  ASSERT_FALSE(f.gw.Reply(id).is_null());
  runner::MessageEmitter from_turn, from_connect;
  std::shared_ptr<runner::CallbackPort> port;
  {
    std::lock_guard l(agents->mu);
    from_turn = agents->last_emit;
    from_connect = agents->connect_emit;
    port = agents->last_port;
  }
  ASSERT_TRUE(from_turn && from_connect && port);
  // Shows that the kept sender works while the client is alive, so its later silence is due to the
  // client being gone.
  from_connect(rp::ACPSessionStateSnapshot{.chat_id = "c", .seq = 3});
  ASSERT_FALSE(f.gw.NextMethod("session/state").is_null());

  EXPECT_TRUE(f.client->Close());
  // Frees the client while this test still holds the two senders and the port.
  f.client.reset();
  // There is no connection left to look at, so the check is that these calls return without
  // touching the freed client. They cover a session record, a process record and a turn's ending.
  from_turn(rp::ACPSessionStateSnapshot{.chat_id = "c", .seq = 4});
  from_connect(rp::ACPProcessState{.chat_id = "c"});
  from_turn(rp::TurnLifecycle{.turn_id = "t-kept", .status = "failed"});
  // A call expects an answer, so unlike the senders it may not be dropped in silence: it has to
  // come back with the closed error.
  auto late = port->Call(base::Context::Background(), "session/checkpoint",
                         Json{{"chat_id", "c"}, {"acp_session_id", "s"}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), jsonrpc::ErrClosed)) << late.error().message();
}

// A turn's events sent faster than the connection takes them reach the
// server each once and in order, before the ending: held back while the
// socket is busy and sent as lists to a server that reads them, one by one
// to one that does not.
TEST(RunnerClientOverWire, ABurstOfTurnEventsArrivesWholeAndInOrder) {
  constexpr int kBurst = 3000;
  for (const bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "server reads lists" : "server reads one at a time");
    Fixture f;
    if (lists) f.gw_args = {"--turn-updates"};
    auto agents = f.StartWithAgents(kBurst);
    ASSERT_TRUE(agents);
    ASSERT_TRUE(f.RunAgentTurn("t-burst"));
    std::vector<int64_t> seqs;
    size_t lists_seen = 0;
    bool ended = false;
    // Walks all messages in the order they arrived. The ending has already been waited for, so
    // every event sent before it is in this list.
    for (const Json& m : f.gw.SeenMessages()) {
      const std::string method = m.value("method", "");
      // Set at the first ending, after which any further event fails the check below.
      if (method == "turn/lifecycle") ended = true;
      if (method != "turn/update" && method != "turn/updates") continue;
      EXPECT_FALSE(ended) << "an event after the ending";
      if (method == "turn/update") {
        seqs.push_back(m["params"]["seq"].get<int64_t>());
        continue;
      }
      ++lists_seen;
      // One list message carries several events; unpacking them in place puts both modes into the
      // same sequence.
      for (const Json& ev : m["params"]["events"]) seqs.push_back(ev["seq"].get<int64_t>());
    }
    std::vector<int64_t> want(kBurst);
    // Comparing with 1 to 3000 as a whole finds a lost, a repeated and a misplaced event alike.
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(seqs, want);
    if (lists) {
      // At least one list is required, not a fixed count, because how many events gather depends
      // on how busy the socket was.
      EXPECT_GT(lists_seen, 0u);
    } else {
      EXPECT_EQ(lists_seen, 0u);
    }
    EXPECT_TRUE(f.client->Close());
    f.client.reset();
  }
}

// A message chunk larger than one message to the server may be (its bytes
// written as JSON, escapes included) reaches the server as several chunks,
// each message within the bound, whose texts join to the whole, in order
// with the events after it: one by one and in lists alike.
TEST(RunnerClientOverWire, AChunkOverTheLinkArrivesInPiecesWithinIt) {
  // 30 MiB raw, more than 32 MiB once quotes, control characters and the
  // HTML characters are escaped; multi-byte characters must not be split.
  std::string big;
  // In the short variant 19 raw bytes become 15 * 6 + 4 = 94 once escaped, so 8 MiB of text grows
  // to over 39 MiB. Both loops stop at the first whole repeat that reaches the limit, so no
  // character is cut at the end of the text.
  if (base::testing::kSanitizerSlowdown < 10) {
    while (big.size() < (size_t{30} << 20)) big += "say \"\u00e9\U0001F600\x01\" <b>\n";
  } else {
    // ThreadSanitizer is ten times slower: the fewest bytes still over the
    // bound, each six once escaped, with a multi-byte character among them.
    while (big.size() < (size_t{8} << 20)) big += std::string(15, '\x01') + "\U0001F600";
  }
  for (const bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "server reads lists" : "server reads one at a time");
    Fixture f;
    if (lists) f.gw_args = {"--turn-updates"};
    // Given before the client starts, so the turn's thread reads it after.
    auto agents = f.StartWithAgents(3, big);
    ASSERT_TRUE(agents);
    ASSERT_TRUE(f.RunAgentTurn("t-big"));
    std::string joined;
    size_t pieces = 0;
    const std::vector<Json> seen = f.gw.SeenMessages();
    const std::vector<size_t> sizes = f.gw.SeenMessageBytes();
    // The two lists are read side by side by index below, which needs one size for each message.
    ASSERT_EQ(seen.size(), sizes.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const std::string method = seen[i].value("method", "");
      if (method != "turn/update" && method != "turn/updates") continue;
      // Measures the whole message as it arrived, so the JSON around the text and the escapes
      // count towards the bound as well.
      EXPECT_LE(sizes[i], rp::kMaxRunnerMessageBytes);
      // A single event is wrapped into an array so that one loop handles both message forms.
      const Json events =
          method == "turn/update" ? Json::array({seen[i]["params"]}) : seen[i]["params"]["events"];
      for (const Json& ev : events) {
        joined += ev.value("token", "");
        // The pieces keep the seq 0 of the event they were cut from, while the burst behind it has
        // 1 to 3. The default of -1 keeps an event without a seq from being counted as a piece.
        if (ev.value("seq", -1) == 0) ++pieces;
      }
    }
    EXPECT_GT(pieces, 1u);
    // The three extra bytes are the burst's tokens "1", "2" and "3".
    EXPECT_EQ(joined.size(), big.size() + 3);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both huge strings when they
    // differ.
    EXPECT_TRUE(joined == big + "123");
    EXPECT_TRUE(f.client->Close());
    f.client.reset();
  }
}

TEST(RunnerClientOverWire, CloseCancelsRunningTurns) {
  Fixture f;
  ASSERT_TRUE(f.Start());
  // Goes to the silent adapter, so the turn is still running when Close is called.
  f.gw.Send({{"jsonrpc", "2.0"},
             {"method", "turn/dispatch"},
             {"params", {{"turn_id", "t9"}, {"provider_family", "llm"}, {"provider", "fake"}}}});
  // Sent after the dispatch on the same connection, so its reply shows that the dispatch has been
  // taken in and the count below can be read.
  Json id = f.Request("turn/steer", {{"chat_id", "c"},
                                     {"turn_id", "t"},
                                     {"process_id", "p"},
                                     {"attempt_id", "a"},
                                     {"prompt", "x"}});
  ASSERT_FALSE(f.gw.Reply(id).is_null());
  EXPECT_EQ(f.client->RunningTurns(), 1u);
  EXPECT_TRUE(f.client->Close());
  f.client.reset();  // would hang if Close left the turn running
  // The gateway's own event confirms that the connection was really closed on the server's side
  // too.
  EXPECT_EQ(f.gw.Next("closed").value("event", ""), "closed");
}

}  // namespace
}  // namespace velmora
