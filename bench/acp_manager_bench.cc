// One short turn through the Manager on a reused agent process, against the
// bare prompt round trip on a Process with the same agent.
//
// The agent is the scripted test agent (tests/fakes/acp_agent.py), which
// answers every prompt at once with "end_turn", so the agent is never the
// limit. BM_SendMessageReused: SendMessage on the chat's live process (the
// chat mutex, the reuse test, the readiness wait, the between-turn drain, the
// rebinding, the envelope and the prompt task) until the turn's "complete"
// event. BM_PromptCallReference: SendPrompt on a Process of its own, until
// the same event. The figure is the Manager's turn rate as a fraction of the
// bare one (target 0.5: the Manager's own work must not dominate short turns).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log/log.h"
#include "bench_report.h"
#include "config/system_config.h"
#include "providers/acp/manager/manager.h"
#include "providers/acp/process/process.h"

namespace {

using velmora::base::Context;
namespace acp = velmora::acp;

std::string AgentScript() { return std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"; }

// Waits for the turn's end; false on an error event or a silent agent.
bool UntilComplete(acp::Process& p) {
  while (auto ev = p.Events().Queue().Receive(Context::Background(), std::chrono::seconds(30))) {
    if ((*ev)->type == acp::kEventComplete) return true;
    if ((*ev)->type == acp::kEventError) return false;
  }
  return false;
}

void BM_SendMessageReused(benchmark::State& state) {
  velmora::log::Logger quiet;  // discards
  auto manager = acp::NewManager({.logger = quiet,
                                  .system_config = velmora::config::Defaults(),
                                  .catalog = {.cache_dir = ""},
                                  .startup_registry_check = false,
                                  .reaper_ticker = false});
  acp::SendMessageRequest req{.chat_id = "bench_chat",
                              .provider_name = "scripted",
                              .provider_override = acp::Provider{.name = "scripted",
                                                                 .command = "python3",
                                                                 .args = {AgentScript()},
                                                                 .channel = "binary"},
                              .work_dir = "/tmp",
                              .content = "hi"};
  const Context ctx = Context::Background();
  auto first = manager->SendMessage(ctx, req);  // starts the process, outside the timing
  if (!first || !UntilComplete(*first->process)) {
    state.SkipWithError("first turn failed");
    return;
  }
  for (auto _ : state) {
    auto sent = manager->SendMessage(ctx, req);
    if (!sent || sent->started_process || !UntilComplete(*sent->process)) {
      state.SkipWithError("reused turn failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  manager->Shutdown();
}

void BM_PromptCallReference(benchmark::State& state) {
  velmora::log::Logger quiet;
  acp::Process p({.id = "bench",
                  .provider_name = "scripted",
                  .command = "python3",
                  .args = {AgentScript()},
                  .work_dir = "/tmp",
                  .logger = quiet,
                  .system_config = velmora::config::Defaults()});
  const Context ctx = Context::Background();
  if (!p.Start() || !p.Initialize(ctx, acp::ClientInfo{"velmora", "", "bench"}) ||
      !p.Sessions().NewSessionWithParams(ctx, "/tmp", {}, std::nullopt)) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto blocks = acp::CreateTextPrompt("hi");
  if (!blocks) {
    state.SkipWithError("prompt failed");
    return;
  }
  for (auto _ : state) {
    if (!p.SendPrompt(ctx, *blocks) || !UntilComplete(p)) {
      state.SkipWithError("prompt failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)p.Stop();  // stopping always succeeds
}

BENCHMARK(BM_SendMessageReused)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PromptCallReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    if (auto v = r.Value("BM_SendMessageReused", "items_per_second")) {
      std::printf("BM_SendMessageReused: %.0f turns/s\n", *v);
    }
    if (auto v = r.Value("BM_PromptCallReference", "items_per_second")) {
      std::printf("BM_PromptCallReference: %.0f turns/s\n", *v);
    }
    r.PrintRatio("BM_SendMessageReused", "BM_PromptCallReference", 0.5);
  });
}
