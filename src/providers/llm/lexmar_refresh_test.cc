// The catalog refresh against the loopback catalog fake, with the cache in
// a temporary directory.
#include "providers/llm/lexmar_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing.h"
#include "base/time_text.h"
#include "providers/llm/testing.h"

namespace velmora::llm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One provider with one model. The model id "fresh" is what the tests look for to see that this
// body was taken, and the line break inside it must survive in the cached copy.
constexpr const char* kCatalog = R"({"acme": {"api": "https://api.acme.test/v1", "env": ["K"],
  "npm": "@ai-sdk/openai-compatible", "models": {"fresh": {"tool_call": true}}}})";

// Reads in binary mode because the tests compare whole files byte for byte. A file that cannot be
// opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LexmarRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testing::LexmarCatalogFake::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // Each call builds a new catalog over the same directory and fake, so a second call within a
  // test plays the part of the next program start.
  std::shared_ptr<LexmarCatalog> catalog(std::chrono::milliseconds timeout = kLexmarFetchTimeout) {
    return NewDefaultLexmarCatalog(
        {.url = fake_->URL(), .cache_dir = dir_.path(), .fetch_timeout = timeout});
  }
  fs::path file(const char* name) const { return fs::path(dir_.path()) / name; }
  nlohmann::json meta() const {
    return nlohmann::json::parse(readFile(file("registry.meta.json")));
  }
  // Headers of the newest request, looked up by lower-case names. Before any request this is a
  // JSON null, on which contains() is false.
  nlohmann::json lastHeaders() {
    nlohmann::json reqs = fake_->Requests();
    return reqs.empty() ? nlohmann::json() : reqs.back()["headers"];
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testing::LexmarCatalogFake> fake_;
};

// Walks one catalog through a first fetch, a 304, a check skipped as too recent and a restart;
// each step relies on the files the one before it left.
TEST_F(LexmarRefreshTest, A200IsStoredAndA304OnlyTouchesTheCheckTime) {
  ASSERT_TRUE(fake_->Set({{"body", kCatalog},
                          {"etag", "\"v1\""},
                          {"last_modified", "Wed, 01 Jan 2025 00:00:00 GMT"}}));
  auto c = catalog();
  EXPECT_EQ(c->Source(), "embedded");
  LexmarCheckResult first = c->CheckNow(base::Context::Background());
  EXPECT_EQ(first.source, "network");
  EXPECT_TRUE(first.registry_changed);
  EXPECT_FALSE(first.skipped);
  EXPECT_EQ(first.error, "");
  // No meta yet: an unconditional request.
  EXPECT_FALSE(lastHeaders().contains("if-none-match"));
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));

  EXPECT_EQ(readFile(file("registry.json")), kCatalog);
  std::string meta_text = readFile(file("registry.meta.json"));
  // Pins the file's exact layout: member order, two-space indentation, and the ETag's own quotes
  // kept as part of the value and escaped.
  EXPECT_THAT(meta_text, StartsWith("{\n  \"etag\": \"\\\"v1\\\"\",\n  \"last_modified\": "));
  nlohmann::json m = meta();
  EXPECT_EQ(m["fetched_at"], m["last_checked_at"]);
  // The stored time is the very instant the check reported, down to the nanosecond text, and not a
  // second reading of the clock.
  EXPECT_EQ(m["fetched_at"], base::FormatTimeTextNano(first.checked_at));
  // The catalog took the new registry.
  EXPECT_EQ(c->Source(), "network");
  EXPECT_EQ(c->Provider("acme")->models.front().id, "fresh");
  EXPECT_EQ(c->Provider("acme")->source, "network");
  EXPECT_EQ(c->LastCheckTime(), first.checked_at);

  // Both validators stored: only If-None-Match goes out, and the answer is 304.
  LexmarCheckResult second = c->CheckNow(base::Context::Background());
  // A 304 still counts as "network", since the service did answer; only registry_changed tells it
  // from new data.
  EXPECT_EQ(second.source, "network");
  EXPECT_FALSE(second.registry_changed);
  EXPECT_EQ(lastHeaders().value("if-none-match", ""), "\"v1\"");
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));
  nlohmann::json after = meta();
  EXPECT_EQ(after["etag"], m["etag"]);
  EXPECT_EQ(after["last_modified"], m["last_modified"]);
  // The fetch time stays with the bytes it belongs to, while last_checked_at moves on with each
  // answer. Staleness can thus be judged without pretending that the data is new.
  EXPECT_EQ(after["fetched_at"], m["fetched_at"]);
  EXPECT_EQ(after["last_checked_at"], base::FormatTimeTextNano(second.checked_at));

  // A recent check: the stale check asks nothing.
  size_t requests = fake_->Requests().size();
  LexmarCheckResult stale = c->CheckIfStale(base::Context::Background());
  EXPECT_TRUE(stale.skipped);
  EXPECT_EQ(stale.source, "cache");
  EXPECT_EQ(stale.skip_reason, "last check within threshold");
  EXPECT_EQ(fake_->Requests().size(), requests);

  // The next start reads the cache.
  EXPECT_EQ(catalog()->Source(), "cache");
}

