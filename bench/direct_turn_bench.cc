// What the whole direct-model road costs a streamed answer: tokens arriving
// at a turn subscriber through the real velmora-runner and the server's
// turn pipeline, against the same stream read by a plain HTTP client.
//
// The fake model is an http::Server in this program that answers every
// chat completion with 20000 one-token chunks in the OpenAI stream format,
// written as fast as the connection takes them. Each token's text is the
// steady-clock time of its write, so the subscriber can tell how long it
// took to arrive.
//
// BM_PlainClientTokens reads that stream with the server's HTTP client and
// counts the tokens. BM_TurnSubscriberTokens runs one direct-model turn per
// iteration: the reply handler dispatches it through the local provider to
// the runner child the supervisor started, the runner calls the fake, and a
// subscriber of the turn counts the token events; its p99_ms counter is the
// 99th percentile of write-to-subscriber latency, which for a burst written
// as fast as the socket takes it is mostly queueing. BM_PacedTurn50Readers
// asks for a paced answer instead (a prompt of "paced": 400 tokens, one
// every 5 ms, the rate of a fast model) and reads it with 50 subscribers at
// once; its p99_ms is the latency a reader sees. After the runs the program
// prints the subscriber's token rate as a fraction of the plain client's
// (target >= 0.8) and both p99s (the paced one: target < 5 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "api/store/memory/memory_store.h"
#include "api/turns/reply_handler.h"
#include "base/context.h"
#include "base/http/client/client.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "bench_report.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"

