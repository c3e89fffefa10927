/*
 * Answers a request for an agent's icon by name: the record is looked up and filtered, then the
 * cache is tried, and on a miss the stored URL is checked, fetched, judged by its bytes, cached
 * and written. The handler is a closure over one shared state, so its copies work on the same
 * client and cache. Lookup and filter come before the cache, so an agent that was removed or is no
 * longer public stops being served even while its icon is held. The mutex is not held during a
 * fetch.
 */
#include "api/relays/agent_icons.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "api/serving/json_writer.h"
#include "base/http/client/client.h"
#include "base/http/internal_address.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

void writePlainError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");  // a client that left misses it
}

// Both a cache hit and a new fetch end here, so the two answers carry the same headers.
void writeIcon(http::ResponseWriter& w, const std::string& type, const std::string& body) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", "public, max-age=86400");
  w.Header().Set("Content-Security-Policy", kAgentIconCSP);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  (void)w.Write(body);  // a client that left misses it
}

struct Icon {
  std::string type;
  std::string body;
};

}  // namespace

std::string agentIconContentType(std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  std::string_view s = body;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  // An SVG may start with an XML declaration, comments and a doctype; its
  // first element must be <svg.
  while (true) {
    s = base::TrimSpace(s);
    if (s.starts_with("<?") || s.starts_with("<!")) {
      // A comment may contain '>', so only "-->" ends it; a declaration or doctype ends at its
      // first '>'. In "<!-- c -->" the end is found at 7, and 7 + 3 removes all ten characters.
      size_t end = s.starts_with("<!--") ? s.find("-->") : s.find('>');
      if (end == std::string_view::npos) return "";
      s.remove_prefix(end + (s.starts_with("<!--") ? 3 : 1));
      continue;
    }
    break;
  }
  // The byte after the name must end it: "<svgx>" is another element, and a body that stops at
  // "<svg" is refused.
  if (s.starts_with("<svg") && s.size() > 4 &&
      (s[4] == ' ' || s[4] == '>' || s[4] == '\n' || s[4] == '\t' || s[4] == '\r' || s[4] == '/')) {
    return "image/svg+xml";
  }
  return "";
}

http::Handler NewAgentIconHandler(AgentIconHandlerOptions options) {
  struct State {
    AgentIconHandlerOptions options;
    http::Client client;
    std::mutex mu;
    std::map<std::string, Icon, std::less<>> cache;
  };
  // Chosen while options is still whole; it is moved into the state below.
  auto allow = options.allow_address ? options.allow_address : [](const sockaddr* a) {
    return !http::IsInternalAddress(a);
  };
  const auto timeout = options.fetch_timeout;
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  // A followed redirect would lead to a URL that the scheme check below has not seen. Left
  // unfollowed, it is refused for not being a 200.
  s->client = http::Client(
      {.timeout = timeout, .follow_redirects = false, .allow_address = std::move(allow)});
  return [s](http::ResponseWriter& w, http::Request& r) {
    const std::string name = r.PathValue("id");
    std::optional<IconAgent> agent = s->options.lookup ? s->options.lookup(name) : std::nullopt;
    if (agent && s->options.public_only && agent->source != "registry" &&
        agent->source != "velmora") {
      agent.reset();
    }
    if (!agent || base::TrimSpace(agent->icon_url).empty()) {
      return writePlainError(w, 404, "404 page not found");
    }
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->cache.find(name); it != s->cache.end()) {
        return writeIcon(w, it->second.type, it->second.body);
      }
    }
    const std::string url = base::Trimmed(agent->icon_url);
    const bool https = base::ToLowerASCII(url.substr(0, 8)) == "https://";
    const bool http = base::ToLowerASCII(url.substr(0, 7)) == "http://";
    // A stored address this relay will not fetch is the agent's fault, not
    // the server's: the icon is simply not there.
    if ((!https && !(http && s->options.allow_http)) || !http::CheckRequestURL(url)) {
      return writeError(w, 404, "icon URL not allowed");
    }
    // The client's overall time-out bounds the fetch.
    auto resp = s->client.Do(r.context, {.method = "GET", .url = url});
    if (!resp) {
      // An https address of this machine or its network is as much the
      // agent's fault as a plain http one.
      if (base::Is(resp.error(), http::ErrAddressRefused)) {
        return writeError(w, 404, "icon URL not allowed");
      }
      return writePlainError(w, 502, "failed to fetch icon");
    }
    if ((*resp)->status() != 200) return writePlainError(w, 502, "icon not available");
    auto body = (*resp)->ReadAll(kAgentIconMaxBytes);
    if (!body) return writePlainError(w, 502, "failed to read icon");
    std::string type = agentIconContentType(*body);
    if (type.empty()) return writePlainError(w, 502, "icon not available");
    Icon icon{.type = type, .body = std::move(*body)};
    {
      std::lock_guard lock(s->mu);
      // Two first requests for one name may both fetch, as the lock was free meanwhile; the later
      // one replaces the entry. Only an accepted icon gets here, so a failure is tried again next
      // time.
      s->cache[name] = icon;
    }
    writeIcon(w, icon.type, icon.body);
  };
}

}  // namespace velmora::api
