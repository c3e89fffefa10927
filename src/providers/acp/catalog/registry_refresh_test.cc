// The agent registry's refresh against the loopback catalog fake, with the
// cache in a temporary directory and the catalog taking what it delivers.
#include "providers/acp/catalog/registry_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "base/time_text.h"
#include "providers/catalogrefresh/testing.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kPath = "/registry/v1/latest/registry.json";
// Its one agent is absent from the built-in snapshot, so finding it shows that this body reached
// the catalog.
constexpr const char* kRegistry = R"({"version": "1.0.0", "agents": [
  {"id": "fresh-agent", "name": "Fresh", "version": "1.0.0",
   "distribution": {"npx": {"package": "fresh-agent@1.0.0", "args": ["--acp"]}}}]})";

// Binary mode keeps the bytes as written for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string registryRefreshReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory, fake and catalog. Coordinators hold a reference to the
// catalog, so they live as locals in the test bodies and are gone before the fixture's members.
class ACPRegistryFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = catalogrefresh::testing::ServiceFake::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // The directory is still empty here, so the catalog begins on the snapshot.
    catalog_ = std::make_unique<Catalog>(CatalogOptions{.cache_dir = dir_.path()});
  }

  // Passes the address explicitly, which keeps the environment variable out of these tests.
  std::shared_ptr<RegistryRefreshCoordinator> refresh(
      std::chrono::milliseconds timeout = kRegistryFetchTimeout) {
    return NewRegistryRefresh(*catalog_, {.url = fake_->URL(kPath), .fetch_timeout = timeout});
  }
  fs::path file(const char* name) const { return fs::path(dir_.path()) / name; }
  nlohmann::json meta() const {
    return base::ParseJSON(registryRefreshReadFile(file("registry.meta.json"))).value();
  }
  // Gives a null value when nothing was requested. contains() is false on null, so a test for a
  // missing header proves something only once a request is known to have been made.
  nlohmann::json lastHeaders() {
    nlohmann::json reqs = fake_->Requests();
    return reqs.empty() ? nlohmann::json() : reqs.back()["headers"];
  }
  bool hasAgent(const char* name) const { return catalog_->Registry()->Find(name) != nullptr; }

  base::testing::TempDir dir_;
  std::unique_ptr<catalogrefresh::testing::ServiceFake> fake_;
  std::unique_ptr<Catalog> catalog_;
};

// Three checks on one coordinator, each building on the files the one before left: a full reply,
// an unchanged one, then a skip.
TEST_F(ACPRegistryFetchTest, A200IsCachedOwnerOnlyAndAnETagBringsA304) {
  ASSERT_TRUE(fake_->Set({{"body", kRegistry},
                          {"etag", "\"v1\""},
                          {"last_modified", "Wed, 01 Jan 2025 00:00:00 GMT"}}));
  auto r = refresh();
  EXPECT_FALSE(hasAgent("fresh-agent"));  // the snapshot until a check delivers
  RegistryCheckResult first = r->CheckNow(base::Context::Background());
  EXPECT_EQ(first.source, "network");
  EXPECT_TRUE(first.registry_changed);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(fake_->Requests().back()["path"], kPath);
  // No meta is stored yet, so the first request has no validators to send.
  EXPECT_FALSE(lastHeaders().contains("if-none-match"));
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));
  EXPECT_TRUE(hasAgent("fresh-agent"));
  EXPECT_TRUE(hasAgent("kiro-cli"));  // the overlay stays
  // This agent is in the snapshot but not in the fetched body: new data replaces the snapshot
  // instead of being merged into it.
  EXPECT_FALSE(hasAgent("claude-acp"));

  EXPECT_EQ(registryRefreshReadFile(file("registry.json")), kRegistry);
  for (const char* name : {"registry.json", "registry.meta.json"}) {
    struct stat st;
    ASSERT_EQ(::stat(file(name).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::string meta_text = registryRefreshReadFile(file("registry.meta.json"));
  // Pins the file's layout: two-space indent, etag before last_modified, and no newline at the
  // end.
  EXPECT_THAT(meta_text, StartsWith("{\n  \"etag\": \"\\\"v1\\\"\",\n  \"last_modified\": "));
  EXPECT_NE(meta_text.back(), '\n');
  nlohmann::json m = meta();
  EXPECT_EQ(m["fetched_at"], m["last_checked_at"]);

  RegistryCheckResult second = r->CheckNow(base::Context::Background());
  EXPECT_EQ(second.source, "network");
  EXPECT_FALSE(second.registry_changed);
  // Both validators are stored by now, but only the ETag is sent; the date is used when there is
  // no ETag, as the next test shows.
  EXPECT_EQ(lastHeaders().value("if-none-match", ""), "\"v1\"");
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));
  nlohmann::json after = meta();
  EXPECT_EQ(after["etag"], m["etag"]);
  EXPECT_EQ(after["last_modified"], m["last_modified"]);
  // An unchanged reply moves last_checked_at alone; fetched_at still tells when the body was
  // received.
  EXPECT_EQ(after["fetched_at"], m["fetched_at"]);
  EXPECT_EQ(after["last_checked_at"], base::FormatTimeTextNano(second.checked_at));

  // Fresh: the staleness check asks nothing.
  const size_t requests = fake_->Requests().size();
  RegistryCheckResult stale = r->CheckIfStale(base::Context::Background());
  EXPECT_TRUE(stale.skipped);
  EXPECT_EQ(stale.source, "cache");
  EXPECT_EQ(stale.skip_reason, "last check within threshold");
  EXPECT_EQ(fake_->Requests().size(), requests);

  // The next start reads the cache before any check.
  Catalog next({.cache_dir = dir_.path()});
  // This catalog has no coordinator, so the agent can only have come from the cached file.
  EXPECT_TRUE(next.Registry()->Find("fresh-agent"));
}

