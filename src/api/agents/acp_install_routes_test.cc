#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_install_errors.h"
#include "api/agents/acp_routes_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "providers/acp/catalog/binary_installer.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;

TEST(ACPInstallRoutesTest, StatusAndSanitisingOfManagerFailures) {
  struct Case {
    const char* cause;
    int status;
    const char* shown;
  } cases[] = {
      {"unknown provider: none", 404, "unknown provider: none"},
      {"no update available for a (installed: 2.0, latest: 2.0)", 409,
       "no update available for a (installed: 2.0, latest: 2.0)"},
      {"no binary distribution for linux-x86_64", 409, "no binary distribution for linux-x86_64"},
      {"install a: no binary distribution for linux-x86_64", 409,
       "install a: no binary distribution for linux-x86_64"},
      {"provider mine has no version in registry", 409, "provider mine has no version in registry"},
      {"download https://host.internal/a.tgz: connection refused", 500, "internal error"},
      {"extract archive: unsafe tar entry path: ../f", 500, "internal error"},
      {"rename /home/u/.cache/velmora/acp/x: permission denied", 500, "internal error"},
      // No download address: still a failure of the server's catalog, but
      // the client learns why and what to do.
      {"empty artifact URL for provider opencode on platform linux-x86_64", 500,
       "empty artifact URL for provider opencode on platform linux-x86_64: the catalog has no "
       "download address for this agent; install its program yourself and put it on PATH"},
      {"wrapped: unknown provider: x", 500, "internal error"},  // only a leading text counts
      {"", 500, "internal error"},
  };
  for (const auto& c : cases) {
    const base::Error err = base::Error::New(c.cause);
    EXPECT_EQ(acpErrorStatus(err), c.status) << c.cause;
    EXPECT_EQ(sanitizeACPError(err), c.shown) << c.cause;
  }
}

// A static file server on loopback (a real child) serving `root`.
class FileHost {
 public:
  explicit FileHost(const std::string& root) {
    auto proc = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/static_files.py", root},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!proc) return;
    proc_ = std::move(*proc);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{.fd = proc_->stdout_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      char buf[128];
      ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.starts_with("PORT "))
      base_ = "http://127.0.0.1:" + line.substr(5, line.find('\n') - 5);
  }
  ~FileHost() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }
  bool ok() const { return !base_.empty(); }
  std::string URL(const std::string& name) const { return base_ + "/" + name; }

 private:
  std::unique_ptr<base::Subprocess> proc_;
  std::string base_;
};

class ACPInstallRoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.ok()) << "file host did not start";
    const std::string payload = work.File("payload");
    fs::create_directories(payload + "/bin");
    work.Write("payload/bin/agent", "#!/bin/sh\necho agent\n");
    fs::permissions(payload + "/bin/agent", fs::perms::owner_all);
    const std::string cmd =
        "tar czf '" + served.File("agent.tar.gz") + "' -C '" + payload + "' . >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    agent_catalog = std::make_shared<acp::Catalog>(
        acp::CatalogOptions{.logger = log::Default(), .cache_dir = ""});
    (void)agent_catalog->SetCustomProviders(
        {Binary("good", "agent.tar.gz", "1.0"), Binary("gone", "missing.tar.gz", "1.0"),
         Binary("elsewhere", "agent.tar.gz", "1.0", "plan9-mips")});
    Route(std::make_shared<ACPHandler>(
        ACPHandlerDeps{.agent_catalog = agent_catalog, .store = store}));
  }

  // The handler's routes on a fresh router, as the server registers them.
  void Route(std::shared_ptr<ACPHandler> h) {
    handler = std::move(h);
    router = std::make_unique<http::Router>();
    ASSERT_TRUE(testing::RouteACPHandler(*router, handler, store));
  }

  acp::Provider Binary(const std::string& name, const std::string& file, const std::string& version,
                       std::string platform = std::string(acp::RunningPlatformKey())) {
    return acp::Provider{
        .name = name,
        .display_name = name,
        .command = "velmora-absent-agent-program",
        .channel = "binary",
        .version = version,
        .distribution = {{platform, {.url = host.URL(file), .executable = "bin/agent"}}},
        .source = "custom",
        .is_custom = true,
        .install_managed = true};
  }

  struct Answer {
    int status;
    std::string body;
  };
  // A request through the route table, signed in unless `as` is empty.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& as = "a") {
    auto w = testing::ServeRoute(*router, method, path, body, as);
    return {w.status(), w.body()};
  }
  static std::string Provider(const std::string& id, const std::string& op) {
    return "/api/acp/providers/" + id + "/" + op;
  }
  // A handler called directly: ids the router would never hand over.
  template <typename Method>
  Answer Direct(Method route, const std::string& id) {
    http::RecordingResponseWriter w;
    http::Request r;
    r.SetPathValue("id", id);
    ((*handler).*route)(w, r);
    return {w.status(), w.body()};
  }
  static std::string errorText(const Answer& a) {
    auto j = base::ParseJSON(a.body);
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : a.body;
  }

  base::testing::TempDir served, work, cache;
  base::testing::ScopedEnv xdg{"XDG_CACHE_HOME", cache.path().c_str()};
  FileHost host{served.path()};
  testing::StoreFixture f;
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<acp::Catalog> agent_catalog;
  std::shared_ptr<ACPHandler> handler;
  std::unique_ptr<http::Router> router;
};

