// The changelog relay against a real loopback release site: the cache's
// freshness and stale answers, the version rules and the routes' texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/relays/changelog.h"
#include "api/relays/relays_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using nlohmann::json;
using testing::RelayRequest;
using testing::RelayUpstreams;

// Each test gets its own loopback site, one service and the route handlers built on that same
// service, so direct calls and route calls share one cache. Time stands still unless a test adds
// to now_, which is how the tests age the cached copies without waiting.
class ChangelogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = RelayUpstreams::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    // The blanks around the base URL and the slash at its end are deliberate input: the requests
    // in these tests reach the site only if the service strips them. The clock reads now_ through
    // this at each call, so a later change of now_ takes effect at once.
    service_ = std::make_shared<ChangelogService>(ChangelogServiceOptions{
        .base_url = "  " + site_->base() + "/ ", .now = [this] { return now_; }});
    handlers_ = ChangelogHandlers(service_);
  }

  // Counts what reached the site, so an unchanged number proves an answer came from the cache or
  // was refused early. It needs site_, so it can't be used once a test has reset that pointer.
  size_t fetches() const { return site_->Requests().size(); }

  // The answer of route `name` for `query` and the path value `version`.
  http::RecordingResponseWriter call(const std::string& name, const std::string& query = "",
                                     const std::string& version = "") {
    http::Request r = RelayRequest("GET");
    r.raw_query = query;
    r.SetPathValue("version", version);
    http::RecordingResponseWriter w;
    // at() throws for a route name that is not in the map, so a misspelt name fails the test
    // instead of adding an empty handler.
    handlers_.at(name)(w, r);
    return w;
  }

  static json body(const http::RecordingResponseWriter& w) {
    // A body that does not parse becomes JSON null, on which a lookup such as ["error"] yields
    // null: the comparison then fails with a message and nothing is thrown.
    auto parsed = base::ParseJSON(w.body());
    return parsed ? *parsed : json();
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<RelayUpstreams> site_;
  std::shared_ptr<ChangelogService> service_;
  std::map<std::string, http::Handler> handlers_;
};

TEST_F(ChangelogServiceTest, FreshAnswersCostNoCallAndStaleOnesCoverAFailingSite) {
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(service_->GetIndex(ctx));
  // 119 seconds is one second short of the two-minute freshness, so the second call must be
  // answered from the copy.
  now_ += std::chrono::seconds(119);
  ASSERT_TRUE(service_->GetIndex(ctx));
  EXPECT_EQ(fetches(), 1u);

  // Past two minutes the site is asked again; its 500 is covered by the old copy.
  ASSERT_TRUE(site_->Answer("/_changelog/index.json", 500, "boom"));
  now_ += std::chrono::minutes(5);
  auto stale = service_->GetIndex(ctx);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ((*stale)["entries"].size(), 2u);
  // The count rises to 2 because the site really was asked and failed; the two entries came from
  // the older copy.
  EXPECT_EQ(fetches(), 2u);

  // A refusal that is not a server failure is not covered, nor a 404.
  ASSERT_TRUE(site_->Answer("/_changelog/index.json", 403, "no"));
  // The clock has not moved since the stale answer, yet the site is asked again: serving an old
  // copy does not make it fresh.
  auto refused = service_->GetIndex(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "upstream changelog status: 403");
  // The service's error names the upstream status, while the route answers 502 with a fixed text
  // that leaves the 403 out.
  EXPECT_EQ(call("List").status(), 502);
  EXPECT_EQ(body(call("List"))["error"], "failed to fetch changelog index");
  ASSERT_TRUE(site_->Answer("/_changelog/index.json", 404, "{}"));
  auto missing = service_->GetIndex(ctx);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrChangelogNotFound));

  // A site that is gone altogether: the cached copy still answers.
  ASSERT_TRUE(site_->Answer("/_changelog/index.json", 0));
  now_ += std::chrono::minutes(5);
  ASSERT_TRUE(service_->GetIndex(ctx));
  site_.reset();
  // The copy is again older than two minutes, so success here can only come from the stale answer:
  // a failed connection is covered just as a 500 is.
  now_ += std::chrono::minutes(5);
  EXPECT_TRUE(service_->GetIndex(ctx));
}

