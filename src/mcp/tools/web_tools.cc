// fetch_url and web_search: not wired to the network in this build, so a
// model that calls them is told so instead of reaching any address.
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

mcp::ToolHandler MakeFetchURLHandler() {
  return [](const base::Context&, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string url;
    InputDecoder d(args);
    d.String("url", url);
    VM_RETURN_IF_ERROR(d.Ok());
    if (url.empty()) return base::Fail(base::Error::New("url is required"));
    return base::Fail(base::Error::New("fetch_url is not available"));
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
