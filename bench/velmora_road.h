// The real message path for benchmarks that drive the built binaries: the
// model fake (tests/fakes/model_apis.py), `velmora api -p 0` with its own
// velmora-runner child, a development sign-in, the fake registered as the
// local provider "bench-lab" (model "m"), a bootstrapped git workspace, a
// session and a chat in it.
//
//   velmora::bench::VelmoraRoad road;
//   if (auto err = road.Open({.name = "turn"})) { /* skip with *err */ }
//   road.Fake("/_fake/script", answer);
//   nlohmann::json turn = road.Call("POST", "/api/chats/" + road.chat() + "/turns", body);
//
// The program's build must define VELMORA_BIN_DIR and VELMORA_FAKES_DIR.
//
// Thread-safety: one thread drives a road; only its accessors may be read
// from others while it stands.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"

namespace velmora::bench {

// The scripted agent's steps for an answer of `chunks` chunks of
// `chunk_bytes` each.
inline nlohmann::json BigChunkSteps(size_t chunks, size_t chunk_bytes) {
  nlohmann::json steps = nlohmann::json::array();
  for (size_t i = 0; i < chunks; ++i) steps.push_back({{"op", "big"}, {"n", chunk_bytes}});
  return steps;
}

// One line from `fd`, without its newline; "" when nothing came in 30 s or
// the pipe closed first.
inline std::string ReadLineFrom(int fd) {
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

struct RoadOptions {
  // Part of the scratch home's name, to tell programs apart.
  std::string name = "bench";
  // When set, written as the server's velmora-server.yaml (found in its
  // working directory).
  std::string server_config;
};

class VelmoraRoad {
 public:
  using Json = nlohmann::json;

  VelmoraRoad() = default;
  VelmoraRoad(const VelmoraRoad&) = delete;
  VelmoraRoad& operator=(const VelmoraRoad&) = delete;

  ~VelmoraRoad() {
    using base::Context;
    if (server_) {
      ::kill(server_->pid(), SIGTERM);
      (void)server_->Wait(Context::Background());
    }
    if (fake_) {
      (void)fake_->KillGroup();
      (void)fake_->Wait(Context::Background());
    }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Starts everything; the reason when a step failed.
  std::optional<std::string> Open(const RoadOptions& options = {}) {
    namespace fs = std::filesystem;
    using base::Context;
    home_ = fs::temp_directory_path() /
            ("velmora-" + options.name + "-bench-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "repo");
    if (!options.server_config.empty()) {
      std::ofstream(home_ / "velmora-server.yaml") << options.server_config;
    }
    auto fake = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/model_apis.py", "--watch-stdin"},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!fake) return "start the model fake: " + fake.error().message();
    fake_ = std::move(*fake);
    std::string line = ReadLineFrom(fake_->stdout_fd());
    if (!line.starts_with("PORT ")) return "the model fake printed no port";
    fake_base_ = "http://127.0.0.1:" + line.substr(5);

    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                "XDG_CACHE_HOME=" + (home_ / "cache").string(), "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true"};
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto server = base::Subprocess::Start(opts);
    if (!server) return "start velmora: " + server.error().message();
    server_ = std::move(*server);
    line = ReadLineFrom(server_->stdout_fd());
    if (line.empty()) return "velmora printed no start line";
    Json started = Json::parse(line, nullptr, false);
    if (!started.is_object() || !started["port"].is_number_integer()) {
      return "velmora's start line has no port: " + line;
    }
    port_ = started["port"].get<int>();
    base_ = "http://127.0.0.1:" + std::to_string(port_);

    Json start = Call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
    token_ = start.value("session_token", "");
    if (token_.empty()) return "development sign-in failed: " + start.dump();
    Call("POST", "/api/llm/local-providers",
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
      auto r = base::RunCommand(Context::Background(), {.argv = args, .cwd = repo});
      if (!r || !r->status.Success()) return "git failed";
    }
    Json ws = Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}});
    if (!ws.contains("id")) return "bootstrap failed: " + ws.dump();
    Json session = Call("POST", "/api/sessions",
                        Json{{"workspace_id", ws["id"]},
                             {"workspace_project_id", ws["workspace_projects"][0]["id"]}});
    if (!session.contains("id")) return "session failed: " + session.dump();
    session_ = session["id"];
    return NewChat();
  }

  // A fresh chat in the session for what follows, so that rounds do not
  // carry the history of the ones before.
  std::optional<std::string> NewChat() {
    Json chat = Call("POST", "/api/chats", Json{{"session_id", session_}});
    if (!chat.contains("id")) return "chat failed: " + chat.dump();
    chat_ = chat["id"];
    return std::nullopt;
  }

