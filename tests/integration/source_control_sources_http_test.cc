// Runner bridges and project sources through the real `velmora api`, with a
// GitHub stand-in as the configured GitHub API.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/hash.h"
#include "sourcecontrol/github/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

// Runs the bridge and project source routes over HTTP against a started server whose GitHub base
// URL points at a fake. Start has to run first: it sets up the fake, the sign-in and the ids that
// the later calls build their paths from. Requests then go out in two roles, the signed-in user
// through server.Call and a runner bridge through AsBridge with the token that Bridge returned.
// The tests check each answer's status and code, then read the state back through a listing or a
// GET.
struct SourcesServer {
  // Declared before server so that it is destroyed after it; members go in reverse order.
  std::unique_ptr<github::FakeGitHub> gh;
  ApiServer server;
  ChatIDs ids;

  // The ASSERT macros return from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Start(const std::string& name) {
    auto fake =
        github::FakeGitHub::Start({"--user", "ghp_sources=octo:7:repo", "--repo", "Octo/hello"});
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    gh = std::move(*fake);
    // gh must be set by now, since its URL goes into the environment. The key is 32 bytes, written
    // as 64 hex characters.
    ASSERT_TRUE(server.Start(
        name, {.env = {"VELMORA_GITHUB_API_BASE_URL=" + gh->URL(),
                       "VELMORA_SOURCE_CREDENTIAL_KEY=" + base::HexEncode(std::string(32, '\x21')),
                       "GIT_CONFIG_NOSYSTEM=1"}}));
    ASSERT_TRUE(server.SignIn());
    ids = server.MakeChat();
    ASSERT_FALSE(ids.workspace_id.empty());
  }
  // A bridge route call carrying `token` as its bearer token.
  ApiServer::Answer AsBridge(const std::string& path, const std::string& token,
                             const std::string& body = "") const {
    // host() goes in as a whole header line with its own line end, because Authorization follows
    // it directly. Content-Length is taken from the body, so the default empty body sends 0.
    std::string req =
        "POST " + path + " HTTP/1.1\r\n" + server.host() + "Authorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    return server.Send(req);
  }
  // A claimed bridge: {id, bridge token}.
  std::pair<std::string, std::string> Bridge(const std::string& name) {
    // The checks here are EXPECT because ASSERT needs a void function. After a failure the fields
    // fall back to "", which the caller has to test for.
    auto e = server.Call(
        "POST", "/api/runner-bridges/enrollments",
        Json{{"display_name", name}, {"device_name", name}, {"device_kind", "mac"}}.dump());
    EXPECT_EQ(e.status, 201) << e.raw;
    const std::string claim =
        Json{{"enrollment_token", e.body.value("enrollment_token", "")}}.dump();
    // The last argument leaves the user's sign-in out: the enrollment token in the body is what
    // identifies the claim.
    auto c = server.Call("POST", "/api/runner-bridges/enrollments/claim", claim, false);
    EXPECT_EQ(c.status, 200) << c.raw;
    // The same claim sent twice must give 409, so an enrollment token yields one bridge.
    auto again = server.Call("POST", "/api/runner-bridges/enrollments/claim", claim, false);
    EXPECT_EQ(again.status, 409) << again.raw;
    EXPECT_EQ(again.body.value("code", ""), "bridge_already_registered");
    return {c.body.value("bridge_id", ""), c.body.value("bridge_token", "")};
  }
  Json Listed(const std::string& id) const {
    auto page = server.Call("GET", "/api/runner-bridges");
    EXPECT_EQ(page.status, 200) << page.raw;
    // A missing "bridges" key becomes null here and loops zero times, ending in the failure below.
    for (const Json& b : page.body["bridges"]) {
      if (b.value("bridge_id", "") == id) return b;
    }
    ADD_FAILURE() << "not listed: " << id << " in " << page.raw;
    // Callers use value() on the result, which throws on null, so an id that isn't listed also
    // ends the check that asked for it.
    return Json();
  }
};

