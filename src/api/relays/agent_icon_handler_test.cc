// The agent icon handlers against a real loopback icon host: one fetch per
// icon, the public filter, the headers that keep an icon from acting as a
// page, and the refusals of what an icon URL must not reach or bring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>

#include "api/relays/agent_icons.h"
#include "api/relays/relays_testing.h"
#include "base/http/internal_address.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using testing::RelayRequest;
using testing::RelayUpstreams;

// Each test gets a fresh upstream and agent table. The handlers' lookup points back into the
// fixture, so no handler may outlive it.
class AgentIconHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = RelayUpstreams::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    const std::string icons = site_->base() + "/icons/";
    // The source decides the public filter: "mine" is custom and is dropped there, while "reg" and
    // "own" pass. "blank" holds two spaces, which trim to no URL at all.
    agents_ = {{"reg", {icons + "agent.svg", "registry"}},
               {"own", {icons + "agent.png", "velmora"}},
               {"mine", {icons + "agent.svg", "custom"}},
               {"blank", {"  ", "registry"}},
               {"page", {icons + "page.html", "registry"}},
               {"big", {icons + "big.svg", "registry"}},
               {"moved", {icons + "redirect.svg", "registry"}},
               {"gone", {icons + "missing.svg", "registry"}},
               {"ftp", {"ftp://127.0.0.1/x.svg", "registry"}}};
  }

  // A handler that may reach the loopback fake over plain http.
  http::Handler handler(bool public_only) {
    return NewAgentIconHandler({.lookup = lookup(),
                                .public_only = public_only,
                                .allow_address = [](const sockaddr*) { return true; },
                                .allow_http = true});
  }

  // Reads agents_ at each call through this, so a test can change a record after its handler was
  // built.
  std::function<std::optional<IconAgent>(std::string_view)> lookup() {
    return [this](std::string_view name) -> std::optional<IconAgent> {
      auto it = agents_.find(std::string(name));
      if (it == agents_.end()) return std::nullopt;
      return it->second;
    };
  }

  // Calls the handler directly, without a server; "id" is the path value from which it takes the
  // agent's name.
  static http::RecordingResponseWriter get(const http::Handler& h, const std::string& name) {
    http::Request r = RelayRequest("GET");
    r.SetPathValue("id", name);
    http::RecordingResponseWriter w;
    h(w, r);
    return w;
  }

  std::unique_ptr<RelayUpstreams> site_;
  std::map<std::string, IconAgent> agents_;
};

