// Whether an address is one an outbound fetch on behalf of outside input must
// not reach: this machine, the local network, link-local (cloud metadata)
// and other special-purpose ranges. For the client's `allow_address` hook:
//
//   http::Client client({.allow_address = [](const sockaddr* a) {
//     return !http::IsInternalAddress(a);
//   }});
//
// Thread-safety: pure function.
#pragma once

#include <sys/socket.h>

namespace velmora::http {

// True for loopback, link-local, private, unique-local, unspecified,
// multicast and other special-purpose IPv4 and IPv6 addresses (IPv4-mapped
// forms judged as the IPv4 address), and for any other address family.
bool IsInternalAddress(const sockaddr* addr);

}  // namespace velmora::http