TEST_F(ACPRegistryFetchTest, LastModifiedAloneAndTheStalenessWindow) {
  // Writes the meta directly, which lets the test place the last check at a chosen age without
  // waiting.
  auto cache = NewRegistryCache(dir_.path());
  ASSERT_TRUE(fake_->Set({{"body", kRegistry}}));
  auto r = refresh();
  struct Case {
    std::chrono::hours age;
    bool asks;
  };
  // Either side of the 24-hour threshold: at 23 hours the check is skipped with no request, at 25
  // hours it makes one.
  for (Case c : {Case{std::chrono::hours(23), false}, Case{std::chrono::hours(25), true}}) {
    SCOPED_TRACE(c.age.count());
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(cache->SaveMeta({.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT",
                                 .last_checked_at = std::chrono::system_clock::now() - c.age}));
    // No registry.json has been written in the 23-hour case, so the skip there is decided by the
    // meta alone.
    RegistryCheckResult got = r->CheckIfStale(base::Context::Background());
    EXPECT_EQ(got.skipped, !c.asks);
    EXPECT_EQ(got.source, c.asks ? "network" : "cache");
    ASSERT_EQ(fake_->Requests().size(), c.asks ? 1u : 0u);
    if (c.asks) {
      EXPECT_EQ(lastHeaders().value("if-modified-since", ""), "Tue, 02 Jan 2024 00:00:00 GMT");
      EXPECT_FALSE(lastHeaders().contains("if-none-match"));
    }
  }
  // A time in the future counts as fresh; a damaged meta means a check
  // without validators.
  ASSERT_TRUE(cache->SaveMeta(
      {.last_checked_at = std::chrono::system_clock::now() + std::chrono::hours(1)}));
  // With the last check an hour ahead the age is negative, which is below the threshold.
  EXPECT_TRUE(r->CheckIfStale(base::Context::Background()).skipped);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // check reads it.
  std::ofstream(file("registry.meta.json")) << "{broken";
  // Clears the recorded requests, so the count of one below belongs to this check.
  ASSERT_TRUE(fake_->Reset());
  EXPECT_EQ(r->CheckIfStale(base::Context::Background()).source, "network");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));
}