TEST_F(LexmarRefreshTest, ValidatorsAndStalenessFromTheStoredMeta) {
  LexmarCache cache(dir_.path());
  // 25 hours is just past the 24-hour threshold, so CheckIfStale has to ask. Only last_modified is
  // set, which makes If-Modified-Since the one validator that can go out.
  ASSERT_TRUE(cache.SaveMeta(
      {.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT",
       .last_checked_at = std::chrono::system_clock::now() - std::chrono::hours(25)}));
  ASSERT_TRUE(fake_->Set({{"body", kCatalog}}));
  auto c = catalog();
  LexmarCheckResult r = c->CheckIfStale(base::Context::Background());
  EXPECT_FALSE(r.skipped);
  EXPECT_TRUE(r.registry_changed);
  EXPECT_EQ(lastHeaders().value("if-modified-since", ""), "Tue, 02 Jan 2024 00:00:00 GMT");
  EXPECT_FALSE(lastHeaders().contains("if-none-match"));
  // The answer had no validators: they are stored empty, times always.
  nlohmann::json m = meta();
  EXPECT_EQ(m["etag"], "");
  EXPECT_EQ(m["last_modified"], "");

  // A damaged meta: the check goes on without validators.
  std::ofstream(file("registry.meta.json")) << "{broken";
  // Drops the requests recorded so far, so that the count of 1 below belongs to the next check
  // alone.
  ASSERT_TRUE(fake_->Reset());
  // The check before this one ran a moment ago, yet this one goes out: with an unreadable meta the
  // last check time is unknown, and unknown counts as stale.
  EXPECT_EQ(c->CheckIfStale(base::Context::Background()).source, "network");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_FALSE(lastHeaders().contains("if-modified-since"));

  // A meta never written to is read back with its zero times.
  ASSERT_TRUE(cache.SaveMeta({}));
  EXPECT_THAT(readFile(file("registry.meta.json")),
              HasSubstr("\"fetched_at\": \"0001-01-01T00:00:00Z\""));
  auto loaded = cache.LoadMeta();
  // Two layers are tested: the load succeeded, and a meta was present. Only then may the line
  // below look into it, where the year-one time has to come back as unset.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->fetched_at);
}

// Stores one good answer, then runs through the ways a check can fail; after each, both files and
// the catalog must be just as the good answer left them.
TEST_F(LexmarRefreshTest, FailedChecksLeaveCacheAndCatalogAsTheyWere) {
  ASSERT_TRUE(fake_->Set({{"body", kCatalog}, {"etag", "\"v1\""}}));
  // Shortens the wait of the "no answer in time" case, which would otherwise last the default 10
  // seconds.
  auto c = catalog(std::chrono::milliseconds(2000));
  ASSERT_TRUE(c->CheckNow(base::Context::Background()).registry_changed);
  const std::string cached = readFile(file("registry.json"));
  const std::string cached_meta = readFile(file("registry.meta.json"));

  struct Case {
    const char* name;
    nlohmann::json setting;
    std::string error_prefix;
  };
  // The prefixes tell the stages apart: request and status, reading the body, parsing. The size
  // case asks for 10,485,761 bytes, one more than the cap.
  const std::vector<Case> cases = {
      {"status 500", {{"status", 500}, {"body", "oops"}}, "lexmar fetch: unexpected status 500"},
      {"status 404", {{"status", 404}}, "lexmar fetch: unexpected status 404"},
      {"not an object", {{"body", "[1, 2]"}}, "parse fetched lexmar registry: "},
      {"not JSON", {{"body", "<html>"}}, "parse fetched lexmar registry: "},
      {"one byte over the cap",
       {{"size", kLexmarMaxBodyBytes + 1}},
       "lexmar fetch: response exceeds 10485760 bytes"},
      {"no answer in time", {{"hold", true}, {"body", kCatalog}}, "lexmar fetch: "},
      {"peer gone mid-body", {{"cut", true}, {"body", kCatalog}}, "lexmar fetch read body: "},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    // The setting has to replace the one before it as a whole: "not an object" names no status and
    // expects a parse error, not the 404 of the previous row.
    ASSERT_TRUE(fake_->Set(c_.setting));
    LexmarCheckResult r = c->CheckNow(base::Context::Background());
    EXPECT_EQ(r.source, "error");
    EXPECT_THAT(r.error, StartsWith(c_.error_prefix));
    EXPECT_FALSE(r.registry_changed);
    EXPECT_EQ(readFile(file("registry.json")), cached);
    // Equal bytes mean that last_checked_at did not move either, so a failed check does not make
    // the cache look recently checked.
    EXPECT_EQ(readFile(file("registry.meta.json")), cached_meta);
    EXPECT_EQ(c->Source(), "network");
    EXPECT_TRUE(c->Provider("acme"));
    // Lets go of a request the fake may still be holding before the next case starts.
    ASSERT_TRUE(fake_->Release());
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp.")));
  }

  // Exactly the cap is accepted.
  ASSERT_TRUE(fake_->Set({{"size", kLexmarMaxBodyBytes}}));
  LexmarCheckResult at_cap = c->CheckNow(base::Context::Background());
  EXPECT_EQ(at_cap.source, "network") << at_cap.error;
  // 10,485,760 bytes are stored whole, which together with the case above fixes the limit as
  // inclusive.
  EXPECT_EQ(fs::file_size(file("registry.json")), kLexmarMaxBodyBytes);
}

