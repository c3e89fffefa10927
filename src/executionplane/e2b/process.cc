// The process start over a sandbox's own process API.
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/http/loopback.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "executionplane/e2b/client.h"
#include "executionplane/e2b/connect_stream.h"

namespace velmora::e2b {
namespace {

// Starts one command in a sandbox by POSTing a framed JSON message to the sandbox's controller and
// reading the reply through ReadProcessStartStream. StartProcess checks its input, builds the
// message and asks ControllerURLFor for the address, which comes from the sandbox's domain or,
// when that is blank, from the sandbox id and the configured domain. A domain that is itself a URL
// must pass ValidateControllerURL, since the access token is sent to that address. Once a response
// exists, each path out closes it and cancels the transfer context, so the caller gets an id and
// no open stream.
constexpr std::string_view kProcessPort = "49983";
constexpr std::string_view kStartProcedure = "/process.Process/Start";
constexpr size_t kProcessErrorBodyBytes = 4096;

// ValidateControllerURL puts the URL into its error text, so the password is masked first:
// "bob:pw@" becomes "bob:xxxxx@", with the other parts put back around it.
std::string HidePassword(std::string_view url) {
  auto p = http::ParseURL(url);
  if (!p || p->userinfo.find(':') == std::string::npos) return std::string(url);
  std::string user = p->userinfo.substr(0, p->userinfo.find(':'));
  std::string rest = p->HostAndPort() + p->path;
  if (p->has_query) rest += "?" + p->query;
  if (p->has_fragment) rest += "#" + p->fragment;
  return p->scheme + "://" + user + ":xxxxx@" + rest;
}

std::string JoinURLPath(std::string base, std::string_view path) {
  std::string query;
  auto q = base.find('?');
  if (q != std::string::npos) {
    query = base.substr(q);
    base.resize(q);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Keep "scheme://host" whole: only the path's slashes are dropped.
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return base + "/" + std::string(path) + query;
}

}  // namespace

base::Status ValidateControllerURL(std::string_view url) {
  auto p = http::ParseURL(url);
  // A URL without a host is handled as one that did not parse. Its scheme becomes empty, so even
  // an https URL then ends in the unsupported-scheme error.
  if (p && p->host.empty()) p.reset();
  std::string scheme = p ? p->scheme : "";
  if (scheme == "https") return {};
  if (scheme == "http") {
    // Plain http is accepted for a loopback host alone, where the request stays on this machine. A
    // non-empty scheme implies that p is set.
    if (http::IsLoopbackHost(p->host)) return {};
    return std::unexpected(base::Error::WithCause(
        fmt::format("{}: {}", ErrControllerURLInsecure.message(), HidePassword(url)),
        ErrControllerURLInsecure));
  }
  std::string quoted;
  base::AppendJSONString(quoted, scheme);
  return std::unexpected(base::Error::WithCause(
      fmt::format("{}: unsupported scheme {}", ErrControllerURLInvalid.message(), quoted),
      ErrControllerURLInvalid));
}

base::Result<std::string> Client::ControllerURLFor(std::string_view sandbox_id,
                                                   std::string_view domain,
                                                   std::string_view procedure) const {
  std::string d = base::Trimmed(domain);
  std::string base;
  if (auto p = http::ParseURL(d); p && !p->host.empty()) {
    if (auto st = ValidateControllerURL(d); !st) return std::unexpected(st.error());
    base = d;
  } else if (!d.empty()) {
    std::string_view host = d;
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (host.starts_with("http://")) host.remove_prefix(7);
    std::string h(host);
    if (!h.starts_with("sandbox.")) h = "sandbox." + h;
    base = "https://" + h;
  } else {
    std::string id = base::Trimmed(sandbox_id);
    // The service's default sandbox domain is configuration, never built in.
    if (id.empty() || sandbox_domain_.empty()) {
      return std::unexpected(base::Error::WithCause(
          fmt::format("{}: the sandbox reports no domain and none is configured",
                      ErrControllerURLInvalid.message()),
          ErrControllerURLInvalid));
    }
    base = "https://" + std::string(kProcessPort) + "-" + PathSegment(id) + "." + sandbox_domain_;
  }
  return JoinURLPath(base, procedure);
}

namespace {

class ResponseSource : public FrameSource {
 public:
  explicit ResponseSource(http::Response& r) : r_(r) {}
  base::Result<std::string_view> Read() override { return r_.Read(); }

