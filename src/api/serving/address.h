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

namespace velmora::api {

// True when `host` is an IP literal (IPv4, or IPv6 without brackets).
bool IsIPLiteral(std::string_view host);

// True for an IP literal of a loopback address: 127.0.0.0/8, ::1 and
// IPv4-mapped 127.x.
bool IsLoopbackIP(std::string_view host);

// The host part of "host", "host:port", "[v6]" or "[v6]:port", lower-cased,
// with a trailing dot removed.
std::string HostWithoutPort(std::string_view hostport);

}  // namespace velmora::api
