// Messages end to end: the real `velmora api` with its real velmora-runner
// child and the model fake (tests/fakes/model_apis.py) as a local provider.
//
// BM_FirstMessageTurn runs one turn per iteration (50): it scripts a reply
// of kTokens tokens that the fake sends kFrameDelayMs apart, posts the
// message, follows the turn stream until "message_complete" and stops the
// clock there (manual time). Per turn it records the time from the post to
// the first token frame at the client, the client's token rate between its
// first and last token, and the events it did not see (gaps in the sequence
// and missing tokens). After the run the program prints the median and p95
// of the first-token time, the client rate over the fake's send rate
// (target >= 0.9; the fake's rate is its nominal one, which its sleeps only
// undershoot, so the ratio errs low) and the events lost (target 0).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "bench_report.h"

namespace {

namespace fs = std::filesystem;
namespace http = velmora::http;
using velmora::base::Context;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 50;
constexpr int kTokens = 30;
constexpr int kFrameDelayMs = 10;

std::string readLine(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

struct TurnSample {
  double first_token_ms = 0;
  double client_rate = 0;  // tokens per second between the first and last token
  int lost = 0;
};
std::vector<TurnSample> g_samples;

// The server, the fake and a signed-in chat, set up once.
class Road {
 public:
  ~Road() {
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      (void)server_->Wait(Context::Background());
    }
    if (fake_) {
      (void)fake_->KillGroup();
      (void)fake_->Wait(Context::Background());
    }
    if (!home_.empty()) fs::remove_all(home_);
  }

  std::optional<std::string> Open() {
    home_ = fs::temp_directory_path() / ("velmora-turn-bench-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "repo");
    auto fake = velmora::base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/model_apis.py"},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!fake) return "start the model fake: " + fake.error().message();
    fake_ = std::move(*fake);
    std::string line = readLine(fake_->stdout_fd());
    if (!line.starts_with("PORT ")) return "the model fake printed no port";
    fake_base_ = "http://127.0.0.1:" + line.substr(5);

    velmora::base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                "XDG_CACHE_HOME=" + (home_ / "cache").string(), "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true"};
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto server = velmora::base::Subprocess::Start(opts);
    if (!server) return "start velmora: " + server.error().message();
    server_ = std::move(*server);
    line = readLine(server_->stdout_fd());
    if (line.empty()) return "velmora printed no start line";
    base_ = "http://127.0.0.1:" + std::to_string(Json::parse(line)["port"].get<int>());

    Json start = call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
    token_ = start.value("session_token", "");
    if (token_.empty()) return "development sign-in failed: " + start.dump();
    call("POST", "/api/llm/local-providers",
         Json{{"id", "bench-lab"},
              {"display_name", "Bench"},
              {"base_url", fake_base_ + "/v1"},
              {"api_key", "sk-bench"},
              {"models", {{{"id", "m"}}}}});
    std::string repo = fs::canonical(home_ / "repo").string();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          std::vector<std::string>{"-c", "user.name=b", "-c", "user.email=b@example.test", "commit",
                                   "-q", "--allow-empty", "-m", "init"}}) {
      args.insert(args.begin(), "git");
      auto r = velmora::base::RunCommand(Context::Background(), {.argv = args, .cwd = repo});
      if (!r || !r->status.Success()) return "git failed";
    }
    Json ws = call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}});
    if (!ws.contains("id")) return "bootstrap failed: " + ws.dump();
    Json session = call("POST", "/api/sessions",
                        Json{{"workspace_id", ws["id"]},
                             {"workspace_project_id", ws["workspace_projects"][0]["id"]}});
    Json chat = call("POST", "/api/chats", Json{{"session_id", session["id"]}});
    if (!chat.contains("id")) return "chat failed: " + chat.dump();
    chat_ = chat["id"];
    return std::nullopt;
  }

  // One turn, followed on its stream to its end.
  std::optional<TurnSample> Turn(double* seconds) {
    std::vector<std::string> tokens(kTokens, "tok ");
    fetch("POST", fake_base_ + "/_fake/script",
          Json{{"script", "openai_text"}, {"tokens", tokens}, {"delay_ms", kFrameDelayMs}}.dump(),
          false);
    const Clock::time_point posted = Clock::now();
    Json created = call("POST", "/api/chats/" + chat_ + "/turns",
                        Json{{"prompt", "go"}, {"provider", "bench-lab"}, {"model", "m"}});
    if (!created.contains("turn_id")) return std::nullopt;
    http::ClientRequest req{.url = base_ + "/api/chats/" + chat_ + "/turns/" +
                                   created["turn_id"].get<std::string>() + "/stream"};
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.Do(Context::Background(), req);
    if (!resp || (*resp)->status() != 200) return std::nullopt;

    TurnSample s;
    std::string buf;
    int64_t last_seq = 0;
    int seen_tokens = 0;
    Clock::time_point first{}, last{};
    bool complete = false;
    // Read to the stream's end, not just to "message_complete": the turn
    // still holds the chat until it finishes, and the next turn starts then.
    for (;;) {
      auto chunk = (*resp)->Read();
      if (!chunk || chunk->empty()) break;
      buf.append(*chunk);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        std::istringstream lines(buf.substr(0, end));
        std::string event;
        int64_t id = 0;
        for (std::string l; std::getline(lines, l);) {
          if (l.rfind("id: ", 0) == 0) id = std::stoll(l.substr(4));
          if (l.rfind("event: ", 0) == 0) event = l.substr(7);
        }
        if (id != 0) {
          s.lost += static_cast<int>(std::max<int64_t>(0, id - last_seq - 1));
          last_seq = std::max(last_seq, id);
        }
        if (event == "token") {
          last = Clock::now();
          if (seen_tokens++ == 0) first = last;
        }
        if (event == "message_complete") complete = true;
      }
    }
    *seconds = std::chrono::duration<double>(Clock::now() - posted).count();
    s.lost += std::max(0, kTokens - seen_tokens);
    if (!complete || seen_tokens == 0) return std::nullopt;
    s.first_token_ms = std::chrono::duration<double, std::milli>(first - posted).count();
    double span = std::chrono::duration<double>(last - first).count();
    s.client_rate = span > 0 ? (seen_tokens - 1) / span : 0;
    return s;
  }

 private:
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Json::parse(fetch(method, base_ + path, body.is_null() ? "" : body.dump(), true),
                       nullptr, false);
  }
  std::string fetch(const std::string& method, const std::string& url, const std::string& body,
                    bool auth) {
    http::ClientRequest req{.method = method, .url = url, .body = body};
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(Context::Background(), req, 8 << 20);
    return got ? got->body : "";
  }

  fs::path home_;
  std::unique_ptr<velmora::base::Subprocess> fake_, server_;
  std::string fake_base_, base_, token_, chat_;
  http::Client client_;
};

