// The audit read routes over a real migrated SQLite file and the real
// authorizer.
#include "api/diagnostics/audit_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using testing::As;

// Requests go through the map AuditHandlers returns, so the name binding is tested along with the
// handlers. Member order matters: f_ owns the store and is declared first, so it is built before
// and destroyed after the pointers taken from it.
class AuditHandlerTest : public ::testing::Test {
 protected:
  // Both workspaces are added under acct_a and b is tied to neither, which makes b the caller the
  // tests expect to be refused.
  void SetUp() override {
    f_.AddAccount("a");
    f_.AddAccount("b");
    f_.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f_.AddMember("ws_1", "acct_a", "user_a");
    f_.AddWorkspace("ws_2", "W", "2025-03-01T09:00:00Z", "acct_a");
    // The aliasing constructor points at the store's audit port while sharing store_'s control
    // block, so repo_ owns nothing of its own.
    repo_ =
        std::shared_ptr<persistence::AuditRepository>(store_, SQLiteStorePorts(*f_.store).audit);
    routes_ = AuditHandlers(std::make_shared<AuditHandler>(
        AuditHandlerOptions{.repository = repo_, .store = store_, .authorizer = authz_}));
  }
  // Inserts one entry and returns its id, which is left unset here and read back after Insert has
  // filled it in.
  std::string add(const std::string& ws, const std::string& at, const std::string& op = "tool_call",
                  const std::string& status = "success") {
    persistence::AuditEntry e{
        .workspace_id = ws, .timestamp = at, .operation = op, .status = status, .actor = "ai"};
    auto s = repo_->Insert(f_.ctx, e);
    EXPECT_TRUE(s) << s.error().message();
    return e.id;
  }
  // The id fills the one path value the routes read: a workspace for the list and stats, an entry
  // for GetAuditEntry. The query is passed raw, so its values must be percent-encoded.
  http::RecordingResponseWriter call(const std::string& op, const std::string& id,
                                     const std::string& query = "", const std::string& who = "a") {
    http::Request r;
    r.method = "GET";
    r.context = As(who);
    r.raw_query = query;
    r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes_.at(op)(w, r);
    return w;
  }
  // A body that is not JSON, such as a plain text error, gives null, so the comparisons that
  // follow fail.
  Json json(const http::RecordingResponseWriter& w) {
    auto parsed = base::ParseJSON(w.body());
    return parsed ? *parsed : Json();
  }

  testing::StoreFixture f_;
  // The empty deleter leaves ownership with f_.store; without it the store would be freed twice.
  std::shared_ptr<Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceAuthorizer> authz_ = NewWorkspaceAuthorizer(store_);
  std::shared_ptr<persistence::AuditRepository> repo_;
  std::map<std::string, http::Handler> routes_;
};

// A value that is not a positive number falls to the default, while a limit above the cap is cut
// to it. Of a repeated key the first counts, so offset=4&offset=9 gives 4.
TEST_F(AuditHandlerTest, PagingValuesFallBackToTheirDefaultsAndBounds) {
  struct Case {
    const char* query;
    int64_t limit, offset;
  } cases[] = {
      {"", 50, 0},           {"limit=0", 50, 0},          {"limit=-5", 50, 0},
      {"limit=abc", 50, 0},  {"limit=7x", 50, 0},         {"limit=500", 200, 0},
      {"limit=200", 200, 0}, {"limit=3&offset=-1", 3, 0}, {"offset=4&offset=9", 50, 4},
  };
  for (const Case& c : cases) {
    auto w = call("ListAuditEntries", "ws_1", c.query);
    ASSERT_EQ(w.status(), 200) << c.query;
    Json body = json(w);
    EXPECT_EQ(body["limit"], c.limit) << c.query;
    EXPECT_EQ(body["offset"], c.offset) << c.query;
    EXPECT_EQ(body["entries"], Json::array()) << c.query;
    EXPECT_EQ(body["total"], 0) << c.query;
  }
  Json stats = json(call("GetAuditStats", "ws_1"));
  EXPECT_EQ(stats, (Json{{"total", 0},
                         {"by_operation", Json::object()},
                         {"by_status", Json::object()},
                         {"by_day", Json::array()}}));
}

