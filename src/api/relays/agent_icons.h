// Agent icons: the icon of an agent of the ACP registry, fetched once from
// the agent's icon URL, kept in memory and served with a one-day cache
// header. The public variant serves only agents from the public registry
// and the product's own.
//
//   auto lookup = [manager](std::string_view name) -> std::optional<IconAgent> {...};
//   handlers["PublicACPIconHandler"] = NewAgentIconHandler({.lookup = lookup, .public_only =
//   true});
//
// The icon URL is an agent record's text, so the fetch is held to https,
// no redirects, 512 KiB and peers outside this machine and its networks; and
// only an SVG or PNG body is served, under a policy that runs no script, so
// an icon cannot act as a page of this origin.
//
// Thread-safety: the handler may serve many requests at once; its cache has
// its own mutex.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/handler.h"

namespace velmora::api {

// What the handler reads of an agent record.
struct IconAgent {
  std::string icon_url;
  std::string source;  // "registry", "velmora", "custom", ...
};

inline constexpr size_t kAgentIconMaxBytes = 512 << 10;
inline constexpr char kAgentIconCSP[] = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

struct AgentIconHandlerOptions {
  // The agent of a name, or nullopt when there is none.
  std::function<std::optional<IconAgent>(std::string_view name)> lookup;
  // Only agents whose source is "registry" or "velmora".
  bool public_only = false;
  // Which peers a fetch may connect to; null: none that IsInternalAddress names.
  std::function<bool(const sockaddr*)> allow_address;
  // Plain http icon URLs too (tests against a loopback peer).
  bool allow_http = false;
  std::chrono::milliseconds fetch_timeout{2000};
};

http::Handler NewAgentIconHandler(AgentIconHandlerOptions options);

// "image/svg+xml" or "image/png" for an icon body of that kind, else "".
std::string agentIconContentType(std::string_view body);

}  // namespace velmora::api
