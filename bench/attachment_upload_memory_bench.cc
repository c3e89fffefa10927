// Peak memory of the real `velmora api` while it takes one 20 MiB upload:
// the growth of its peak resident set (VmHWM after the upload minus VmRSS
// before it, from /proc/<pid>/status) against the file's size, target at
// most 3 (the body and one copy of the part; nothing more is held). The
// upload time is reported by Google Benchmark as usual.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/subprocess.h"
#include "bench_report.h"

namespace {

using Json = nlohmann::json;
// 20 times 1048576. It sizes the uploaded part and divides the measured growth, so the reported
// figure stays per file byte if it is changed.
constexpr size_t kFileBytes = 20971520;

// One request on its own connection; the whole answer.
std::string httpExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A write may take only part of a 20 MiB request, so the loop goes on from the first unsent
    // byte.
    for (size_t done = 0; done < request.size();) {
      ssize_t n = ::write(fd, request.data() + done, request.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Reads until the server closes the connection, without looking at Content-Length. Requests
    // must therefore send "Connection: close", or a kept-alive connection would leave this read
    // waiting.
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Empty when the connection could not be made.
  return out;
}

// Takes the JSON object out of a raw answer, from the first brace after the headers to the last
// one. This also strips the framing of a body sent as one chunk: in "a\r\n{"id":"x"}\r\n0\r\n\r\n"
// the braces are at 3 and 12, so 10 characters are parsed. An answer without headers or braces
// gives null, and text that does not parse gives a discarded value, not an exception. Only answers
// whose top level is an object fit.
Json bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return Json();
  std::string rest = answer.substr(at + 4);
  size_t open = rest.find('{'), close = rest.rfind('}');
  if (open == std::string::npos || close == std::string::npos) return Json();
  return Json::parse(rest.substr(open, close - open + 1), nullptr, false);
}

// The server, signed in, with one chat.
struct Server {
  std::filesystem::path home;
  std::unique_ptr<velmora::base::Subprocess> child;
  int port = 0;
  std::string token, chat;

  // The steps depend on each other: the port is needed to sign in, the token for each later call,
  // the workspace and project ids for the session, and the session id for the chat. If the child
  // does not start, chat stays empty and the benchmark is skipped.
  Server() {
    home = std::filesystem::temp_directory_path() /
           ("velmora-attach-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "project");
    velmora::base::SubprocessOptions opts;
    // Port 0 lets the system choose a free one; the child reports it in its first output line.
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true"};
    opts.cwd = home.string();
    opts.pipe_stdout = true;
    auto started = velmora::base::Subprocess::Start(opts);
    if (!started) return;
    child = std::move(*started);
    std::string line;
    char c;
    pollfd p{child->stdout_fd(), POLLIN, 0};
    // Reads one byte at a time so as to stop exactly at the newline. Each byte may take up to 30
    // seconds to come, which covers the server's start.
    while (::poll(&p, 1, 30000) > 0 && ::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    // A line such as {"port":43121} gives 43121.
    port = Json::parse(line, nullptr, false).value("port", 0);
    // Written out by hand because call() sends a bearer token, and this request is what obtains
    // it.
    token = bodyOf(httpExchange(port,
                                "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                                "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
                .value("session_token", "");
    Json ws = call("POST", "/api/workspaces/bootstrap", Json{{"path", home / "project"}}.dump());
    Json session = call("POST", "/api/sessions",
                        Json{{"workspace_id", ws["id"]},
                             {"workspace_project_id", ws["workspace_projects"][0]["id"]}}
                            .dump());
    chat = call("POST", "/api/chats", Json{{"session_id", session["id"]}}.dump()).value("id", "");
  }
  ~Server() {
    if (child) ::kill(child->pid(), SIGKILL);
    std::filesystem::remove_all(home);
  }
  // Sends one authorized request and returns the object in its answer. It relies on port and token
  // being set already. The length is taken from the body's size, so a body may hold any bytes.
  Json call(const std::string& method, const std::string& path, const std::string& body,
            const std::string& type = "application/json") {
    return bodyOf(httpExchange(
        port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  token + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  }
};

void BM_Upload20MiB(benchmark::State& state) {
  Server server;
  if (server.chat.empty()) {
    state.SkipWithError("server did not start");
    return;
  }
  // The delimiter "--b" and the ending "--b--" must match the boundary "b" named in the content
  // type below. The body is built before the timed loop, so its cost is not part of the upload
  // time.
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string(kFileBytes, 'x') + "\r\n--b--\r\n";
  double growth = 0;
  for (auto _ : state) {
    // Both readings are of the child, so the copies of the body made in this process do not count.
    const long before = velmora::bench::ProcStatusKB("VmRSS", server.child->pid());
    Json up = server.call("POST", "/api/chats/" + server.chat + "/attachments", body,
                          "multipart/form-data; boundary=b");
    const long peak = velmora::bench::ProcStatusKB("VmHWM", server.child->pid());
    if (!up.contains("attachment")) {
      state.SkipWithError("upload refused");
      return;
    }
    growth = static_cast<double>(peak - before) * 1024.0;
  }
  // A growth of 51200 KB is 52428800 bytes, which over 20971520 gives 2.5.
  state.counters["peak_growth_per_file_byte"] = growth / static_cast<double>(kFileBytes);
}
// One upload per server: the peak is the process's whole-life high mark.
BENCHMARK(BM_Upload20MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    if (auto v = r.Value("BM_Upload20MiB", "peak_growth_per_file_byte")) {
      // At the limit of 3 the server's peak may grow by 60 MiB for the 20 MiB file.
      velmora::bench::PrintAtMost("peak_growth_per_file_byte", *v, 3.0, 2);
    }
  });
}