 private:
  // Borrowed: the response must outlive this source, as it does in StartProcess.
  http::Response& r_;
};

}  // namespace

base::Result<ProcessHandle> Client::StartProcess(const base::Context& ctx,
                                                 const StartProcessInput& in) const {
  std::string sandbox_id = base::Trimmed(in.sandbox_id);
  std::string token = base::Trimmed(in.envd_access_token);
  std::string command = base::Trimmed(in.command);
  if (sandbox_id.empty()) return std::unexpected(base::Error::New("sandbox id is required"));
  if (token.empty()) return std::unexpected(base::Error::New("envd access token is required"));
  if (command.empty()) return std::unexpected(base::Error::New("process command is required"));
  auto envs = SanitizeCommandEnvironment(in.envs);

  nlohmann::ordered_json process;
  process["cmd"] = command;
  if (!in.args.empty()) process["args"] = in.args;
  if (envs) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *envs) e[k] = v;
    process["envs"] = std::move(e);
  }
  if (std::string cwd = base::Trimmed(in.cwd); !cwd.empty()) process["cwd"] = cwd;
  nlohmann::ordered_json message;
  message["process"] = std::move(process);
  std::string tag = base::Trimmed(in.tag);
  if (!tag.empty()) message["tag"] = tag;
  message["stdin"] = false;
  std::string payload = base::DumpJSON(message);
  // A Connect stream message starts with a flags byte, zero here, and a four-byte big-endian
  // length. A payload of 300 bytes gives the length bytes 0, 0, 1, 44.
  std::string frame(5, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  frame[1] = static_cast<char>(n >> 24);
  frame[2] = static_cast<char>(n >> 16);
  frame[3] = static_cast<char>(n >> 8);
  frame[4] = static_cast<char>(n);
  frame += payload;

  auto url = ControllerURLFor(sandbox_id, in.domain, kStartProcedure);
  if (!url) return std::unexpected(url.error());

  http::ClientRequest req{.method = "POST", .url = *url, .body = std::move(frame)};
  req.headers.Set("Authorization", "Basic " + base::Base64Encode("user:"));
  req.headers.Set("Connect-Protocol-Version", "1");
  req.headers.Set("Content-Type", "application/connect+json");
  req.headers.Set("E2b-Sandbox-Id", sandbox_id);
  req.headers.Set("E2b-Sandbox-Port", kProcessPort);
  req.headers.Set("X-Access-Token", token);
  if (in.timeout.count() > 0) {
    req.headers.Set(
        "Connect-Timeout-Ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(in.timeout).count()));
  }

  // Texts to strip from error messages. The sandbox may echo the command's environment, so its
  // values are listed next to the two credentials.
  std::vector<std::string> secrets = {api_key_, token};
  if (envs) {
    for (const auto& [k, v] : *envs) secrets.push_back(v);
  }

  // The window's timer ends the transfer through this context, the one
  // thing that may interrupt a Read from another thread.
  auto [transfer_ctx, cancel] = base::Context::WithCancel(ctx);
  auto resp = http_.Do(transfer_ctx, req);
  if (!resp) {
    cancel();
    return std::unexpected(resp.error());
  }
  http::Response& r = **resp;
  if (r.status() < 200 || r.status() > 299) {
    std::string text;
    // The kept error text stops at the limit: with 4000 bytes held and a chunk of 500, only 96
    // more are taken. A failed or empty read ends it early.
    while (text.size() < kProcessErrorBodyBytes) {
      auto chunk = r.Read();
      if (!chunk || chunk->empty()) break;
      text.append(chunk->substr(0, kProcessErrorBodyBytes - text.size()));
    }
    r.Close();
    cancel();
    return std::unexpected(
        base::Errorf("e2b process start: status {}: {}", r.status(), RedactSecrets(text, secrets)));
  }
  ResponseSource source(r);
  auto st = ReadProcessStartStream(source, in.observe_after_start, secrets, cancel);
  // Never kept: the process lives on in the sandbox without the stream.
  r.Close();
  cancel();
  if (!st) return std::unexpected(st.error());
  // Without a tag the id is derived from the sandbox, "sb1:process" for "sb1", so untagged starts
  // in one sandbox share an id.
  return ProcessHandle{.id = tag.empty() ? sandbox_id + ":process" : tag};
}

}  // namespace velmora::e2b