TEST_F(ChangelogServiceTest, BodiesThatAreNotJSONFailAndAreCachedAsTheyCame) {
  ASSERT_TRUE(site_->Answer("/_changelog/latest.json", 200, "<html>"));
  // The second round gets the same 502 without a new request. The text was cached as received and
  // fails to parse again, so a broken file costs one fetch per freshness period, not one per
  // caller.
  for (int i = 0; i < 2; ++i) {
    auto w = call("GetLatest");
    EXPECT_EQ(w.status(), 502);
    EXPECT_EQ(body(w)["error"], "failed to fetch latest changelog");
  }
  EXPECT_EQ(fetches(), 1u);
  // Members the server does not know are dropped; a wrongly typed one fails.
  ASSERT_TRUE(site_->Answer("/_changelog/v3.json", 200,
                            R"({"version":"v3","secret":"x","sections":[{"title":"T"}]})"));
  // The path value "3" gains its "v" first, which is why it finds v3.json.
  auto v3 = call("GetVersion", "", "3");
  ASSERT_EQ(v3.status(), 200) << v3.body();
  // "secret" is gone, and the section that had no items now has an empty list.
  EXPECT_EQ(body(v3),
            (json{{"version", "v3"}, {"sections", {{{"title", "T"}, {"items", json::array()}}}}}));
  ASSERT_TRUE(site_->Answer("/_changelog/v4.json", 200, R"({"version":4})"));
  EXPECT_EQ(call("GetVersion", "", "v4").status(), 502);
}

TEST_F(ChangelogServiceTest, VersionsAreNormalisedShortenedAndChecked) {
  struct Case {
    std::string in, normalized, short_form;
  };
  // The short form applies to versions like 2026.0217.0003+a1b2: the part from "+" is dropped and
  // leading zeros go, so 0217 becomes 217, 0003 becomes 3 and 0000 becomes 0. Other shapes, such
  // as 2026.217.3+a, keep their text. Only a lower-case "v" counts as the prefix, hence "vV1", and
  // blank input stays empty instead of becoming "v".
  for (const Case& c :
       std::vector<Case>{{"2026.0217.0003+a1b2", "v2026.0217.0003+a1b2", "v2026.217.3"},
                         {" v2026.0000.0000+x ", "v2026.0000.0000+x", "v2026.0.0"},
                         {"1.2.0", "v1.2.0", "v1.2.0"},
                         {"V1", "vV1", "vV1"},
                         {"2026.217.3+a", "v2026.217.3+a", "v2026.217.3+a"},
                         {"   ", "", ""}}) {
    EXPECT_EQ(normalizeChangelogVersion(c.in), c.normalized) << c.in;
    EXPECT_EQ(shortChangelogVersion(c.in), c.short_form) << c.in;
  }
  // The longest accepted text is 64 characters after the "v". The 65 ones in the refused list are
  // just as long in total but have no prefix, so they are one too many.
  for (const std::string& ok :
       {std::string("1"), std::string("v1.2.0-rc.1+b"), "v" + std::string(64, '9')}) {
    EXPECT_TRUE(IsValidChangelogVersion(ok)) << ok;
  }

  // The version becomes part of a file's URL, so characters that would change the path, start a
  // query or fragment, or begin an escape are refused, as are a bare "v", an inner blank and a
  // control character.
  for (const std::string& bad :
       {std::string("../secret"), std::string("v1/../../x"), std::string("v1?x=1"),
        std::string("v1#x"), std::string("v1%2F"), std::string("v"), std::string(65, '1'),
        std::string("v1 2"), std::string("v1\x7f")}) {
    EXPECT_FALSE(IsValidChangelogVersion(bad)) << bad;
    auto w = call("GetVersion", "", bad);
    EXPECT_EQ(w.status(), 400) << bad;
    EXPECT_EQ(body(w)["error"], "invalid version") << bad;
  }
  EXPECT_EQ(body(call("GetVersion", "", "  "))["error"], "version is required");
  // Every version above was refused before the site was contacted.
  EXPECT_EQ(fetches(), 0u);

  // The short form is not a file of the site: the index maps it to the long one.
  auto mapped = call("GetVersion", "", "2026.217.3");
  ASSERT_EQ(mapped.status(), 200) << mapped.body();
  EXPECT_EQ(body(mapped)["body_markdown"], "# Faster start\n");
  // Well formed, but neither a file of the site nor an entry of the index, so the answer is 404
  // and not 400.
  auto unknown = call("GetVersion", "", "v9.9.9");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(body(unknown)["error"], "changelog version not found");
}