TEST(SourceControlHTTPTest, BridgeProvesALocalSourceEndToEnd) {
  SourcesServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("velmora-bridges-http"));
  auto [id, token] = s.Bridge("Laptop");
  // The second bridge never sends a heartbeat of its own, so any sign of life on it would come
  // from the crossed call below.
  auto [other_id, other_token] = s.Bridge("Desktop");
  ASSERT_FALSE(token.empty());

  auto beat = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", token);
  ASSERT_EQ(beat.status, 200) << beat.raw;
  EXPECT_EQ(beat.body.value("status", ""), "connected");

  // Another bridge's token on this bridge's path is refused and stamps nothing.
  auto crossed = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", other_token);
  // 404 and not 401: the token is valid, but for another bridge. The revoked token further down
  // gets 401.
  EXPECT_EQ(crossed.status, 404) << crossed.raw;
  EXPECT_EQ(crossed.body.value("code", ""), "bridge_unavailable");
  Json other = s.Listed(other_id);
  EXPECT_EQ(other.value("status", ""), "disconnected");
  EXPECT_FALSE(other.contains("last_seen_at"));

  auto root =
      s.AsBridge("/api/runner-bridges/" + id + "/approved-roots", token,
                 R"({"display_name":"app","display_path":"/home/u/app","git_is_repo":true})");
  ASSERT_EQ(root.status, 201) << root.raw;
  const std::string root_id = root.body.value("approved_root_id", "");

  // The source names the path, the bridge and the root approved on that bridge, so the root must
  // exist first.
  auto source = s.server.Call("POST", "/api/workspaces/" + s.ids.workspace_id + "/project-sources",
                              Json{{"kind", "local_git"},
                                   {"local_path", "/home/u/app"},
                                   {"bridge_id", id},
                                   {"approved_root_id", root_id}}
                                  .dump());
  ASSERT_EQ(source.status, 201) << source.raw;
  // Still pending at this point, yet the binding below is accepted.
  EXPECT_EQ(source.body.value("access_status", ""), "pending");
  auto bound = s.server.Call(
      "PUT",
      "/api/workspaces/" + s.ids.workspace_id + "/projects/" + s.ids.project_id + "/source-binding",
      Json{{"project_source_id", source.body.value("id", "")}}.dump());
  EXPECT_EQ(bound.status, 200) << bound.raw;
  // The fake has logged nothing since Start, so the local flow made no GitHub call.
  EXPECT_TRUE(s.gh->Requests().empty()) << s.gh->Requests().dump();

  // Read before the delete, so that "revoked" below is a change of state.
  EXPECT_EQ(s.Listed(id).value("status", ""), "connected");
  auto revoked = s.server.Call("DELETE", "/api/runner-bridges/" + id);
  EXPECT_EQ(revoked.status, 204) << revoked.raw;
  auto refused = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", token);
  EXPECT_EQ(refused.status, 401) << refused.raw;
  EXPECT_EQ(refused.error(), "runner bridge token is invalid");
  // Revoking keeps the row in the listing with a new status.
  EXPECT_EQ(s.Listed(id).value("status", ""), "revoked");
}

TEST(SourceControlHTTPTest, GitHubSourceBindsAndUnbinds) {
  SourcesServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("velmora-sources-http"));
  auto conn =
      s.server.Call("POST", "/api/source-connections/github/pat", R"({"token":"ghp_sources"})");
  ASSERT_EQ(conn.status, 201) << conn.raw;
  const std::string sources = "/api/workspaces/" + s.ids.workspace_id + "/project-sources";
  Json body{{"kind", "github_repo"},
            {"source_connection_id", conn.body.value("id", "")},
            {"owner", "octo"},
            {"repo", "hello"}};
  // Changed on a copy, so body can be posted unchanged afterwards and clone_url is the one
  // difference between the 400 and the 201.
  Json with_clone = body;
  with_clone["clone_url"] = "https://evil.example/x.git";
  auto refused = s.server.Call("POST", sources, with_clone.dump());
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.body.value("code", ""), "source_kind_invalid");

  auto made = s.server.Call("POST", sources, body.dump());
  ASSERT_EQ(made.status, 201) << made.raw;
  // The request said "octo" and the fake holds "Octo/hello", so the answer carries GitHub's
  // spelling, not the caller's.
  EXPECT_EQ(made.body.value("owner", ""), "Octo");
  EXPECT_EQ(made.body.value("access_status", ""), "ready");
  const std::string binding =
      "/api/workspaces/" + s.ids.workspace_id + "/projects/" + s.ids.project_id + "/source-binding";
  auto bound =
      s.server.Call("PUT", binding, Json{{"project_source_id", made.body.value("id", "")}}.dump());
  ASSERT_EQ(bound.status, 200) << bound.raw;
  EXPECT_EQ(s.server.Call("GET", binding).status, 200);
  EXPECT_EQ(s.server.Call("DELETE", binding).status, 204);
  // The 204 alone doesn't show the binding is gone; this read does.
  auto gone = s.server.Call("GET", binding);
  EXPECT_EQ(gone.status, 404) << gone.raw;
  EXPECT_EQ(gone.body.value("code", ""), "source_binding_missing");
  auto listed = s.server.Call("GET", sources + "?limit=10");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // One source shows two things: unbinding left the source in place, and the refused request
  // stored none.
  EXPECT_EQ(listed.body["project_sources"].size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