TEST_F(LexmarRefreshTest, OneCheckAtATime) {
  ASSERT_TRUE(fake_->Set({{"hold", true}, {"body", kCatalog}}));
  auto c = catalog();
  LexmarCheckResult first;
  // The thread writes first, so the test may read it only after the join below.
  std::thread running([&] { first = c->CheckNow(base::Context::Background()); });
  // Once the fake holds the first request, a second check finds it running.
  while (fake_->Requests().empty()) std::this_thread::yield();
  // Comes back while the first check is still held, so it neither waits for that check nor sends a
  // request of its own.
  LexmarCheckResult second = c->CheckNow(base::Context::Background());
  EXPECT_TRUE(second.skipped);
  EXPECT_EQ(second.source, "none");
  EXPECT_EQ(second.skip_reason, "check already in progress");
  ASSERT_TRUE(fake_->Release());
  running.join();
  EXPECT_EQ(first.source, "network");
  EXPECT_TRUE(first.registry_changed);
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(LexmarRefreshTest, PeriodicChecksStartAtOnceAndStopWithTheirTask) {
  // A registry without a meta file is enough for the catalog to start from the cache.
  std::ofstream(file("registry.json")) << kCatalog;
  ASSERT_TRUE(fake_->Set({{"body", R"({"acme": {"api": "https://api.acme.test/v1", "env": ["K"],
    "npm": "@ai-sdk/openai-compatible", "models": {"newer": {"tool_call": true}}}})"}}));
  auto c = catalog();
  EXPECT_EQ(c->Source(), "cache");
  // The interval of 0 is turned into one hour, which is why the first check comes at once and a
  // second one cannot come during the test.
  std::function<void()> stop =
      c->StartPeriodicChecks(base::Context::Background(), std::chrono::nanoseconds(0));
  while (c->Source() != "network") std::this_thread::yield();
  stop();
  // The task has ended: an hourly interval means no second request came.
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(c->Provider("acme")->models.front().id, "newer");
}

TEST_F(LexmarRefreshTest, StopEndsARunningFetch) {
  ASSERT_TRUE(fake_->Set({{"hold", true}, {"body", kCatalog}}));
  auto c = catalog();
  std::function<void()> stop =
      c->StartPeriodicChecks(base::Context::Background(), std::chrono::hours(1));
  while (fake_->Requests().empty()) std::this_thread::yield();
  stop();  // returns although the fake still holds the request
  // The cancelled fetch changed nothing: the directory was empty at the start, so the catalog
  // still serves the embedded registry.
  EXPECT_EQ(c->Source(), "embedded");
  ASSERT_TRUE(fake_->Release());
}

TEST(LexmarRefreshNotConfiguredTest, ChecksAnswerWithoutAnyRequest) {
  base::testing::TempDir dir;
  auto c = NewDefaultLexmarCatalog({.url = "", .cache_dir = dir.path()});
  // Both kinds of check must give the same answer: an error and not a skip, even though no check
  // has ever been made.
  for (const LexmarCheckResult& r :
       {c->CheckNow(base::Context::Background()), c->CheckIfStale(base::Context::Background())}) {
    EXPECT_EQ(r.source, "error");
    EXPECT_EQ(r.error, "model catalog address not configured");
    EXPECT_FALSE(r.skipped);
  }
  // No meta file means that no check time was recorded for a check that asked nobody.
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "registry.meta.json"));
}

TEST(LexmarCacheDirTest, FollowsTheUserCacheDirectory) {
  {
    // The variable holds for this block only, so the three cases do not see each other's settings.
    base::testing::ScopedEnv env("XDG_CACHE_HOME", "/tmp/xdg-cache");
    EXPECT_EQ(DefaultLexmarCacheDir().value(), "/tmp/xdg-cache/velmora/llm/lexmar");
  }
  {
    // With XDG_CACHE_HOME removed, the directory falls back to .cache under HOME.
    base::testing::ScopedEnvVars env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/home/dev"}});
    EXPECT_EQ(DefaultLexmarCacheDir().value(), "/home/dev/.cache/velmora/llm/lexmar");
  }
  {
    // A relative XDG_CACHE_HOME is refused rather than resolved against the working directory.
    base::testing::ScopedEnv env("XDG_CACHE_HOME", "relative/dir");
    auto got = DefaultLexmarCacheDir();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("user cache dir: "));
  }
}

}  // namespace
}  // namespace velmora::llm
