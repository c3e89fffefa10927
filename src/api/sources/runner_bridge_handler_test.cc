#include "api/sources/runner_bridge_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/request_identity_testing.h"
#include "api/store/errors.h"
#include "api/store/runner_bridge_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

Json Parse(const std::string& body) {
  auto j = base::ParseJSON(body);
  EXPECT_TRUE(j.has_value()) << body;
  return j.value_or(Json());
}

struct Harness {
  testing::StoreFixture f;
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::map<std::string, http::Handler> routes = NewRunnerBridgeHandler(store)->Handlers();

  struct Call {
    std::string body;
    std::string bridge_id;
    std::string authorization;
    std::string query;
    bool signed_in = true;
  };
  http::RecordingResponseWriter Run(const std::string& op, const Call& c) {
    http::Request r;
    r.body = c.body;
    r.raw_query = c.query;
    r.context = c.signed_in ? testing::As("a") : base::Context::Background();
    if (!c.bridge_id.empty()) r.SetPathValue("bridgeID", c.bridge_id);
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    http::RecordingResponseWriter w;
    routes.at(op)(w, r);
    return w;
  }
  Json Enroll() {
    auto w = Run("CreateEnrollment",
                 {.body = R"({"display_name":"Laptop","device_name":"l1","device_kind":"mac"})"});
    EXPECT_EQ(w.status(), 201) << w.body();
    return Parse(w.body());
  }
  // A claimed bridge: {bridge id, bridge token}.
  std::pair<std::string, std::string> Claimed() {
    Json e = Enroll();
    auto w =
        Run("ClaimEnrollment",
            {.body = Json{{"enrollment_token", e["enrollment_token"]}}.dump(), .signed_in = false});
    EXPECT_EQ(w.status(), 200) << w.body();
    Json c = Parse(w.body());
    return {c.value("bridge_id", ""), c.value("bridge_token", "")};
  }
  Json Listed(const std::string& bridge_id) {
    Json page = Parse(Run("List", {}).body());
    for (const Json& b : page["bridges"]) {
      if (b["bridge_id"] == bridge_id) return b;
    }
    ADD_FAILURE() << "bridge not listed: " << bridge_id;
    return Json();
  }
};

void ExpectCoded(const http::RecordingResponseWriter& w, int status, const std::string& error,
                 const std::string& code, const std::string& label = "") {
  EXPECT_EQ(w.status(), status) << label << " " << w.body();
  Json j = Parse(w.body());
  EXPECT_EQ(j.value("error", ""), error) << label;
  EXPECT_EQ(j.value("code", ""), code) << label;
}

TEST(RunnerBridgeHandlerTest, EnrollmentTakesIdentityAndTimesFromTheServer) {
  Harness h;
  auto w = h.Run("CreateEnrollment",
                 {.body = R"({"account_id":"acct_x","user_id":"user_x","display_name":"Laptop",
                   "device_name":"l1","device_kind":"mac","requested_at":"2000-01-01T00:00:00Z",
                   "token_expires_at":"2999-01-01T00:00:00Z","capabilities":["local_git"]})"});
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  Json e = Parse(w.body());
  EXPECT_EQ(e["account_id"], "acct_a");
  EXPECT_EQ(e["user_id"], "user_a");
  EXPECT_EQ(e["status"], "pending");
  EXPECT_EQ(e["enrollment_token"].get<std::string>().size(), 59u);
  auto created = base::ParseTimeText(e["created_at"].get<std::string>());
  auto expires = base::ParseTimeText(e["token_expires_at"].get<std::string>());
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(*expires - *created, std::chrono::seconds(600));
  EXPECT_GT(*created, *base::ParseTimeText("2020-01-01T00:00:00Z"));
}

