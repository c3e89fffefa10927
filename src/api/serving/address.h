// Small address tests shared by the server's bind rules and its request
// checks.
//
//   IsLoopbackIP("127.0.0.2")  // true
//   HostWithoutPort("[::1]:8080")  // "::1"
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/http/loopback.h"

namespace velmora::api {

// True when `host` is an IP literal (IPv4, or IPv6 without brackets).
bool IsIPLiteral(std::string_view host);

// The loopback rule of base/http, by the names this package's users know.
using http::IsLoopbackHost;
using http::IsLoopbackIP;

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower-cased,
// with a trailing dot removed.
std::string HostWithoutPort(std::string_view hostport);

}  // namespace velmora::api