TEST_F(ChangelogServiceTest, ListTakesLimitAndSinceAsGiven) {
  struct Case {
    std::string query;
    int status;
    std::string error;
    size_t entries;
  };
  // The site's index has two entries, newest first, and `since` returns those above the named one:
  // one for 1.2.0, none for the newest. A number too long for 64 bits is reported as too large,
  // not as malformed. %2B stands for "+", since a plain "+" in a query would be read as a blank.
  for (const Case& c : std::vector<Case>{
           {"limit=0", 400, "limit must be a positive integer", 0},
           {"limit=ten", 400, "limit must be a positive integer", 0},
           {"limit=-1", 400, "limit must be a positive integer", 0},
           {"limit=101", 400, "limit must be less than or equal to 100", 0},
           {"limit=99999999999999999999", 400, "limit must be less than or equal to 100", 0},
           {"limit=100", 200, "", 2},
           {"limit=%201%20", 200, "", 1},
           {"since=1.2.0", 200, "", 1},
           {"since=v2026.0217.0003%2Ba1b2", 200, "", 0},
           {"since=v8", 404, "since version not found", 0},
       }) {
    auto w = call("List", c.query);
    EXPECT_EQ(w.status(), c.status) << c.query << " " << w.body();
    if (c.status == 200) {
      EXPECT_EQ(body(w)["entries"].size(), c.entries) << c.query;
    } else {
      EXPECT_EQ(body(w)["error"], c.error) << c.query;
    }
  }
  // `since` matches the site's text exactly after adding "v": not "1.2.0" itself.
  ASSERT_TRUE(site_->Answer("/_changelog/index.json", 200,
                            R"({"entries":[{"version":"2.0.0"},{"version":"1.2.0"}]})"));
  // Three minutes pass the freshness limit; without this step the old index would still answer.
  now_ += std::chrono::minutes(3);
  EXPECT_EQ(call("List", "since=1.2.0").status(), 404);
  auto bare = call("List");
  // Members missing from an entry stay missing in the answer instead of appearing empty.
  EXPECT_EQ(body(bare), (json{{"entries", {{{"version", "2.0.0"}}, {{"version", "1.2.0"}}}}}));
}

TEST_F(ChangelogServiceTest, LatestWithoutABodyTakesTheReleaseFileWhenThereIsOne) {
  auto latest = call("GetLatest");
  ASSERT_EQ(latest.status(), 200) << latest.body();
  EXPECT_EQ(body(latest)["body_markdown"], "# Faster start\n");
  // There is no release file for v7, so the route falls back to what latest.json holds and still
  // answers 200.
  ASSERT_TRUE(site_->Answer("/_changelog/latest.json", 200, R"({"version":"v7","date":"d"})"));
  now_ += std::chrono::minutes(3);
  auto bare = call("GetLatest");
  ASSERT_EQ(bare.status(), 200) << bare.body();
  EXPECT_EQ(body(bare), (json{{"version", "v7"}, {"date", "d"}}));
  // A copy of latest.json is cached by now, but a 404 is an answer about the file and must not be
  // hidden by it.
  ASSERT_TRUE(site_->Answer("/_changelog/latest.json", 404, "{}"));
  now_ += std::chrono::minutes(3);
  EXPECT_EQ(body(call("GetLatest"))["error"], "latest changelog not found");
}