TEST(RunnerBridgeHandlerTest, BodiesAreReadStrictly) {
  Harness h;
  const std::string bad[] = {
      "",
      "{",
      "[]",
      R"({"display_name":"x","extra":1})",
      R"({"display_name":5})",
      R"({"capabilities":"local_git"})",
      R"({"capabilities":[1]})",
      std::string(20000, '[') + std::string(20000, ']'),
      // Only the first value is read, but it must be sound, and the size
      // guards hold over the whole body.
      R"({"extra":1} {})",
      "{} " + std::string(20000, '['),
  };
  for (const std::string& body : bad) {
    ExpectCoded(h.Run("CreateEnrollment", {.body = body}), 400, "invalid request body",
                "bridge_invalid_request", body.substr(0, 40));
    ExpectCoded(h.Run("ClaimEnrollment", {.body = body, .signed_in = false}), 400,
                "invalid request body", "bridge_invalid_request", body.substr(0, 40));
  }
  ExpectCoded(
      h.Run("CreateEnrollment", {.body = R"({"display_name":"L","device_name":"d","device_kind":"k",
                                 "capabilities":["local_git","ssh"]})"}),
      400, "invalid project source request", "bridge_invalid_request");
  ExpectCoded(h.Run("ClaimEnrollment", {.body = "{}", .signed_in = false}), 400,
              "invalid project source request", "bridge_invalid_request");
  ExpectCoded(h.Run("ClaimEnrollment",
                    {.body = R"({"enrollment_token":"rbenrt_unknown"})", .signed_in = false}),
              404, "not found", "bridge_unavailable");
  // What follows the first value is not looked at: these reach the store.
  ExpectCoded(h.Run("ClaimEnrollment", {.body = "{} trailing words", .signed_in = false}), 400,
              "invalid project source request", "bridge_invalid_request");
  ExpectCoded(h.Run("ClaimEnrollment",
                    {.body = R"({"enrollment_token":"rbenrt_unknown"}{"x":)", .signed_in = false}),
              404, "not found", "bridge_unavailable");
  for (const char* op : {"CreateEnrollment", "List", "Revoke"}) {
    ExpectCoded(h.Run(op, {.body = "{}", .bridge_id = "rbr_x", .signed_in = false}), 401,
                "request identity is required", "bridge_auth_required", op);
  }
}

TEST(RunnerBridgeHandlerTest, ClaimOnceThenAlreadyRegistered) {
  Harness h;
  Json e = h.Enroll();
  const std::string body = Json{{"enrollment_token", e["enrollment_token"]}}.dump();
  auto first = h.Run("ClaimEnrollment", {.body = body, .signed_in = false});
  ASSERT_EQ(first.status(), 200) << first.body();
  Json c = Parse(first.body());
  EXPECT_EQ(c["status"], "disconnected");
  EXPECT_TRUE(c["bridge_token"].get<std::string>().starts_with("rbrtok_"));
  ExpectCoded(h.Run("ClaimEnrollment", {.body = body, .signed_in = false}), 409,
              "runner bridge enrollment unavailable", "bridge_already_registered");
}

TEST(RunnerBridgeHandlerTest, BridgeRoutesNeedTheBridgesOwnToken) {
  Harness h;
  auto [id, token] = h.Claimed();
  auto [other_id, other_token] = h.Claimed();
  struct Case {
    std::string authorization, bridge_id;
    int status;
    std::string error, code;
  } cases[] = {
      {"", id, 401, "runner bridge token is required", "bridge_auth_required"},
      {"bearer " + token, id, 401, "runner bridge token is required", "bridge_auth_required"},
      {"Bearer   ", id, 401, "runner bridge token is required", "bridge_auth_required"},
      {"Bearer rbrtok_unknown", id, 401, "runner bridge token is invalid", "bridge_auth_required"},
      {"Bearer " + token, " ", 400, "bridge id is required", "bridge_invalid_request"},
      {"Bearer " + token, other_id, 404, "runner bridge unavailable", "bridge_unavailable"},
  };
  for (const Case& c : cases) {
    for (const char* op : {"Heartbeat", "Disconnect", "CreateApprovedRoot"}) {
      ExpectCoded(h.Run(op, {.body = R"({"display_name":"r","display_path":"/r"})",
                             .bridge_id = c.bridge_id,
                             .authorization = c.authorization,
                             .signed_in = false}),
                  c.status, c.error, c.code, std::string(op) + " " + c.authorization);
    }
  }
  // Neither bridge was stamped by a request naming the other.
  for (const std::string& b : {id, other_id}) {
    Json listed = h.Listed(b);
    EXPECT_EQ(listed["status"], "disconnected") << b;
    EXPECT_FALSE(listed.contains("last_seen_at")) << b;
  }
}

