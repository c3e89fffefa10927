// Whether a host names this machine's loopback interface: the one rule for
// the Host guard, trusted origins, the client's proxy bypass and the server's
// bind-address rules.
//
//   IsLoopbackHost("localhost.")        // true
//   IsLoopbackHost("[::1]")             // true
//   IsLoopbackHost("127.example.com")   // false: a name, resolved by DNS
//   IsLoopbackHost("0.0.0.0")           // false: every interface
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

namespace velmora::http {

// True for an IP literal of a loopback address: IPv4 127.0.0.0/8 (in any
// form the system's resolver reads as an address, "127.1" included), ::1 and
// the IPv4-mapped ::ffff:127.x.x.x, with or without brackets.
bool IsLoopbackIP(std::string_view host);

// IsLoopbackIP, or the name "localhost" in any case, with or without the
// trailing dot of a fully qualified name. Other names, those under
// ".localhost" included, are left to DNS and so are not loopback here.
bool IsLoopbackHost(std::string_view host);

}  // namespace velmora::http