TEST_F(ACPRegistryFetchTest, FailedChecksWriteNothingAndKeepTheCatalog) {
  ASSERT_TRUE(fake_->Set({{"body", kRegistry}, {"etag", "\"v1\""}}));
  // The held reply has to run into the time-out; 1.5 seconds keeps that case short compared with
  // the default of 10.
  auto r = refresh(std::chrono::milliseconds(1500));
  // One good check first, so that there is a cache, a meta and a catalog for the failures to leave
  // alone.
  ASSERT_TRUE(r->CheckNow(base::Context::Background()).registry_changed);
  const std::string cached = registryRefreshReadFile(file("registry.json"));
  const std::string cached_meta = registryRefreshReadFile(file("registry.meta.json"));
  const ProviderRegistryPtr before = catalog_->Registry();

  struct Case {
    const char* name;
    nlohmann::json setting;
    std::string error_prefix;
  };
  // The prefix tells the stage that failed. A held reply fails in the fetch itself, a connection
  // cut after the reply has begun fails while the body is read, and a complete but unusable body
  // fails in the parser. The oversized body is 5,242,881 bytes, one past the cap.
  const std::vector<Case> cases = {
      {"status 500", {{"status", 500}, {"body", "oops"}}, "registry fetch: unexpected status 500"},
      {"one byte over 5 MiB",
       {{"size", kRegistryMaxBodyBytes + 1}},
       "registry fetch: response exceeds 5242880 bytes"},
      {"not JSON", {{"body", "<html>"}}, "parse registry: "},
      {"agents not a list", {{"body", R"({"agents": {"id": "x"}})"}}, "parse registry: "},
      {"injected time-out", {{"hold", true}, {"body", kRegistry}}, "registry fetch: "},
      {"peer gone mid-body", {{"cut", true}, {"body", kRegistry}}, "registry fetch read body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->Set(c.setting));
    RegistryCheckResult got = r->CheckNow(base::Context::Background());
    EXPECT_EQ(got.source, "error");
    EXPECT_THAT(got.error, StartsWith(c.error_prefix));
    EXPECT_FALSE(got.registry_changed);
    EXPECT_EQ(registryRefreshReadFile(file("registry.json")), cached);
    // An unchanged meta also means last_checked_at did not move, so a failed check does not begin
    // a new 24-hour wait.
    EXPECT_EQ(registryRefreshReadFile(file("registry.meta.json")), cached_meta);
    // Compares the registry pointers, so even a rebuild with equal contents would fail here.
    EXPECT_EQ(catalog_->Registry(), before);
    // Lets go of a reply still held by the time-out case before the next setting is made.
    ASSERT_TRUE(fake_->Release());
  }
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp.")));
  }

  // Exactly the cap is accepted (an object without agents: the catalog then
  // holds the overlay alone).
  ASSERT_TRUE(fake_->Set({{"size", kRegistryMaxBodyBytes}}));
  RegistryCheckResult at_cap = r->CheckNow(base::Context::Background());
  EXPECT_EQ(at_cap.source, "network") << at_cap.error;
  EXPECT_EQ(fs::file_size(file("registry.json")), kRegistryMaxBodyBytes);
  // The agent from the earlier body is gone, which shows that the accepted body was delivered and
  // not merely cached.
  EXPECT_FALSE(hasAgent("fresh-agent"));
  EXPECT_TRUE(hasAgent("kiro-cli"));
}

TEST_F(ACPRegistryFetchTest, TwoChecksAtOnceMakeOneRequest) {
  ASSERT_TRUE(fake_->Set({{"hold", true}, {"body", kRegistry}}));
  auto r = refresh();
  RegistryCheckResult first;
  // The check blocks until its reply comes, so it needs a thread of its own while the test makes
  // the second one.
  std::thread running([&] { first = r->CheckIfStale(base::Context::Background()); });
  while (fake_->Requests().empty()) std::this_thread::yield();
  // The fake has seen the first request by now and is holding its reply, so the first check is
  // certainly still running.
  RegistryCheckResult second = r->CheckIfStale(base::Context::Background());
  EXPECT_TRUE(second.skipped);
  // Differs from the "cache" of a staleness skip: here the meta did not decide the outcome.
  EXPECT_EQ(second.source, "none");
  EXPECT_EQ(second.skip_reason, "check already in progress");
  // Has to come before the join, which would otherwise wait until the first check timed out.
  ASSERT_TRUE(fake_->Release());
  running.join();
  EXPECT_EQ(first.source, "network");
  EXPECT_TRUE(first.registry_changed);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_TRUE(hasAgent("fresh-agent"));
}

