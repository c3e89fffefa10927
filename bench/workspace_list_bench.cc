// The workspace listing with its project refresh, through one real
// velmora-runner child: GET "/api/workspaces" for 20 workspaces of 3 git
// projects each, where every project in the answer is refreshed by one
// "project/probe" on the runner, one after another. The reference is
// `git rev-parse --show-toplevel` in the same project folders, run as many
// times in the same run: the figure is milliseconds per project probe
// against milliseconds per git call (target at most 3.0), and the whole
// list time is printed too.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "api/serving/request_identity.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/workspaces/workspace_handler.h"
#include "base/context.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/log/log.h"
#include "base/subprocess.h"
#include "bench_report.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "storage/database_service.h"

namespace {

namespace ep = velmora::execprovider;
using velmora::base::Context;

constexpr int kWorkspaces = 20;
constexpr int kProjectsPerWorkspace = 3;
constexpr int kProjects = kWorkspaces * kProjectsPerWorkspace;
constexpr const char* kT = "2025-03-01T09:00:00Z";
const std::string kSecret = "bench-connect-secret-0123456789abcdef";

bool run(const std::vector<std::string>& argv) {
  auto r = velmora::base::RunCommand(Context::Background(), {.argv = argv});
  return r && r->status.Success();
}

// A store with 20 workspaces of one account, 3 git repositories each, and
// the local runner behind a supervised provider, built once for the run.
struct Stack {
  Stack() {
    char tmpl[] = "/tmp/velmora-wslist-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    auto s = velmora::api::NewSQLiteStore(dir + "/velmora.db");
    if (!s) return;
    store = std::shared_ptr<velmora::api::SQLiteStore>(std::move(*s));
    auto& db = store->Database().db();
    const Context bg = Context::Background();
    auto exec = [&](std::string_view sql, std::initializer_list<velmora::storage::Param> p) {
      return db->Exec(bg, sql, p).has_value();
    };
    bool ok = exec(
                  "INSERT INTO users (id, email, created_at, updated_at) VALUES "
                  "('user_a', 'a@example.test', ?1, ?1)",
                  {kT}) &&
              exec(
                  "INSERT INTO accounts (id, name, kind, created_at, updated_at) VALUES "
                  "('acct_a', 'a', 'personal', ?1, ?1)",
                  {kT}) &&
              exec(
                  "INSERT INTO account_memberships (account_id, user_id, role, created_at, "
                  "updated_at) VALUES ('acct_a', 'user_a', 'owner', ?1, ?1)",
                  {kT});
    for (int w = 0; ok && w < kWorkspaces; ++w) {
      const std::string ws = "ws_" + std::to_string(w);
      ok = exec(
               "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
               "VALUES (?1, ?1, ?2, ?2, 'acct_a')",
               {ws, kT}) &&
           exec(
               "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, "
               "created_at, updated_at) VALUES (?1, 'acct_a', 'user_a', 'owner', ?2, ?2)",
               {ws, kT});
      for (int p = 0; ok && p < kProjectsPerWorkspace; ++p) {
        const std::string path = dir + "/repos/" + ws + "-p" + std::to_string(p);
        std::filesystem::create_directories(path);
        // Projects as they are in use: a checkout with a commit on a branch.
        ok = run({"git", "init", "-q", "-b", "main", path}) &&
             run({"git", "-C", path, "-c", "user.name=b", "-c", "user.email=b@example.test",
                  "commit", "-q", "--allow-empty", "-m", "first"}) &&
             exec(
                 "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, "
                 "repo_root_path, source, created_at, updated_at) VALUES (?1, ?2, ?1, ?3, "
                 "'git_repo', ?3, 'opened_path', ?4, ?4)",
                 {ws + "-p" + std::to_string(p), ws, path, kT});
        paths.push_back(path);
      }
    }
    if (!ok) return;

    // The runner's own log lines would bury the report.
    velmora::api::RunnerRegistryOptions o;
    o.authenticator = velmora::api::NewLocalSharedSecretRunnerAuthenticator(kSecret);
    o.logger = velmora::log::Logger();
    registry = std::make_shared<velmora::api::RunnerRegistry>(std::move(o));
    auto srv = velmora::http::Server::Listen("127.0.0.1", 0, velmora::http::ServerOptions{});
    if (!srv) return;
    server = std::move(*srv);
    server->Serve(registry->ConnectHandler());
    // The build's runner unless the environment names another one.
    ::setenv("VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str(), 0);
    ep::ResolveFunc resolve = velmora::api::ResolveFuncFor(registry);
    supervisor = std::make_shared<ep::ChildSupervisor>(
        "ws://127.0.0.1:" + std::to_string(server->port()) + "/internal/runner/connect", resolve,
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = velmora::log::Logger()});
    if (!supervisor->Ensure(bg)) return;
    handler = velmora::api::NewWorkspaceHandler(
        {.store = store,
         .ports = velmora::api::WorkspaceStorePortsOf(velmora::api::SQLiteStorePorts(*store)),
         .environment_provider = std::make_shared<ep::Local>(resolve, supervisor),
         .logger = velmora::log::Logger()});
    routes = handler->Handlers();
    ready = true;
  }
  ~Stack() {
    if (supervisor) supervisor->Shutdown();
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    if (registry) registry->Close();
    if (store) (void)store->Close();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // One GET "/api/workspaces" as the account's user; the answer's status
  // and how many projects it refreshed from the runner.
  std::pair<int, int> list() {
    velmora::http::Request r;
    r.method = "GET";
    r.context = velmora::api::WithRequestIdentity(
        Context::Background(),
        std::make_shared<const velmora::api::RequestIdentity>(velmora::api::RequestIdentity{
            .account_id = "acct_a", .user_id = "user_a", .auth_mode = "server_session"}));
    velmora::http::RecordingResponseWriter w;
    routes.at("ListWorkspaces")(w, r);
    int probed = 0;
    if (w.status() == 200) {
      for (const auto& ws : nlohmann::json::parse(w.body())) {
        for (const auto& p : ws["workspace_projects"]) {
          if (p.value("path_exists", false) && p.value("kind", "") == "git_repo") ++probed;
        }
      }
    }
    return {w.status(), probed};
  }

  std::string dir;
  std::vector<std::string> paths;
  std::shared_ptr<velmora::api::SQLiteStore> store;
  std::shared_ptr<velmora::api::RunnerRegistry> registry;
  std::unique_ptr<velmora::http::Server> server;
  std::shared_ptr<ep::ChildSupervisor> supervisor;
  std::shared_ptr<velmora::api::WorkspaceHandler> handler;
  std::map<std::string, velmora::http::Handler> routes;
  bool ready = false;
};

Stack& stack() {
  static Stack s;
  return s;
}

// Items are project probes: 60 per listing.
void BM_ListWorkspacesWithProbes(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the store or the runner child did not come up");
    return;
  }
  for (auto _ : state) {
    auto [status, probed] = s.list();
    if (status != 200 || probed != kProjects) {
      state.SkipWithError("a listing failed or refreshed too few projects");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_ListWorkspacesWithProbes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Items are git calls, one per project folder in turn.
void BM_GitRevParseShowToplevel(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ready) {
    state.SkipWithError("the store or the runner child did not come up");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& path = s.paths[i++ % s.paths.size()];
    if (!run({"git", "-C", path, "rev-parse", "--show-toplevel"})) {
      state.SkipWithError("git rev-parse failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GitRevParseShowToplevel)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(argc, argv, {}, [](const velmora::bench::Reporter& r) {
    auto probes = r.Rate("BM_ListWorkspacesWithProbes");
    auto git = r.Rate("BM_GitRevParseShowToplevel");
    if (!probes || !git || *probes <= 0) {
      std::printf("ms per project probe / ms per git rev-parse: not measured\n");
      return;
    }
    std::printf("ms per project probe = %.3f, ms per git rev-parse --show-toplevel = %.3f\n",
                1000.0 / *probes, 1000.0 / *git);
    // Time per probe over time per git call is the git rate over the probe rate.
    velmora::bench::PrintAtMost("ms per project probe / ms per git rev-parse", *git / *probes, 3.0,
                                2);
    if (auto list = r.Value("BM_ListWorkspacesWithProbes", velmora::bench::Reporter::kSeconds)) {
      std::printf("whole list of %d workspaces with %d projects = %.1f ms\n", kWorkspaces,
                  kProjects, *list * 1000.0);
    }
  });
}