TEST_F(ACPInstallRoutesFixture, InstallUpdateAndCheckOverARealArchive) {
  auto installed = Call("POST", Provider("good", "install"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  auto j = base::ParseJSON(installed.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["provider"], "good");
  EXPECT_EQ((*j)["version"], "1.0");
  const std::string exe = (*j)["executable_path"].get<std::string>();
  EXPECT_TRUE(exe.starts_with(cache.path())) << exe;
  EXPECT_TRUE(fs::is_regular_file(exe)) << exe;

  auto check = Call("GET", Provider("good", "update-check"));
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ((*base::ParseJSON(check.body))["update_available"], false);

  auto same = Call("POST", Provider("good", "update"));
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(errorText(same),
            "update failed: no update available for good (installed: 1.0, latest: 1.0)");
}

TEST_F(ACPInstallRoutesFixture, FailuresAsTheClientSeesThem) {
  struct Case {
    const char* method;
    std::string path;
    const char* as;
    int status;
    std::string error;
  } cases[] = {
      {"POST", Provider("none", "install"), "a", 404, "install failed: unknown provider: none"},
      {"POST", Provider("none", "update"), "a", 404, "update failed: unknown provider: none"},
      {"GET", Provider("none", "update-check"), "a", 404,
       "update check failed: unknown provider: none"},
      // A download that fails tells the client nothing of the host or path.
      {"POST", Provider("gone", "install"), "a", 500, "install failed: internal error"},
      // The built-in catalog's entry has no download address.
      {"POST", Provider("opencode", "install"), "a", 500,
       "install failed: empty artifact URL for provider opencode on platform " +
           std::string(acp::RunningPlatformKey()) +
           ": the catalog has no download address for this agent; install its program yourself "
           "and put it on PATH"},
      {"GET", Provider("good", "auth-methods"), "a", 503,
       "execution runner unavailable: ACP auth method discovery must run on the execution runner"},
      // Nobody signed in: refused before the catalog is asked.
      {"POST", Provider("good", "install"), "", 401, "authentication required"},
      {"POST", Provider("good", "update"), "", 401, "authentication required"},
      {"GET", Provider("good", "update-check"), "", 401, "authentication required"},
      {"GET", Provider("good", "auth-methods"), "", 401, "authentication required"},
      {"POST", "/api/acp/registry/check-updates", "", 401, "authentication required"},
      // An id that looks like an option or a path is only a name nobody knows.
      {"POST", Provider("--force", "install"), "a", 404,
       "install failed: unknown provider: --force"},
      // The wrong method is the router's answer, not the handler's.
      {"GET", Provider("good", "install"), "a", 405, ""},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method, c.path, "", c.as);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << got.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(got), c.error) << c.path;
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
    EXPECT_FALSE(e.is_regular_file()) << "a refused request installed " << e.path();
  }
  for (auto route : {&ACPHandler::InstallBinary, &ACPHandler::UpdateBinary,
                     &ACPHandler::CheckForUpdate, &ACPHandler::GetAuthMethods}) {
    auto got = Direct(route, "");
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(errorText(got), "missing provider id");
  }
  // No binary for this platform: the caller's mistake, and the text says why.
  auto other = Call("POST", Provider("elsewhere", "install"));
  EXPECT_EQ(other.status, 409);
  EXPECT_NE(errorText(other).find("no binary distribution"), std::string::npos) << other.body;
  // Update check of an agent not installed yet.
  auto fresh = Call("GET", Provider("gone", "update-check"));
  EXPECT_EQ(fresh.status, 200) << fresh.body;

  // Without a cache directory the registry cannot be refreshed, whatever the body.
  for (const char* body : {"", "{\"force\": true}", "not json", "[1]"}) {
    auto reg = Call("POST", "/api/acp/registry/check-updates", body);
    EXPECT_EQ(reg.status, 503) << body;
    EXPECT_EQ(reg.body, "registry refresh not available (no cache directory)\n");
  }
}