  // The scripted agent (tests/fakes/acp_agent.py) as custom agent
  // "fake-agent", playing the scenario file `scenario`; an error text when
  // the server refused it.
  std::optional<std::string> AddScriptedAgent(const std::filesystem::path& scenario) {
    Json made = Call("POST", "/api/acp/custom-agents",
                     Json{{"name", "fake-agent"},
                          {"display_name", "Fake"},
                          {"runtime_channel", "binary"},
                          {"command", "python3"},
                          {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                          {"env_vars", {{"ACP_AGENT_SCENARIO", scenario.string()}}}});
    if (!made.is_object() || made.contains("error")) return "agent refused: " + made.dump();
    return std::nullopt;
  }

  // The same with a scenario of no steps of its own: each prompt plays the
  // steps it carries ("steps:[...]").
  std::optional<std::string> AddScriptedAgent() {
    const std::filesystem::path scenario = home_ / "scenario.json";
    std::ofstream(scenario) << "{}";
    return AddScriptedAgent(scenario);
  }

  // The server-sent event stream of turn `turn_id` of `chat`, open and
  // answered 200; null when it could not be opened.
  std::unique_ptr<http::Response> OpenTurnStream(const std::string& chat,
                                                 const std::string& turn_id) {
    http::ClientRequest req{.url = base_ + "/api/chats/" + chat + "/turns/" + turn_id + "/stream"};
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.Do(base::Context::Background(), req);
    if (!resp || (*resp)->status() != 200) return nullptr;
    return std::move(*resp);
  }

  // Starts a turn of `chat` in which the scripted agent plays `steps`; its
  // id, or "" (the refusal printed) when the server refused it.
  std::string StartScriptedTurn(const std::string& chat, const Json& steps) {
    Json created = Call("POST", "/api/chats/" + chat + "/turns",
                        Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}});
    if (!created.contains("turn_id")) {
      std::fprintf(stderr, "turn refused: %s\n", created.dump().c_str());
      return "";
    }
    return created["turn_id"].get<std::string>();
  }

  // Follows the stream of turn `turn_id` of `chat` to its end, then waits
  // (at most 120 s) until the chat has no active turn; the bytes of answer
  // text its tokens carried, or nullopt when it did not end with its answer.
  std::optional<size_t> FollowTurnToItsEnd(const std::string& chat, const std::string& turn_id) {
    auto resp = OpenTurnStream(chat, turn_id);
    if (!resp) return std::nullopt;
    std::string buf;
    size_t text = 0;
    bool complete = false;
    for (;;) {
      auto chunk = resp->Read();
      if (!chunk || chunk->empty()) break;
      buf.append(*chunk);
      size_t start = 0;
      for (size_t end; (end = buf.find("\n\n", start)) != std::string::npos; start = end + 2) {
        std::string_view frame(buf.data() + start, end - start);
        size_t data = frame.find("\ndata: ");
        if (data == std::string_view::npos) continue;
        Json ev = Json::parse(frame.substr(data + 7), nullptr, false);
        const std::string type = ev.value("type", "");
        if (type == "token") text += ev["data"].value("content", "").size();
        if (type == "message_complete") complete = true;
      }
      buf.erase(0, start);
    }
    if (!complete || !AwaitNoActiveTurn(chat)) return std::nullopt;
    return text;
  }

  // Whether `chat` has no active turn within 120 s.
  bool AwaitNoActiveTurn(const std::string& chat) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (!Call("GET", "/api/chats/" + chat + "/turns/active").value("active", true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // An API call with the session's bearer token; its JSON answer (discarded
  // when it is not JSON).
  Json Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Json::parse(Fetch(method, base_ + path, body.is_null() ? "" : body.dump(), true),
                       nullptr, false);
  }

  // A POST to the model fake's control route `path` ("/_fake/script").
  void Fake(const std::string& path, const Json& body = Json::object()) {
    Fetch("POST", fake_base_ + path, body.dump(), false);
  }

  // The body of one request; "" when it failed.
  std::string Fetch(const std::string& method, const std::string& url, const std::string& body,
                    bool auth) {
    http::ClientRequest req{.method = method, .url = url, .body = body};
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto got = client_.Fetch(base::Context::Background(), req, 8 << 20);
    return got ? got->body : "";
  }

  const std::string& base() const { return base_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& chat() const { return chat_; }
  const std::string& session() const { return session_; }
  const std::filesystem::path& home() const { return home_; }
  // The server's process id; 0 before Open started it.
  pid_t server_pid() const { return server_ ? server_->pid() : 0; }
  http::Client& client() { return client_; }

 private:
  std::filesystem::path home_;
  std::unique_ptr<base::Subprocess> fake_, server_;
  std::string fake_base_, base_, token_, session_, chat_;
  int port_ = 0;
  http::Client client_;
};

}  // namespace velmora::bench
