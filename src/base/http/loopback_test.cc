/*
 * Runs one table of host strings through both loopback checks, so each spelling is pinned for the
 * IP rule and the name rule together.
 */
#include "base/http/loopback.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(LoopbackTest, Table) {
  // IsLoopbackHost accepts whatever IsLoopbackIP does, so a row with ip true needs named true as
  // well. The two differ only for the spellings of localhost.
  struct Case {
    const char* host;
    bool ip;     // IsLoopbackIP
    bool named;  // IsLoopbackHost
  };
  // Many false rows sit one step from a true one. "localhost.." loses a single dot and still does
  // not match, "127.0.0.1." loses its dot but is then compared with the name only, and brackets
  // are accepted around IPv6 literals alone.
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.1", true, true},  // the resolver's short form of 127.0.0.1
      {"127.255.255.254", true, true},
      {"0x7f.1", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"[::ffff:127.0.0.1]", true, true},
      {"localhost", false, true},
      {"LocalHost", false, true},
      {"localhost.", false, true},
      // Not loopback: names DNS resolves, every interface, other addresses.
      {"127.example.com", false, false},
      {"127.0.0.1.example.com", false, false},
      {"127.0.0.1 ", false, false},
      {"127.0.0.1.", false, false},
      {"127..1", false, false},
      {"a.localhost", false, false},
      {"localhost.example.com", false, false},
      {"localhost..", false, false},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"128.0.0.1", false, false},
      {"[127.0.0.1]", false, false},
      {"[::1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackIP(c.host), c.ip) << '"' << c.host << '"';
    EXPECT_EQ(IsLoopbackHost(c.host), c.named) << '"' << c.host << '"';
  }
}

}  // namespace
}  // namespace velmora::http