TEST_F(ACPInstallRoutesFixture, RegistryCheckBodies) {
  // The registry address answers 404: a failed check is still a 200 answer.
  base::testing::ScopedEnv url("VELMORA_ACP_REGISTRY_URL", host.URL("registry.json").c_str());
  std::shared_ptr<acp::Catalog> cached = std::make_shared<acp::Catalog>(
      acp::CatalogOptions{.logger = log::Default(), .cache_dir = cache.File("registry")});
  ASSERT_NE(cached->Refresh(), nullptr);
  Route(std::make_shared<ACPHandler>(ACPHandlerDeps{.agent_catalog = cached, .store = store}));
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"", 200},
      {"  \n", 200},
      {"{}", 200},
      {"null", 200},
      {"{\"force\": false}", 200},
      {"{\"force\": true}", 200},
      {"not json", 400},
      {"[1]", 400},
      {"{\"force\": \"yes\"}", 400},
      {"{\"force\": 1}", 400},
      {"{\"force\": true", 400},
  };
  for (const auto& c : cases) {
    auto got = Call("POST", "/api/acp/registry/check-updates", c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " " << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.body, "invalid request body\n");
      continue;
    }
    auto j = base::ParseJSON(got.body);
    ASSERT_TRUE(j && j->is_object()) << got.body;
    EXPECT_TRUE(j->contains("checked_at"));
    EXPECT_TRUE(j->contains("skipped"));
  }
  // A forced check runs now, never skipped for staleness.
  auto forced =
      base::ParseJSON(Call("POST", "/api/acp/registry/check-updates", "{\"force\": true}").body);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ((*forced)["skipped"], false);
  EXPECT_EQ((*forced)["source"], "error");
}

TEST(ACPAuthMethodsRouteTest, AskedOfTheLocalRunner) {
  auto conn = std::make_shared<execprovider::testing::ScriptedConn>();
  conn->replies["session/auth/discover"] = execprovider::Json{
      {"provider", ""}, {"auth_methods", {{{"type", "agent"}, {"name", "Sign in"}}}}};
  auto local =
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn}}));
  testing::StoreFixture f;
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  auto handler = std::make_shared<ACPHandler>(ACPHandlerDeps{
      .store = store,
      .provider_specs = [](const std::string& name) -> std::optional<runnerproto::ACPProviderSpec> {
        if (name != "known") return std::nullopt;
        return runnerproto::ACPProviderSpec{.name = "known", .command = "known-agent"};
      },
      .exec_provider = local});
  http::Router router;
  ASSERT_TRUE(testing::RouteACPHandler(router, handler, store));
  auto call = [&](const std::string& id) {
    auto w = testing::ServeRoute(router, "GET", "/api/acp/providers/" + id + "/auth-methods");
    return std::pair{w.status(), w.body()};
  };

  auto [status, body] = call("known");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body.substr(0, body.find_last_not_of('\n') + 1),
            R"({"provider":"known","auth_methods":[{"type":"agent","name":"Sign in"}]})");
  ASSERT_EQ(conn->calls.size(), 1u);
  EXPECT_EQ(conn->calls[0].method, "session/auth/discover");
  EXPECT_EQ(conn->calls[0].params["provider"], "known");
  EXPECT_EQ(conn->calls[0].params["acp_provider"]["command"], "known-agent");

  // A provider the catalog does not know is still asked, without a launch spec.
  auto [unknown_status, unknown_body] = call("--help");
  EXPECT_EQ(unknown_status, 200) << unknown_body;
  ASSERT_EQ(conn->calls.size(), 2u);
  EXPECT_EQ(conn->calls[1].params["provider"], "--help");
  EXPECT_FALSE(conn->calls[1].params.contains("acp_provider"));

  // The runner failing is the runner being unavailable.
  conn->failures["session/auth/discover"] = "boom";
  auto [failed_status, failed_body] = call("known");
  EXPECT_EQ(failed_status, 503);
  auto j = base::ParseJSON(failed_body);
  ASSERT_TRUE(j.has_value()) << failed_body;
  const std::string text = (*j)["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("execution runner unavailable: ")) << text;
  EXPECT_NE(text.find("boom"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora::api