TEST_F(AgentIconHandlerTest, AnIconIsFetchedOnceAndServedUnderAPolicyThatRunsNothing) {
  auto full = handler(false);
  auto first = get(full, "mine");
  ASSERT_EQ(first.status(), 200) << first.body();
  auto second = get(full, "mine");
  // Two answers but one request: the second came from the handler's cache.
  EXPECT_EQ(site_->Requests().size(), 1u);
  for (const auto* w : {&first, &second}) {
    EXPECT_EQ(w->headers().Get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(w->headers().Get("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(w->headers().Get("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(w->headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(w->body().starts_with("<svg ")) << w->body();
  }
  EXPECT_EQ(second.body(), first.body());
  // A changed URL does not matter once the icon is held.
  agents_["mine"].icon_url = site_->base() + "/icons/page.html";
  // page.html is refused when it is fetched, so a 200 shows that the entry was found by the
  // agent's name and not by its URL.
  EXPECT_EQ(get(full, "mine").status(), 200);

  auto png = get(full, "own");
  ASSERT_EQ(png.status(), 200);
  EXPECT_EQ(png.headers().Get("Content-Type"), "image/png");
}

TEST_F(AgentIconHandlerTest, ThePublicRouteServesOnlyRegistryAndOwnAgents) {
  auto pub = handler(true);
  // A filtered agent, an unknown one and one without a URL get the same answer, so the public
  // route does not tell that a custom agent exists. None of them costs a request.
  for (const char* name : {"mine", "nobody", "blank"}) {
    auto w = get(pub, name);
    EXPECT_EQ(w.status(), 404) << name;
    EXPECT_EQ(w.body(), "404 page not found\n") << name;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(get(pub, "reg").status(), 200);
  EXPECT_EQ(get(pub, "own").status(), 200);
  // The caches are the handlers' own.
  EXPECT_EQ(get(handler(false), "reg").status(), 200);
  // Two fetches by the public handler, for "reg" and "own", and a third for "reg" by the new
  // handler, whose cache starts empty.
  EXPECT_EQ(site_->Requests().size(), 3u);
}

TEST_F(AgentIconHandlerTest, WhatIsNoIconOrComesFromWhereIconsMayNotIsRefused) {
  auto full = handler(false);
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // "page" fails the look at its bytes, "big" the size limit, "moved" and "gone" the demand for
  // status 200, and "ftp" the scheme check, which comes before any request.
  for (const Case& c : std::vector<Case>{{"page", 502, "icon not available\n"},
                                         {"big", 502, "failed to read icon\n"},
                                         {"moved", 502, "icon not available\n"},
                                         {"gone", 502, "icon not available\n"},
                                         {"ftp", 404, "{\"error\":\"icon URL not allowed\"}\n"}}) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // failures are not cached
      auto w = get(full, c.name);
      EXPECT_EQ(w.status(), c.status) << c.name;
      EXPECT_EQ(w.body(), c.body) << c.name;
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Four of the five names reach the site, twice each: 4 * 2 = 8. "ftp" adds nothing.
  EXPECT_EQ(site_->Requests().size(), 8u);  // the redirect was not followed

  // Without the test's policy: plain http is refused, and so is a loopback
  // peer, alike: the icon is not there.
  auto strict = NewAgentIconHandler({.lookup = lookup()});
  // Refused by the scheme check, as allow_http is off by default.
  EXPECT_EQ(get(strict, "reg").status(), 404);
  // allow_http lets the URL past the scheme check, so here the default address policy has to stop
  // the loopback peer.
  auto https_only_off = NewAgentIconHandler({.lookup = lookup(), .allow_http = true});
  auto w = get(https_only_off, "reg");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"icon URL not allowed\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(site_->Requests().size(), 8u);
}

TEST(AgentIconContentTypeTest, OnlySVGAndPNGBodiesAreIcons) {
  struct Case {
    std::string body, type;
  };
  // The second row puts a byte order mark, a declaration, a comment and a doctype before its <svg.
  // The unclosed comment has a '>' but no "-->", so the <svg inside it does not count.
  for (const Case& c :
       std::vector<Case>{{"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
                         {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE svg>\n<svg>",
                          "image/svg+xml"},
                         {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
                         {"<html><svg></svg></html>", ""},
                         {"<svgx>", ""},
                         {"<!-- never closed <svg>", ""},
                         {"GIF89a", ""},
                         {"", ""}}) {
    EXPECT_EQ(agentIconContentType(c.body), c.type) << c.body;
  }
}

TEST(AgentIconAddressTest, TheDefaultPolicyRefusesLocalPeers) {
  auto v4 = [](const char* ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    return http::IsInternalAddress(reinterpret_cast<const sockaddr*>(&a));
  };
  auto v6 = [](const char* ip) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return http::IsInternalAddress(reinterpret_cast<const sockaddr*>(&a));
  };
  for (const char* ip :
       {"127.0.0.1", "10.2.3.4", "172.16.0.1", "192.168.1.1", "169.254.169.254", "0.0.0.0"}) {
    EXPECT_TRUE(v4(ip)) << ip;
  }
  // fd00::1 and fc00::1 cover both halves of the unique local range. The IPv4-mapped form must be
  // seen through, or loopback could be reached as an IPv6 address.
  for (const char* ip : {"::1", "fe80::1", "fd00::1", "fc00::1", "::ffff:127.0.0.1", "::"}) {
    EXPECT_TRUE(v6(ip)) << ip;
  }
  // Public addresses must be let through, or a policy that refuses everything would pass this test
  // too.
  EXPECT_FALSE(v4("93.184.216.34"));
  EXPECT_FALSE(v6("2606:4700::1111"));
}

}  // namespace
}  // namespace velmora::api