namespace {

namespace api = velmora::api;
namespace ep = velmora::execprovider;
namespace http = velmora::http;
using velmora::base::Context;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kTokens = 20000;
constexpr int kPacedTokens = 400;
constexpr auto kPacedInterval = std::chrono::milliseconds(5);
constexpr int kPacedReaders = 50;
const std::string kSecret = "bench-connect-secret-0123456789abcdef";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

// The model: every request gets the whole stream, as fast as it goes or,
// for a prompt of "paced", at a model's pace.
void serveModel(http::ResponseWriter& w, http::Request& r) {
  const bool paced = r.body.find(R"("paced")") != std::string::npos;
  const int tokens = paced ? kPacedTokens : kTokens;
  const auto start = Clock::now();
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  http::Flusher* flusher = w.Capabilities().flusher;
  auto chunk = [](const std::string& delta) {
    return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":null}]})";
  };
  (void)w.Write(sse(chunk(R"({"role":"assistant","content":""})")));
  for (int i = 0; i < tokens; ++i) {
    if (paced) std::this_thread::sleep_until(start + (i + 1) * kPacedInterval);
    // Each token is the moment of its own write.
    if (!w.Write(sse(chunk(R"({"content":")" + std::to_string(nowNs()) + R"( "})")))) return;
    if (flusher) flusher->Flush();
  }
  (void)w.Write(sse(
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  (void)w.Write(sse(
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" +
      std::to_string(tokens) + R"(,"total_tokens":)" + std::to_string(tokens + 5) + "}}"));
  (void)w.Write(sse("[DONE]"));
  if (flusher) flusher->Flush();
}

// Messages are not what is measured here: they go nowhere.
class NullMessages : public api::MessageStore {
 public:
  velmora::base::Status AddMessage(const Context&, const std::string&,
                                   const api::Message&) override {
    return velmora::base::Ok();
  }
  velmora::base::Status UpdateMessage(const Context&, const std::string&,
                                      const api::Message&) override {
    return velmora::base::Ok();
  }
  velmora::base::Status SetMessageTurnDuration(const Context&, const std::string&,
                                               const std::string&, int64_t) override {
    return velmora::base::Ok();
  }
  velmora::base::Result<std::string> GetAssistantMessageIDForTurn(const Context&,
                                                                  const std::string&,
                                                                  const std::string&) override {
    return std::string();
  }
  velmora::base::Result<std::vector<api::Message>> GetMessages(const Context&,
                                                               const std::string&) override {
    return std::vector<api::Message>{};
  }
  velmora::base::Result<bool> HasMessages(const Context&, const std::string&) override {
    return false;
  }
};

// The fake model, the runner gateway, the supervised runner child and the
// reply handler, built once for the whole run.
struct Stack {
  Stack() {
    auto m = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    if (!m) return;
    model = std::move(*m);
    model->Serve(serveModel);
    model_url = "http://127.0.0.1:" + std::to_string(model->port());

    velmora::api::RunnerRegistryOptions o;
    o.authenticator = velmora::api::NewLocalSharedSecretRunnerAuthenticator(kSecret);
    o.logger = velmora::log::Logger();
    // The sizes the server is configured with by default (streaming section).
    o.turn_inbox_buffer = 100000;
    o.turn_downstream_buffer = 100000;
    registry = std::make_shared<velmora::api::RunnerRegistry>(std::move(o));
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    if (!s) return;
    gateway = std::move(*s);
    gateway->Serve(registry->ConnectHandler());
    // A runner named in the environment wins: an earlier build's bench and
    // runner can then be measured beside this one's.
    ::setenv("VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str(), 0);
    ep::ResolveFunc resolve = velmora::api::ResolveFuncFor(registry);
    supervisor = std::make_shared<ep::ChildSupervisor>(
        "ws://127.0.0.1:" + std::to_string(gateway->port()) + "/internal/runner/connect", resolve,
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = velmora::log::Logger()});
    local = std::make_shared<ep::Local>(resolve, supervisor);

    auto adapters = std::make_shared<velmora::llm::AdapterRegistry>(
        std::vector<velmora::llm::AdapterConfig>{{.provider = "openai",
                                                  .api_key = "bench-key",
                                                  .base_url = model_url,
                                                  .protocol = "openai"}},
        nullptr, nullptr);
    handler = std::make_shared<api::ReplyHandler>(api::ReplyHandlerOptions{
        .store = std::make_shared<api::MemoryStore>(),
        .messages = &messages,
        .adapter_registry = adapters,
        .turn_manager = {.replay_buffer_size = 100, .subscriber_buffer_size = 100000},
        .prompt_loader = std::make_shared<api::DirectLLMSystemPromptTemplateLoader>(
            api::DirectLLMSystemPromptFiles{}, "You are a benchmark."),
        .llm_debug_logger = std::make_shared<api::DirectLLMDebugLogger>(""),
        .logger = velmora::log::Logger(),
        .exec_provider = local,
        .turn_delivery = local,
    });
    ready = supervisor->Ensure(Context::Background()).has_value();
  }
  ~Stack() {
    if (supervisor) supervisor->Shutdown();
    if (gateway) (void)gateway->Shutdown(std::chrono::seconds(1));
    if (registry) registry->Close();
    if (model) (void)model->Shutdown(std::chrono::seconds(1));
  }

  std::unique_ptr<http::Server> model;
  std::string model_url;
  std::shared_ptr<velmora::api::RunnerRegistry> registry;
  std::unique_ptr<http::Server> gateway;
  std::shared_ptr<ep::ChildSupervisor> supervisor;
  std::shared_ptr<ep::Local> local;
  NullMessages messages;
  std::shared_ptr<api::ReplyHandler> handler;
  bool ready = false;
};

Stack& stack() {
  static Stack s;
  return s;
}

// The tokens of one SSE body read so far; `feed` takes bytes as they come.
struct TokenCounter {
  std::string buf;
  int64_t tokens = 0;
  void feed(std::string_view data) {
    buf.append(data);
    size_t start = 0;
    while (true) {
      size_t end = buf.find("\n\n", start);
      if (end == std::string::npos) break;
      std::string_view frame(buf.data() + start, end - start);
      if (frame.find(R"("content":")") != std::string_view::npos &&
          frame.find(R"("content":"")") == std::string_view::npos) {
        ++tokens;
      }
      start = end + 2;
    }
    buf.erase(0, start);
  }
};

void BM_PlainClientTokens(benchmark::State& state) {
  Stack& s = stack();
  if (!s.model) {
    state.SkipWithError("no model server");
    return;
  }
  http::Client client;
  int64_t total = 0;
  for (auto _ : state) {
    auto resp = client.Do(
        Context::Background(),
        {.method = "POST", .url = s.model_url + "/chat/completions", .body = R"({"stream":true})"});
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    TokenCounter c;
    while (true) {
      auto chunk = (*resp)->Read();
      if (!chunk || chunk->empty()) break;
      c.feed(*chunk);
    }
    if (c.tokens != kTokens) {
      state.SkipWithError(("read " + std::to_string(c.tokens) + " tokens").c_str());
      return;
    }
    total += c.tokens;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_PlainClientTokens)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same turn read straight from the runner's delivery queue, without
// the turn pipeline: where the runner and the gateway alone stand.
void BM_RunnerQueueTokens(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the runner did not start");
    return;
  }
  int64_t total = 0;
  int n = 0;
  for (auto _ : state) {
    velmora::runnerproto::DispatchTurn d;
    d.turn_id = "bench_queue_turn_" + std::to_string(++n);
    d.chat_id = "bench_queue_chat";
    d.provider = "openai";
    d.model = "gpt-4o";
    d.provider_family = "llm";
    d.byok_key = "bench-key";
    d.messages = std::vector<velmora::runnerproto::LLMMessage>{{.role = "user", .content = "x"}};
    d.llm_adapter = velmora::runnerproto::LLMAdapterSpec{
        .provider = "openai", .protocol = "openai", .base_url = s.model_url};
    auto queue = s.local->DispatchTurn(Context::Background(), {}, d);
    if (!queue) {
      state.SkipWithError(queue.error().message().c_str());
      return;
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    while (auto m = (*queue)->Receive(ctx)) {
      if (auto* ev = std::get_if<velmora::runnerproto::TurnEvent>(&*m); ev && ev->type == "token") {
        ++total;
      }
    }
    cancel();
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_RunnerQueueTokens)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_TurnSubscriberTokens(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the runner did not start");
    return;
  }
  int64_t total = 0;
  std::vector<double> latencies_ms;
  latencies_ms.reserve(kTokens * 4);
  int n = 0;
  for (auto _ : state) {
    std::string chat = "bench_chat_" + std::to_string(++n);
    auto turn = s.handler->turns()->StartTurn(chat, "ws_bench", "llm", "openai");
    if (!turn) {
      state.SkipWithError(turn.error().message().c_str());
      return;
    }
    auto sub = s.handler->turns()->Attach(chat, (*turn)->id, 0);
    if (!sub) {
      state.SkipWithError(sub.error().message().c_str());
      return;
    }
    api::Chat c;
    c.id = chat;
    api::Message user;
    user.id = "msg_user";
    user.role = "user";
    user.content = "stream";
    std::jthread task([&s, t = *turn, c, user] {
      s.handler->handleLLMReply({.turn = t,
                                 .chat = c,
                                 .model = "gpt-4o",
                                 .provider_name = "openai",
                                 .prompt = "stream",
                                 .user_message = user});
    });
    int64_t tokens = 0;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
    std::string error;
    while (auto ev = sub->events->Receive(ctx)) {
      if ((*ev)->type == "error" && error.empty()) error = (*ev)->data;
      if ((*ev)->type != "token") continue;
      int64_t received = nowNs();
      // {"content":"<ns> "}
      const std::string& d = (*ev)->data;
      size_t at = d.find(R"("content":")");
      if (at != std::string::npos) {
        int64_t written = std::atoll(d.c_str() + at + 11);
        if (written > 0) latencies_ms.push_back(static_cast<double>(received - written) / 1e6);
      }
      ++tokens;
    }
    cancel();
    task.join();
    sub->Detach();
    if ((*turn)->Status() != "completed") {
      state.SkipWithError(("the turn ended " + (*turn)->Status() + ": " + error).c_str());
      return;
    }
    total += tokens;
  }
  state.SetItemsProcessed(total);
  if (!latencies_ms.empty()) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["tokens_per_turn"] = static_cast<double>(total) / std::max(1, n);
  }
}
BENCHMARK(BM_TurnSubscriberTokens)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One paced turn per iteration, read by kPacedReaders subscribers at once,
// each on a thread of its own as a stream handler would be.
void BM_PacedTurn50Readers(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the runner did not start");
    return;
  }
  std::vector<double> latencies_ms;
  int64_t total = 0;
  int n = 0;
  for (auto _ : state) {
    std::string chat = "bench_paced_chat_" + std::to_string(++n);
    auto turn = s.handler->turns()->StartTurn(chat, "ws_bench", "llm", "openai");
    if (!turn) {
      state.SkipWithError(turn.error().message().c_str());
      return;
    }
    std::vector<api::ChatTurnSubscription> subs;
    for (int i = 0; i < kPacedReaders; ++i) {
      auto sub = s.handler->turns()->Attach(chat, (*turn)->id, 0);
      if (!sub) {
        state.SkipWithError(sub.error().message().c_str());
        return;
      }
      subs.push_back(std::move(*sub));
    }
    std::vector<std::vector<double>> seen(kPacedReaders);
    std::vector<int64_t> counts(kPacedReaders, 0);
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < kPacedReaders; ++i) {
        readers.emplace_back([&, i] {
          auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(2));
          while (auto ev = subs[i].events->Receive(ctx)) {
            if ((*ev)->type != "token") continue;
            int64_t received = nowNs();
            const std::string& d = (*ev)->data;
            size_t at = d.find(R"("content":")");
            if (at != std::string::npos) {
              int64_t written = std::atoll(d.c_str() + at + 11);
              if (written > 0) seen[i].push_back(static_cast<double>(received - written) / 1e6);
            }
            ++counts[i];
          }
          cancel();
        });
      }
      api::Chat c;
      c.id = chat;
      api::Message user;
      user.id = "msg_user";
      user.role = "user";
      user.content = "paced";
      s.handler->handleLLMReply({.turn = *turn,
                                 .chat = c,
                                 .model = "gpt-4o",
                                 .provider_name = "openai",
                                 .prompt = "paced",
                                 .user_message = user});
    }
    for (auto& sub : subs) sub.Detach();
    if ((*turn)->Status() != "completed") {
      state.SkipWithError(("the turn ended " + (*turn)->Status()).c_str());
      return;
    }
    for (int i = 0; i < kPacedReaders; ++i) {
      if (counts[i] != kPacedTokens) {
        state.SkipWithError(("a reader got " + std::to_string(counts[i]) + " tokens").c_str());
        return;
      }
      total += counts[i];
      latencies_ms.insert(latencies_ms.end(), seen[i].begin(), seen[i].end());
    }
  }
  state.SetItemsProcessed(total);
  if (!latencies_ms.empty()) {
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["max_ms"] = latencies_ms.back();
  }
}
BENCHMARK(BM_PacedTurn50Readers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    r.PrintRatio("BM_TurnSubscriberTokens", "BM_PlainClientTokens", 0.8);
    // For information: the runner and the gateway alone, and what the turn
    // pipeline keeps of their rate.
    r.PrintRatio("BM_RunnerQueueTokens", "BM_PlainClientTokens");
    r.PrintRatio("BM_TurnSubscriberTokens", "BM_RunnerQueueTokens");
    if (auto p99 = r.Value("BM_TurnSubscriberTokens", "p99_ms")) {
      std::printf("p99_ms write-to-subscriber (burst of %d tokens) = %.2f\n", kTokens, *p99);
    }
    if (auto p99 = r.Value("BM_PacedTurn50Readers", "p99_ms")) {
      std::printf("p99_ms write-to-reader, paced, %d readers = %.2f (target < 5: %s)\n",
                  kPacedReaders, *p99, *p99 < 5 ? "PASS" : "below");
    }
  });
}
