/*
 * Sorts a socket address into internal or not by comparing its leading bits with a list of ranges.
 * An IPv6 address that embeds an IPv4 one is judged by calling the function again on its last four
 * bytes. An unknown family counts as internal, so a caller that refuses internal addresses refuses
 * it too.
 */
#include "base/http/internal_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace velmora::http {

bool IsInternalAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr);
    auto in = [&](uint32_t net, int bits) {
      return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
    };
    return in(0x00000000, 8) ||   // "this network", unspecified
           in(0x7F000000, 8) ||   // loopback
           in(0x0A000000, 8) ||   // private
           in(0xAC100000, 12) ||  // private
           in(0xC0A80000, 16) ||  // private
           in(0xA9FE0000, 16) ||  // link-local, cloud metadata
           in(0x64400000, 10) ||  // carrier-grade shared
           in(0xC0000000, 24) ||  // protocol assignments
           in(0xC6120000, 15) ||  // benchmarking
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4);     // reserved, broadcast
  }
  if (addr->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    const uint8_t* b = a6->s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6) || IN6_IS_ADDR_V4COMPAT(a6)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, b + 12, 4);
      if (IN6_IS_ADDR_V4MAPPED(a6) || (b[12] | b[13] | b[14] | b[15]) != 0) {
        // Goes one level deep at most, since v4 carries AF_INET.
        return IsInternalAddress(reinterpret_cast<const sockaddr*>(&v4));
      }
    }
    return IN6_IS_ADDR_UNSPECIFIED(a6) || IN6_IS_ADDR_LOOPBACK(a6) || IN6_IS_ADDR_LINKLOCAL(a6) ||
           IN6_IS_ADDR_SITELOCAL(a6) || IN6_IS_ADDR_MULTICAST(a6) ||
           (b[0] & 0xFE) == 0xFC ||                                           // unique local
           (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) ||  // NAT64
           (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8);    // documentation
  }
  return true;  // anything else is not a place a fetch goes
}

}  // namespace velmora::http
