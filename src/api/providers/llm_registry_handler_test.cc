/*
 * Calls the registry check handler directly, with no server, against a catalog double that notes
 * which check it was asked for. run() builds the POST request and returns the recorded answer. The
 * table test clears the notes before each body, then compares status, note and answer; the second
 * test passes no catalog at all.
 */
#include "api/providers/llm_registry_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/http/testing.h"

namespace velmora::api {
namespace {

// A catalog that records which check it was asked for.
class RecordingCatalog : public llm::LexmarCatalog {
 public:
  RecordingCatalog() : LexmarCatalog(llm::LexmarCatalogOptions{}) {}
  // The two overrides answer different sources, so the JSON also shows whose result was passed on.
  llm::LexmarCheckResult CheckIfStale(const base::Context&) override {
    calls.push_back("stale");
    return {.source = "cache", .skipped = true, .skip_reason = "last check within threshold"};
  }
  llm::LexmarCheckResult CheckNow(const base::Context&) override {
    calls.push_back("now");
    return {.registry_changed = true, .source = "network"};
  }
  // A list and not a flag, so a request that started both checks, or one twice, fails the
  // comparison.
  std::vector<std::string> calls;
};

http::RecordingResponseWriter run(const http::Handler& h, std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = "/api/llm/registry/check-updates";
  r.body = std::move(body);
  r.context = base::Context::Background();
  http::RecordingResponseWriter w;
  h(w, r);
  return w;
}

TEST(LLMRegistryCheckHandlerTest, ForceChecksNowAndOtherwiseOnlyWhenStale) {
  auto catalog = std::make_shared<RecordingCatalog>();
  http::Handler h = LLMRegistryCheckHandler(catalog);
  struct Case {
    std::string body;
    int status;
    std::string call;  // "" = none
  };
  const std::vector<Case> cases = {
      {"", 200, "stale"},
      {"  ", 200, "stale"},
      {"null", 200, "stale"},
      {"{}", 200, "stale"},
      {R"({"force": false})", 200, "stale"},
      {R"({"force": true})", 200, "now"},
      {R"({"force": true, "other": 1})", 200, "now"},
      {R"({"force": "yes"})", 400, ""},
      {"[true]", 400, ""},
      {"{", 400, ""},
  };
  for (const Case& c : cases) {
    catalog->calls.clear();
    http::RecordingResponseWriter w = run(h, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    // A refused body must not have started a check.
    if (c.call.empty()) {
      EXPECT_TRUE(catalog->calls.empty()) << c.body;
      EXPECT_EQ(w.body(), "invalid request body\n") << c.body;
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(catalog->calls, std::vector<std::string>{c.call}) << c.body;
    auto j = nlohmann::json::parse(w.body());
    EXPECT_EQ(j["source"], c.call == "now" ? "network" : "cache") << c.body;
    // The double leaves checked_at unset, yet the answer must carry it, whereas an empty
    // skip_reason or error is left out: the "now" result has neither.
    EXPECT_TRUE(j.contains("checked_at"));
    EXPECT_EQ(j.contains("skip_reason"), c.call == "stale");
    EXPECT_FALSE(j.contains("error"));
  }
}

TEST(LLMRegistryCheckHandlerTest, WithoutCatalogTheRefreshIsUnavailable) {
  // The body is valid, so the 503 can only come from the missing catalog.
  http::RecordingResponseWriter w = run(LLMRegistryCheckHandler(nullptr), R"({"force": true})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "LLM model registry refresh not available\n");
}

}  // namespace
}  // namespace velmora::api
