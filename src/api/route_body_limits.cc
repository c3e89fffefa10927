#include "api/route_body_limits.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/chats/attachment_artifact_handler.h"
#include "api/files/files_handler.h"
#include "api/route_table.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

http::BodyLimit jsonRefusal(int64_t max_bytes, int status, std::string_view message) {
  return http::BodyLimit{
      .max_bytes = max_bytes,
      .status = status,
      .content_type = "application/json",
      .body = base::DumpJSON(nlohmann::ordered_json{{"error", std::string(message)}}) + "\n"};
}

http::BodyLimit tooLarge(int64_t max_bytes) {
  return jsonRefusal(max_bytes, 413, "request body too large");
}

// The routes whose limit is not the ordinary JSON one, by handler name.
// nullopt: the server's own limit (a body streamed on unread).
const std::map<std::string, std::optional<http::BodyLimit>, std::less<>>& limitsByHandler() {
  static const auto* limits = [] {
    auto* m = new std::map<std::string, std::optional<http::BodyLimit>, std::less<>>;
    auto& l = *m;
    for (const char* h : {"AuthSessionsHandler.Exchange", "AuthSessionsHandler.Restore",
                          "AuthSessionsHandler.Refresh", "AuthSessionsHandler.Logout"}) {
      l[h] = tooLarge(kSignInBodyBytes);
    }
    for (const char* h :
         {"RunnerBridgeHandler.ClaimEnrollment", "RunnerBridgeHandler.Heartbeat",
          "RunnerBridgeHandler.Disconnect", "RunnerBridgeHandler.CreateApprovedRoot"}) {
      l[h] = tooLarge(kRunnerBridgeBodyBytes);
    }
    for (const char* h : {"VelmoraToolsMCPHTTPHandler.ServeSpecTools",
                          "VelmoraToolsMCPHTTPHandler.ServeSpecToolsSSEMessage",
                          "WorkflowToolsMCPHTTPHandler.ServeSpecTools",
                          "WorkflowToolsMCPHTTPHandler.ServeSpecToolsSSEMessage"}) {
      l[h] = tooLarge(kMCPBodyBytes);
    }
    // Uploads and local copies check the caller, the chat and expired
    // artifacts first; their handlers answer a body past the limit.
    l["AttachmentArtifactHandler.Upload"] =
        AttachmentUploadBodyLimit("POST", "/api/chats/{id}/attachments");
    http::BodyLimit copy = jsonRefusal(kMaxLocalCopyRequestBytes, 400, kLocalCopyTooLarge);
    copy.handler_answers = true;
    l["AttachmentArtifactHandler.CopyFromLocalPath"] = copy;
    // 1 MiB of file text as JSON, with escapes.
    l["FilesHandler.UpdateFileContent"] =
        jsonRefusal(kHostFileSaveBodyLimit, 413, "invalid or oversized file content");
    l["FilesHandler.UpdateWorkspaceProjectTasksFile"] = tooLarge(kHostFileSaveBodyLimit);
    l["ReplyHandler.HandleSteerTurn"] =
        jsonRefusal(kJSONBodyBytes, 400, "invalid steering request");
    // The relays answer a missing endpoint (503) and a wrong content type
    // (415) before the size; their handlers answer a body past the limit.
    http::BodyLimit telemetry = jsonRefusal(64 << 10, 413, "telemetry payload too large");
    telemetry.handler_answers = true;
    l["TelemetryProxyHandler.Forward"] = telemetry;
    l["FeedbackHandler.Send"] = tooLarge(kFeedbackBodyBytes);
    // An error-report envelope is passed through, never parsed; the route
    // is public, so it is held to 1 MiB like the tunnel's own check.
    http::BodyLimit tunnel = tooLarge(1 << 20);
    tunnel.handler_answers = true;
    l["SentryTunnelHandler.Forward"] = tunnel;
    return m;
  }();
  return *limits;
}

// A route table pattern split into segments, with the row's handler.
struct Pattern {
  std::string_view method;
  std::vector<std::string> segments;
  std::string_view handler;
};

const std::vector<Pattern>& patterns() {
  static const auto* all = [] {
    auto* out = new std::vector<Pattern>;
    for (const RouteRow& row : RouteTable()) {
      Pattern p{.method = row.method, .handler = row.handler};
      p.segments = base::Split(row.path.substr(1), "/");
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *all;
}

// How a segment of a pattern matched, the router's precedence: a literal
// beats a parameter, which beats "{rest...}", which beats "*".
enum Rank : int { kLiteral, kParam, kRest, kStar };

// The ranks of the segments of `p` matched against `path`, or empty.
std::vector<int> match(const Pattern& p, const std::vector<std::string>& path) {
  std::vector<int> ranks;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    std::string_view seg = p.segments[i];
    const bool last = i + 1 == p.segments.size();
    if (last && seg == "*") {
      ranks.push_back(kStar);
      return ranks;
    }
    if (last && seg.starts_with('{') && seg.ends_with("...}")) {
      ranks.push_back(kRest);
      return ranks;
    }
    if (i >= path.size()) return {};
    if (seg.starts_with('{') && seg.ends_with('}')) {
      if (path[i].empty()) return {};
      ranks.push_back(kParam);
    } else if (seg == path[i]) {
      ranks.push_back(kLiteral);
    } else {
      return {};
    }
  }
  if (path.size() != p.segments.size()) return {};
  return ranks;
}

}  // namespace

std::string_view RouteHandlerName(std::string_view method, std::string_view path) {
  if (!path.starts_with('/')) return {};
  const std::vector<std::string> segments = base::Split(path.substr(1), "/");
  std::string_view best;
  std::vector<int> best_ranks;
  bool best_exact_method = false;
  for (const Pattern& p : patterns()) {
    const bool exact = p.method == method;
    if (!exact && !p.method.empty()) continue;
    std::vector<int> ranks = match(p, segments);
    if (ranks.empty()) continue;
    // On the same shape, a row for the method beats an any-method row.
    if (best.empty() || ranks < best_ranks ||
        (ranks == best_ranks && exact && !best_exact_method)) {
      best = p.handler;
      best_ranks = std::move(ranks);
      best_exact_method = exact;
    }
  }
  return best;
}

std::optional<http::BodyLimit> RouteBodyLimit(std::string_view method, std::string_view path) {
  std::string_view handler = RouteHandlerName(method, path);
  const auto& limits = limitsByHandler();
  if (auto it = limits.find(handler); it != limits.end()) return it->second;
  return tooLarge(kJSONBodyBytes);
}

}  // namespace velmora::api
