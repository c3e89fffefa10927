// The activity snapshot route over a real migrated SQLite file.
#include "api/diagnostics/legacy_activity_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

TEST(LegacyActivityHandlerTest, IdentityCapabilityAndSnapshotAnswers) {
  testing::StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
  f.AddMember("ws_1", "acct_a", "user_a");
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  auto call = [](const http::Handler& h, const base::Context& ctx) {
    http::Request r;
    r.method = "GET";
    r.context = ctx;
    http::RecordingResponseWriter w;
    h(w, r);
    return w;
  };
  const http::Handler served =
      LegacyActivityHandler(SQLiteStorePorts(*f.store).legacy_activity, store);
  const base::Context no_user = WithRequestIdentity(
      base::Context::Background(),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = "acct_a"}));
  struct Case {
    const char* name;
    http::RecordingResponseWriter w;
    int status;
    const char* error;
  } cases[] = {
      {"anonymous", call(served, base::Context::Background()), 401, "authentication required"},
      {"no user id", call(served, no_user), 401, "authentication required"},
      {"no capability", call(LegacyActivityHandler(nullptr, store), testing::As("a")), 503,
       "local database activity unavailable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.w.status(), c.status) << c.name;
    auto body = base::ParseJSON(c.w.body());
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(body->value("error", ""), c.error) << c.name;
    EXPECT_EQ(c.w.headers().Get("Cache-Control"), "no-store") << c.name;
  }
  auto ok = call(served, testing::As("a"));
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(ok.headers().Get("Cache-Control"), "no-store");
  auto body = base::ParseJSON(ok.body());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["activity_source"], "local_database");
  EXPECT_EQ((*body)["total_workspace_count"], 1);
  EXPECT_TRUE((*body)["last_user_activity_at"].is_null());
}

}  // namespace
}  // namespace velmora::api