TEST(RunnerBridgeHandlerTest, BridgeLifecycle) {
  Harness h;
  auto [id, token] = h.Claimed();
  const std::string bearer = "Bearer " + token;
  auto beat = h.Run("Heartbeat", {.bridge_id = id, .authorization = bearer, .signed_in = false});
  ASSERT_EQ(beat.status(), 200) << beat.body();
  Json b = Parse(beat.body());
  EXPECT_EQ(b["status"], "connected");
  EXPECT_TRUE(b.contains("last_seen_at"));

  auto root =
      h.Run("CreateApprovedRoot", {.body = R"({"bridge_id":"rbr_someone_else","account_id":"acct_b",
                                 "display_name":"repo","display_path":"/home/u/repo",
                                 "git_is_repo":true})",
                                   .bridge_id = id,
                                   .authorization = bearer,
                                   .signed_in = false});
  ASSERT_EQ(root.status(), 201) << root.body();
  Json rj = Parse(root.body());
  EXPECT_EQ(rj["bridge_id"], id);
  EXPECT_EQ(rj["account_id"], "acct_a");
  EXPECT_EQ(rj["git_is_repo"], true);
  ExpectCoded(h.Run("CreateApprovedRoot", {.body = R"({"display_name":"repo"})",
                                           .bridge_id = id,
                                           .authorization = bearer,
                                           .signed_in = false}),
              400, "invalid project source request", "bridge_invalid_request");
  ExpectCoded(h.Run("CreateApprovedRoot", {.body = R"({"display_name":"r","x":1})",
                                           .bridge_id = id,
                                           .authorization = bearer,
                                           .signed_in = false}),
              400, "invalid request body", "bridge_invalid_request");

  auto gone = h.Run("Disconnect", {.bridge_id = id, .authorization = bearer, .signed_in = false});
  ASSERT_EQ(gone.status(), 200) << gone.body();
  EXPECT_EQ(Parse(gone.body())["status"], "disconnected");

  auto revoked = h.Run("Revoke", {.bridge_id = id});
  EXPECT_EQ(revoked.status(), 204);
  EXPECT_EQ(revoked.body(), "");
  EXPECT_EQ(h.Listed(id)["status"], "revoked");
  ExpectCoded(h.Run("Heartbeat", {.bridge_id = id, .authorization = bearer, .signed_in = false}),
              401, "runner bridge token is invalid", "bridge_auth_required");
  ExpectCoded(h.Run("Revoke", {.bridge_id = "rbr_unknown"}), 404, "not found",
              "bridge_unavailable");
  ExpectCoded(h.Run("Revoke", {.bridge_id = "  "}), 400, "bridge id is required",
              "bridge_invalid_request");
}

TEST(RunnerBridgeHandlerTest, ListLimitsAndCursor) {
  Harness h;
  for (int i = 0; i < 3; ++i) h.Enroll();
  for (const char* limit : {"0", "101", "abc", "-1", "2x", "1.5", "%2B-2", "%2B%2B2"}) {
    ExpectCoded(h.Run("List", {.query = std::string("limit=") + limit}), 400,
                "limit must be a positive integer up to 100", "bridge_invalid_request", limit);
  }
  EXPECT_EQ(h.Run("List", {.query = "limit=100"}).status(), 200);
  EXPECT_EQ(h.Run("List", {.query = "limit=%2B3"}).status(), 200);
  Json first = Parse(h.Run("List", {.query = "limit=2"}).body());
  ASSERT_EQ(first["bridges"].size(), 2u);
  ASSERT_TRUE(first.contains("next_cursor"));
  Json rest = Parse(
      h.Run("List", {.query = "limit=2&cursor=" + first["next_cursor"].get<std::string>()}).body());
  EXPECT_EQ(rest["bridges"].size(), 1u);
  EXPECT_FALSE(rest.contains("next_cursor"));
  ExpectCoded(h.Run("List", {.query = "cursor=rbr_unknown"}), 404, "not found",
              "bridge_unavailable");
}

TEST(RunnerBridgeHandlerTest, StoreErrorTable) {
  struct Case {
    base::Error error;
    int status;
    std::string code;
  } cases[] = {
      {ErrInvalidProjectSourceRequest, 400, "bridge_invalid_request"},
      {ErrNotFound, 404, "bridge_unavailable"},
      {ErrRunnerBridgeEnrollmentExpired, 401, "bridge_enrollment_expired"},
      {ErrRunnerBridgeEnrollmentUnavailable, 409, "bridge_already_registered"},
      {ErrRunnerBridgeRevoked, 401, "bridge_revoked"},
      {base::Error::New("disk I/O error"), 500, ""},
  };
  for (const Case& c : cases) {
    base::Error wrapped = base::Wrap(c.error, "runnerBridge.Op(x)");
    http::RecordingResponseWriter w;
    writeRunnerBridgeStoreError(w, wrapped);
    EXPECT_EQ(w.status(), c.status) << c.error.message();
    Json j = Parse(w.body());
    EXPECT_EQ(j.value("error", ""), wrapped.message());
    EXPECT_EQ(j.value("code", ""), c.code) << c.error.message();
    EXPECT_EQ(j.contains("code"), !c.code.empty());
  }
}

}  // namespace
}  // namespace velmora::api