// Entries of ws_1 stand at 09:30Z and 10:30Z. As text, 12:00+02:00 sorts after both and would find
// none; as the instant 10:00Z it finds the later one. Both bounds are inclusive, so since and
// until set to the two timestamps count both entries.
TEST_F(AuditHandlerTest, TimeFiltersCompareInstantsNotTexts) {
  add("ws_1", "2025-03-01T09:30:00Z");
  add("ws_1", "2025-03-01T10:30:00Z", "command_exec", "error");
  add("ws_2", "2025-03-01T10:45:00Z");  // another workspace never shows
  struct Case {
    const char* query;
    int64_t total;
  } cases[] = {
      {"since=2025-03-01T12:00:00%2B02:00", 1},    // 10:00Z
      {"until=2025-03-01T11:00:00.5%2B01:00", 1},  // 10:00:00.5Z
      {"since=2025-03-01T09:30:00Z&until=2025-03-01T10:30:00Z", 2},
      {"since=2025-03-01", 2},  // not RFC 3339: ignored
      {"since=tomorrow", 2},
      {"operation=command_exec", 1},
      {"status=error&operation=tool_call", 0},
      {"operation=%27%20OR%201%3D1%20--", 0},
  };
  for (const Case& c : cases) {
    Json body = json(call("ListAuditEntries", "ws_1", c.query));
    EXPECT_EQ(body["total"], c.total) << c.query;
    EXPECT_EQ(body["entries"].size(), static_cast<size_t>(c.total)) << c.query;
  }
  // The offset skips the newest entry, and total still counts the whole match.
  Json page = json(call("ListAuditEntries", "ws_1", "limit=1&offset=1"));
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["timestamp"], "2025-03-01T09:30:00Z");  // newest first
  // 11:00+01:00 is 10:00Z, so the stats count the 10:30Z error and leave out the 09:30Z success.
  Json stats = json(call("GetAuditStats", "ws_1", "since=2025-03-01T11:00:00%2B01:00"));
  EXPECT_EQ(stats["total"], 1);
  EXPECT_EQ(stats["by_status"], (Json{{"error", 1}}));

  // A sound time no time point holds is refused: ignored, it would list
  // every entry for a bound that excludes them all. The last instant held
  // still filters.
  struct Refused {
    const char* op;
    const char* query;
    const char* body;
  } refused[] = {
      {"ListAuditEntries", "since=2999-01-01T00:00:00Z", "since is out of range\n"},
      {"ListAuditEntries", "until=0000-01-01T00:00:00Z", "until is out of range\n"},
      {"ListAuditEntries", "since=2025-03-01T09:30:00Z&until=9999-12-31T23:59:59Z",
       "until is out of range\n"},
      {"GetAuditStats", "since=2999-01-01T00:00:00Z", "since is out of range\n"},
  };
  for (const Refused& c : refused) {
    auto w = call(c.op, "ws_1", c.query);
    EXPECT_EQ(w.status(), 400) << c.op << " " << c.query;
    EXPECT_EQ(w.body(), c.body) << c.op << " " << c.query;
  }
  // A signed 64-bit count of nanoseconds since 1970 runs out at 23:47:16.85 on this day, so the
  // bound still parses and simply matches nothing.
  EXPECT_EQ(json(call("ListAuditEntries", "ws_1", "since=2262-04-11T23:47:16Z"))["total"], 0);
  EXPECT_EQ(json(call("GetAuditStats", "ws_1", "since=2262-04-11T23:47:16Z"))["total"], 0);
}

TEST_F(AuditHandlerTest, ErrorsArePlainTextAndAnEntryChecksItsWorkspace) {
  const std::string mine = add("ws_1", "2025-03-01T09:30:00Z");
  // Belongs to ws_2, so the 403 for b shows that the entry's own workspace is what gets
  // authorized.
  const std::string theirs = add("ws_2", "2025-03-01T09:30:00Z");
  EXPECT_EQ(json(call("GetAuditEntry", mine))["id"], mine);

  struct Case {
    const char* op;
    std::string id;
    std::string who;
    int status;
    const char* body;
  } cases[] = {
      {"GetAuditEntry", "", "a", 400, "audit entry id is required\n"},
      {"GetAuditEntry", "aud_nope", "a", 404, "audit entry not found\n"},
      {"GetAuditEntry", theirs, "b", 403, "forbidden\n"},
      {"ListAuditEntries", "", "a", 400, "workspace_id is required\n"},
  };
  // The header checks cover the 403 of the authorization step as well as the handler's own errors.
  for (const Case& c : cases) {
    auto w = call(c.op, c.id, "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.op << " " << c.id;
    EXPECT_EQ(w.body(), c.body) << c.op << " " << c.id;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << c.id;
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff") << c.id;
  }
  // A workspace the caller may not use answers through the shared writer.
  EXPECT_EQ(call("ListAuditEntries", "ws_2", "", "b").status(), 403);
  // The default caller a is asking here, so an unknown workspace is 404 where a known but foreign
  // one is 403.
  EXPECT_EQ(call("ListAuditEntries", "ws_nope").status(), 404);
}

}  // namespace
}  // namespace velmora::api
