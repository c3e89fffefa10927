// fetch_url: one bounded GET, the body turned into Markdown or text, cut to
// a size and marked as outside content. Internal addresses (loopback,
// private, link-local, ...) are refused on the address actually connected
// to, on every redirect hop, unless the options allow them.
#include <sys/socket.h>

#include <chrono>

#include "base/http/client/client.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"
#include "mcp/tools/web_content.h"

namespace velmora::tools {

namespace {

constexpr size_t kMaxBody = 5 * 1024 * 1024;

}  // namespace

mcp::ToolHandler MakeFetchURLHandler(FetchOptions opts) {
  return [opts](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string url;
    int64_t timeout_seconds = 0, max_size = 0;
    InputDecoder d(args);
    d.String("url", url);
    d.Int("timeout_seconds", timeout_seconds);
    d.Int("max_size", max_size);
    VM_RETURN_IF_ERROR(d.Ok());
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return base::Fail(base::Error::New("URL must start with http:// or https://"));
    }
    if (timeout_seconds <= 0) timeout_seconds = 30;
    if (timeout_seconds > 120) timeout_seconds = 120;
    if (max_size <= 0) max_size = 102400;
    if (max_size > static_cast<int64_t>(kMaxBody)) max_size = kMaxBody;
    if (auto st = http::CheckRequestURL(url); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to create request"));
    }

    http::ClientOptions co;
    co.timeout = std::chrono::seconds(timeout_seconds);
    co.follow_redirects = true;
    co.user_agent = "Velmora/1.0 (compatible; AI assistant; +" + opts.site_url + ")";
    if (opts.address_allowed) {
      co.allow_address = opts.address_allowed;
    } else if (!opts.allow_internal_addresses) {
      co.allow_address = [](const sockaddr* a) { return !IsInternalAddress(a); };
    }
    http::Client client(co);
    http::ClientRequest req{
        .method = "GET",
        .url = url,
        .headers = {{"Accept", "text/markdown;q=1.0, text/html;q=0.9, text/plain;q=0.8, */*;q=0.1"},
                    {"Accept-Language", "en-US,en;q=0.9"}},
        .body = ""};
    auto resp = client.Do(ctx, req);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "fetch failed"));
    if ((*resp)->status() >= 400) {
      return base::Fail(
          base::Errorf("HTTP {}: {} {}", (*resp)->status(), (*resp)->status(), (*resp)->reason()));
    }
    // The cap applies while reading: the rest of a larger body is not kept.
    std::string body;
    while (body.size() < kMaxBody) {
      auto chunk = (*resp)->Read();
      if (!chunk) return base::Fail(base::Wrap(chunk.error(), "failed to read response"));
      if (chunk->empty()) break;
      body.append(chunk->substr(0, kMaxBody - body.size()));
    }
    (*resp)->Close();
    std::string content = ProcessContent(body, (*resp)->headers().Get("Content-Type"));
    return mcp::NewTextResult(
        WrapExternalContent(TruncateContent(content, max_size), url, "fetched_page"));
  };
}

mcp::ToolHandler MakeWebSearchHandler() {
  return [](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string query;
    InputDecoder d(args);
    d.String("query", query);
    VM_RETURN_IF_ERROR(d.Ok());
    if (query.empty()) return base::Fail(base::Error::New("query is required"));
    return base::Fail(base::Error::New("web_search is not available"));
  };
}

}  // namespace velmora::tools