TEST_F(ACPRegistryFetchTest, ACheckCancelledInFlightWritesNothing) {
  ASSERT_TRUE(fake_->Set({{"hold", true}, {"body", kRegistry}}));
  auto r = refresh();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  RegistryCheckResult got;
  // The thread takes its own copy of the context; got is read only after the join.
  std::thread running([&, ctx = ctx] { got = r->CheckIfStale(ctx); });
  while (fake_->Requests().empty()) std::this_thread::yield();
  // The reply is still held, so only the cancellation can end the check.
  cancel();
  running.join();
  EXPECT_EQ(got.source, "error");
  EXPECT_THAT(got.error, StartsWith("registry fetch: "));
  // Not even a meta is written, which is why the staleness check at the end of this test asks
  // again at once.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(hasAgent("fresh-agent"));
  ASSERT_TRUE(fake_->Release());
  // The next check is not held off by the cancelled one.
  ASSERT_TRUE(fake_->Set({{"body", kRegistry}}));
  EXPECT_TRUE(r->CheckIfStale(base::Context::Background()).registry_changed);
}

TEST_F(ACPRegistryFetchTest, NoAddressMeansNoRequest) {
  base::testing::TempDir dir;
  // Must be in place before the coordinator is built, since the address is read at construction.
  // It keeps a value set on the machine from reaching the test.
  base::testing::ScopedEnv unset(std::string(kRegistryURLEnv).c_str(), nullptr);
  Catalog catalog({.cache_dir = dir.path()});
  auto r = NewRegistryRefresh(catalog, {});
  ASSERT_TRUE(r);
  for (const RegistryCheckResult& got :
       {r->CheckNow(base::Context::Background()), r->CheckIfStale(base::Context::Background())}) {
    EXPECT_EQ(got.source, "error");
    EXPECT_EQ(got.error, "ACP registry address not configured");
    // A missing address is reported as an error and not as a skip, so the log function has to
    // recognise it by its text.
    EXPECT_FALSE(got.skipped);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(catalog.Registry()->Find("claude-acp"));  // the snapshot serves

  // The start-up check's log: no address (the default) is a skip at debug,
  // as a fresh cache is; a real failure is a warning.
  auto handler = std::make_shared<log::testing::CaptureHandler>();
  LogStartupRegistryCheck(r->CheckIfStale(base::Context::Background()), log::Logger(handler));
  LogStartupRegistryCheck({.source = "cache", .skipped = true, .skip_reason = "fresh"},
                          log::Logger(handler));
  // Neither an error, a skip nor a change, so this call logs nothing: four calls leave three
  // records.
  LogStartupRegistryCheck({.source = "network"}, log::Logger(handler));
  LogStartupRegistryCheck({.source = "error", .error = "registry fetch: status 500"},
                          log::Logger(handler));
  const std::vector<log::Record> recs = handler->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].message, "startup registry check skipped");
  EXPECT_EQ(recs[0].level, log::Level::kDebug);
  EXPECT_EQ(log::testing::Attr(recs[0], "reason")->string(), "ACP registry address not configured");
  EXPECT_EQ(recs[1].message, "startup registry check skipped");
  EXPECT_EQ(recs[1].level, log::Level::kDebug);
  EXPECT_EQ(recs[2].message, "startup registry check failed");
  EXPECT_EQ(recs[2].level, log::Level::kWarn);
  EXPECT_EQ(log::testing::Attr(recs[2], "error")->string(), "registry fetch: status 500");

  // No cache directory at all: no coordinator.
  Catalog without({.cache_dir = ""});
  // The address is set, yet the result is null: the catalog's missing directory alone decides it.
  EXPECT_FALSE(NewRegistryRefresh(without, {.url = "http://127.0.0.1:1/x"}));
}

TEST_F(ACPRegistryFetchTest, CacheDirectoryFollowsTheUserCache) {
  // Pins the base directory, so the expected path does not depend on the account running the test.
  base::testing::ScopedEnv env("XDG_CACHE_HOME", "/tmp/xdg-cache");
  EXPECT_EQ(DefaultRegistryCacheDir().value(), "/tmp/xdg-cache/velmora/acp/registry");
}

}  // namespace
}  // namespace velmora::acp