TEST_F(ChangelogServiceTest, TheCacheKeepsTheMostRecentlyUsedFilesOnly) {
  // With room for two files, GetLatest pushes out both older ones in turn: latest.json displaces
  // the index, then its release file displaces v1.2.0.
  ChangelogService small({.base_url = site_->base(), .max_cached_files = 2});
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(small.GetVersion(ctx, "v1.2.0"));
  ASSERT_TRUE(small.GetIndex(ctx));
  ASSERT_TRUE(small.GetVersion(ctx, "v1.2.0"));  // used again: the index goes first
  ASSERT_TRUE(small.GetLatest(ctx));             // latest.json and its release file
  EXPECT_EQ(small.CachedFiles(), 2u);
  const size_t before = fetches();
  // GetLatest left this release file in the cache, so asking for it by version sends nothing.
  ASSERT_TRUE(small.GetVersion(ctx, "v2026.0217.0003+a1b2"));
  EXPECT_EQ(fetches(), before);
}

TEST(ChangelogSiteFilesTest, ASiteOfItsOwnFilesIsListedToTheLimit) {
  // The process id keeps test runs that share the temporary directory apart.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("changelog-site-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "_changelog");
  json entries = json::array();
  // Written newest first, from v1.20 down to v1.1, the order on which `since` depends.
  for (int i = 20; i > 0; --i) entries.push_back({{"version", "v1." + std::to_string(i)}});
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the site starts.
  std::ofstream(dir / "_changelog" / "index.json") << json{{"entries", entries}}.dump();
  auto site = RelayUpstreams::Start({"--changelog-dir", dir.string()});
  ASSERT_TRUE(site) << site.error().message();
  auto handlers = ChangelogHandlers(
      std::make_shared<ChangelogService>(ChangelogServiceOptions{.base_url = (*site)->base()}));
  // since=1.3 leaves v1.20 to v1.4, which is 17 entries; with limit=1 as well, only one of those
  // is returned.
  for (auto [query, count] : std::vector<std::pair<std::string, size_t>>{
           {"limit=100", 20}, {"limit=5", 5}, {"since=1.3&limit=1", 1}, {"since=1.3", 17}}) {
    http::Request r = RelayRequest("GET");
    r.raw_query = query;
    http::RecordingResponseWriter w;
    handlers.at("List")(w, r);
    ASSERT_EQ(w.status(), 200) << query << " " << w.body();
    auto got = base::ParseJSON(w.body());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["entries"].size(), count) << query;
  }
  std::filesystem::remove_all(dir);
}

TEST(ChangelogServiceUnconfiguredTest, NoSiteMeansNoRequestAndTheFixedTexts) {
  auto handlers = ChangelogHandlers(std::make_shared<ChangelogService>(ChangelogServiceOptions{}));
  for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"List", "failed to fetch changelog index"},
           {"GetLatest", "failed to fetch latest changelog"},
           {"GetVersion", "failed to fetch changelog version"}}) {
    http::Request r = RelayRequest("GET");
    // Set for all three routes so that GetVersion gets past its "version is required" check and
    // reaches the missing site.
    r.SetPathValue("version", "1.0.0");
    http::RecordingResponseWriter w;
    handlers.at(name)(w, r);
    EXPECT_EQ(w.status(), 502) << name;
    EXPECT_EQ(w.body(), R"({"error":")" + text + "\"}\n") << name;
  }
}

}  // namespace
}  // namespace velmora::api
