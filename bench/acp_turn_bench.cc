// What the agent road costs a streamed answer: tokens of an agent (ACP) turn
// against tokens of a direct-model turn, both run by one real velmora-runner
// child that the supervisor started with --acp, both read from the turn's
// delivery queue of the local execution provider.
//
// BM_AgentQueueTokens dispatches an agent turn whose agent is the scripted
// agent of tests/fakes/acp_agent.py (python3 as a custom agent): its prompt
// tells it to write 20000 prepared message chunks as fast as its pipe takes
// them.
// The first turn starts the agent process; later iterations reuse it.
// BM_DirectQueueTokens dispatches a direct-model turn of 20000 tokens from a
// model fake in this program (one OpenAI stream chunk per token, written as
// fast as the connection takes them). Each counts the token events that
// reach the queue and fails when any is missing; first_token_ms is the time
// from the dispatch to the first token event. After the runs the program
// prints the agent rate as a fraction of the direct one (target >= 0.7) and
// both times to the first token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "base/context.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "bench_report.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "runnerproto/turn.h"

namespace {

namespace rp = velmora::runnerproto;
namespace ep = velmora::execprovider;
namespace http = velmora::http;
using velmora::base::Context;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 20000;
const std::string kSecret = "bench-connect-secret-0123456789abcdef";

std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}";
}

// The model: every request gets 20000 one-token chunks, then the ending.
void serveModel(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  http::Flusher* flusher = w.Capabilities().flusher;
  (void)w.Write(sse(chunk(R"({"role":"assistant","content":""})")));
  for (int i = 0; i < kTokens; ++i) {
    if (!w.Write(sse(chunk(R"({"content":"t "})")))) return;
    if (flusher) flusher->Flush();
  }
  (void)w.Write(sse(chunk("{}", R"("stop")")));
  (void)w.Write(sse("[DONE]"));
  if (flusher) flusher->Flush();
}

