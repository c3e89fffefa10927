// The model API fake (tests/fakes/model_apis.py) as tests and benchmarks
// drive it: a real process on loopback, scripted one answer at a time.
//
//   auto fake = llm::testing::ModelAPIsFake::Start();
//   ASSERT_TRUE(fake) << fake.error().message();
//   (*fake)->Script({{"script", "openai_text"}, {"tokens", {"Hel", "lo"}}});
//   (*fake)->Script({{"status", 429}, {"body", R"({"error":{"message":"slow down"}})"}});
//   auto adapter = llm::NewOpenAIAdapter("key", {llm::WithOpenAIBaseURL((*fake)->BaseURL())});
//   ...
//   nlohmann::json reqs = (*fake)->Requests();  // [{"method","path","headers","body"}, ...]
//
// Thread-safety: one thread at a time.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "providers/catalogrefresh/testing.h"

namespace velmora::llm::testing {

// Starts a fake of tests/fakes that prints "PORT <n>" first and exits when
// its standard input closes (asked with --watch-stdin, which fakes that
// always watch ignore); gives the process and "http://127.0.0.1:<n>".
inline base::Result<std::pair<std::unique_ptr<base::Subprocess>, std::string>> StartLoopbackFake(
    const std::string& script) {
  auto proc = base::Subprocess::Start(
      {.argv = {"python3", script, "--watch-stdin"}, .pipe_stdin = true, .pipe_stdout = true});
  if (!proc) return base::Fail(proc.error());
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{.fd = (*proc)->stdout_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) <= 0) return base::Fail(base::Errorf("{}: no port", script));
    char buf[256];
    ssize_t n = ::read((*proc)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return base::Fail(base::Errorf("{}: exited before its port", script));
    line.append(buf, static_cast<size_t>(n));
  }
  if (!line.starts_with("PORT ")) return base::Fail(base::Errorf("{}: said {}", script, line));
  return std::pair{std::move(*proc),
                   "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)))};
}

class ModelAPIsFake {
 public:
  static std::string DefaultDir() {
#ifdef VELMORA_FAKES_DIR
    return VELMORA_FAKES_DIR;
#else
    return "tests/fakes";
#endif
  }

  // Starts the fake and waits for its port (10 s at most).
  static base::Result<std::unique_ptr<ModelAPIsFake>> Start(std::string fakes_dir = DefaultDir()) {
    auto started = StartLoopbackFake(fakes_dir + "/model_apis.py");
    if (!started) return base::Fail(started.error());
    std::unique_ptr<ModelAPIsFake> f(new ModelAPIsFake());
    f->proc_ = std::move(started->first);
    f->base_url_ = std::move(started->second);
    return f;
  }

  ~ModelAPIsFake() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }

  // "http://127.0.0.1:<port>": the base URL to give an adapter.
  const std::string& BaseURL() const { return base_url_; }

  // Appends one answer to the queue.
  base::Status Script(const nlohmann::json& answer) {
    VM_RETURN_IF_ERROR(post("/_fake/script", base::DumpJSON(answer)));
    return base::Ok();
  }

  base::Status Reset() {
    VM_RETURN_IF_ERROR(post("/_fake/reset", "{}"));
    return base::Ok();
  }

  // Every model request received since the start or the last Reset.
  nlohmann::json Requests() { return get("/_fake/requests", nlohmann::json::array()); }

  // How many streamed answers the fake is still sending (a stalled stream
  // counts until its client has gone).
  int ActiveStreams() {
    nlohmann::json j = get("/_fake/active", nlohmann::json::object());
    return j.is_object() && j.contains("streams") ? j["streams"].get<int>() : -1;
  }

 private:
  ModelAPIsFake() = default;

  nlohmann::json get(const std::string& path, nlohmann::json fallback) {
    auto resp = client_.Do(base::Context::Background(), {.method = "GET", .url = base_url_ + path});
    if (!resp) return fallback;
    auto body = (*resp)->ReadAll(64 << 20);
    if (!body) return fallback;
    auto j = base::ParseJSON(*body);
    return j ? *j : fallback;
  }

  base::Result<std::string> post(const std::string& path, const std::string& body) {
    http::Headers h;
    h.Set("Content-Type", "application/json");
    auto resp = client_.Do(base::Context::Background(),
                           {.method = "POST", .url = base_url_ + path, .headers = h, .body = body});
    if (!resp) return base::Fail(resp.error());
    if (auto st = (*resp)->CheckStatus(); !st) return base::Fail(st.error());
    return (*resp)->ReadAll(1 << 20);
  }

  std::unique_ptr<base::Subprocess> proc_;
  std::string base_url_;
  http::Client client_;
};

// One model fake for the whole test program, started by the first call and
// reset by every call, so each test starts from an empty script; or why it
// could not start or reset. Never destroyed: the fake exits when its standard
// input closes with this process, and no static destructor order can bite.
//
//   void SetUp() override {
//     auto fake = llm::testing::ResetSharedModelAPIsFake();
//     ASSERT_TRUE(fake) << fake.error().message();
//     model_ = *fake;
//   }
inline base::Result<ModelAPIsFake*> ResetSharedModelAPIsFake() {
  static base::Result<ModelAPIsFake*> fake = []() -> base::Result<ModelAPIsFake*> {
    auto started = ModelAPIsFake::Start();
    if (!started) return base::Fail(started.error());
    return started->release();
  }();
  if (!fake) return fake;
  VM_RETURN_IF_ERROR((*fake)->Reset());
  return fake;
}

// The model catalog service fake (tests/fakes/lexmar_catalog.py), serving
// the catalog at "/api.json".
//
//   auto fake = llm::testing::LexmarCatalogFake::Start();
//   (*fake)->Set({{"body", R"({"acme": {...}})"}, {"etag", "\"v1\""}});
//   fetch from (*fake)->URL(); (*fake)->Requests();  // [{"path","headers"}]
class LexmarCatalogFake : public catalogrefresh::testing::ServiceFake {
 public:
  static base::Result<std::unique_ptr<LexmarCatalogFake>> Start() {
    return StartAs<LexmarCatalogFake>();
  }
  // The catalog endpoint.
  std::string URL() const { return ServiceFake::URL("/api.json"); }
};

}  // namespace velmora::llm::testing