void BM_FirstMessageTurn(benchmark::State& state) {
  Road road;
  if (auto err = road.Open()) {
    state.SkipWithError(err->c_str());
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    auto sample = road.Turn(&seconds);
    if (!sample) {
      state.SkipWithError("a turn did not complete on its stream");
      return;
    }
    g_samples.push_back(*sample);
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstMessageTurn)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void PrintFigures() {
  if (g_samples.empty()) return;
  std::vector<double> first, rates;
  int lost = 0;
  for (const TurnSample& s : g_samples) {
    first.push_back(s.first_token_ms);
    rates.push_back(s.client_rate);
    lost += s.lost;
  }
  const double fake_rate = 1000.0 / kFrameDelayMs;
  std::printf("turns = %zu\n", g_samples.size());
  std::printf("turn start to first token: median %.1f ms, p95 %.1f ms\n", percentile(first, 0.5),
              percentile(first, 0.95));
  const double ratio = percentile(rates, 0.5) / fake_rate;
  std::printf("client token rate / fake send rate = %.2f (target >= 0.9)%s\n", ratio,
              ratio >= 0.9 ? "" : "  BELOW TARGET");
  velmora::bench::PrintAtMost("events lost", lost, 0);
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {.repetitions = 0},
                                       [](const velmora::bench::Reporter&) { PrintFigures(); });
}