// The server's side of the local runner and the model, built once.
struct Stack {
  Stack() {
    velmora::api::RunnerRegistryOptions o;
    o.authenticator = velmora::api::NewLocalSharedSecretRunnerAuthenticator(kSecret);
    o.logger = velmora::log::Logger();  // the runner's lines would bury the report
    // The sizes the server is configured with by default (streaming section).
    o.turn_inbox_buffer = 100000;
    o.turn_downstream_buffer = 100000;
    registry = std::make_shared<velmora::api::RunnerRegistry>(std::move(o));
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    auto m = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    if (!s || !m) return;
    server = std::move(*s);
    server->Serve(registry->ConnectHandler());
    model = std::move(*m);
    model->Serve(serveModel);
    workdir =
        std::filesystem::temp_directory_path() / ("acp-turn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(workdir);
    // A runner named in the environment is kept, so two builds can be
    // weighed against each other in one sitting.
    ::setenv("VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str(), 0);
    ep::ResolveFunc resolve = velmora::api::ResolveFuncFor(registry);
    supervisor = std::make_shared<ep::ChildSupervisor>(
        "ws://127.0.0.1:" + std::to_string(server->port()) + "/internal/runner/connect", resolve,
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = velmora::log::Logger()});
    local = std::make_shared<ep::Local>(resolve, supervisor);
    ready = supervisor->Ensure(Context::Background()).has_value();
  }
  ~Stack() {
    if (supervisor) supervisor->Shutdown();
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    if (model) (void)model->Shutdown(std::chrono::seconds(1));
    registry->Close();
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
  }

  std::shared_ptr<velmora::api::RunnerRegistry> registry;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Server> model;
  std::shared_ptr<ep::ChildSupervisor> supervisor;
  std::shared_ptr<ep::Local> local;
  std::filesystem::path workdir;
  bool ready = false;
};

Stack& stack() {
  static Stack s;
  return s;
}

rp::DispatchTurn baseTurn(const std::string& turn_id, const std::string& chat_id) {
  rp::DispatchTurn t;
  t.turn_id = turn_id;
  t.chat_id = chat_id;
  t.root_chat_id = chat_id;
  t.workspace_id = "ws_bench";
  t.account_id = "acct_bench";
  t.working_dir = stack().workdir.string();
  return t;
}

rp::DispatchTurn agentTurn(const std::string& turn_id) {
  rp::DispatchTurn t = baseTurn(turn_id, "chat_agent");
  t.provider = "scripted";
  t.provider_family = "acp";
  t.messages = std::vector<rp::LLMMessage>{
      {.role = "user", .content = R"(steps:[{"op":"burst","n":)" + std::to_string(kTokens) + "}]"}};
  t.acp_provider = rp::ACPProviderSpec{.name = "scripted",
                                       .command = "python3",
                                       .args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"},
                                       .channel = "binary",
                                       .source = "custom"};
  return t;
}

rp::DispatchTurn directTurn(const std::string& turn_id) {
  rp::DispatchTurn t = baseTurn(turn_id, "chat_direct");
  t.provider = "openai";
  t.model = "gpt-4o";
  t.provider_family = "llm";
  t.byok_key = "bench-key";
  t.messages = std::vector<rp::LLMMessage>{{.role = "user", .content = "count"}};
  t.llm_adapter =
      rp::LLMAdapterSpec{.provider = "openai",
                         .protocol = "openai",
                         .base_url = "http://127.0.0.1:" + std::to_string(stack().model->port())};
  return t;
}

// Dispatches the turn and reads its queue to the lifecycle: the token
// events seen, the time to the first one, and whether the turn completed.
struct Read {
  int tokens = 0;
  double first_token_ms = 0;
  bool completed = false;
};

Read runTurn(const rp::DispatchTurn& turn) {
  Stack& s = stack();
  ep::ExecutionTarget target{
      .account_id = turn.account_id, .workspace_id = turn.workspace_id, .chat_id = turn.chat_id};
  Read out;
  const auto begun = Clock::now();
  auto queue = s.local->DispatchTurn(Context::Background(), target, turn);
  if (!queue) {
    std::fprintf(stderr, "dispatch: %s\n", queue.error().message().c_str());
    return out;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  while (auto m = (*queue)->Receive(ctx)) {
    if (const auto* ev = std::get_if<rp::TurnEvent>(&*m)) {
      if (ev->type != rp::kEventTypeToken) continue;
      if (out.tokens++ == 0) {
        out.first_token_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      }
    } else if (const auto* lc = std::get_if<rp::TurnLifecycle>(&*m)) {
      out.completed = lc->status == rp::kTurnStatusCompleted;
      if (!out.completed)
        std::fprintf(stderr, "turn %s: %s\n", lc->status.c_str(), lc->error.c_str());
      break;
    }
  }
  cancel();
  s.local->ReleaseTurnDelivery(target, turn.turn_id);
  return out;
}

void runBench(benchmark::State& state, rp::DispatchTurn (*make)(const std::string&),
              const char* prefix) {
  if (!stack().ready) {
    state.SkipWithError("the runner child did not come up");
    return;
  }
  int n = 0;
  int64_t tokens = 0;
  double first_ms = 0;
  bool lost = false;
  for (auto _ : state) {
    Read r = runTurn(make(std::string(prefix) + std::to_string(++n)));
    if (!r.completed || r.tokens != kTokens) lost = true;
    tokens += r.tokens;
    first_ms += r.first_token_ms;
  }
  if (lost) state.SkipWithError("a turn did not complete with every token");
  state.SetItemsProcessed(tokens);
  state.counters["first_token_ms"] = n > 0 ? first_ms / n : 0;
}

void BM_AgentQueueTokens(benchmark::State& state) { runBench(state, agentTurn, "agent-"); }
BENCHMARK(BM_AgentQueueTokens)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DirectQueueTokens(benchmark::State& state) { runBench(state, directTurn, "direct-"); }
BENCHMARK(BM_DirectQueueTokens)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_AgentQueueTokens", "BM_DirectQueueTokens", 0.7);
    for (const char* name : {"BM_AgentQueueTokens", "BM_DirectQueueTokens"}) {
      if (auto v = r.Value(name, "first_token_ms")) {
        std::printf("%s first_token_ms = %.1f\n", name, *v);
      }
    }
  });
}
