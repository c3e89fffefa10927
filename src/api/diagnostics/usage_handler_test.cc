// The usage read routes over a real migrated SQLite file, without an
// authorizer (existence checks only).
#include "api/diagnostics/usage_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

class UsageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.AddAccount("a");
    f_.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f_.AddProject("wsp_1", "ws_1", f_.MakeDir("repo"));
    f_.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    auto c = store_->CreateChat(f_.ctx, CreateChatRequest{.session_id = "sess_1"});
    ASSERT_TRUE(c) << c.error().message();
    chat_ = c->id;
    std::shared_ptr<persistence::UsageLogRepository> repo(store_,
                                                          SQLiteStorePorts(*f_.store).usage);
    usage_ = observability::NewRepositoryUsageStore(repo);
    tracker_ = std::make_shared<observability::UsageTracker>(usage_);
    routes_ = UsageHandlers(std::make_shared<UsageHandler>(
        UsageHandlerOptions{.tracker = tracker_, .usage = usage_, .store = store_}));
  }
  std::pair<int, Json> get(const std::string& op, const std::string& id) {
    http::Request r;
    r.method = "GET";
    r.context = f_.ctx;
    r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    routes_.at(op)(w, r);
    auto parsed = base::ParseJSON(w.body());
    return {w.status(), parsed ? *parsed : Json()};
  }
  void record(int64_t in, int64_t used, int64_t size, const std::string& mode) {
    auto s = tracker_->RecordTurn(f_.ctx, {.chat_id = chat_,
                                           .session_id = "sess_1",
                                           .token_input = in,
                                           .token_output = 1,
                                           .cost = 0.5,
                                           .context_used = used,
                                           .context_size = size,
                                           .token_usage_mode = mode,
                                           .provider_type = "llm",
                                           .provider_name = "openai",
                                           .provider_model = "gpt-4o",
                                           .workspace_id = "ws_1"});
    ASSERT_TRUE(s) << s.error().message();
  }

  testing::StoreFixture f_;
  std::shared_ptr<Store> store_{f_.store.get(), [](auto*) {}};
  std::shared_ptr<observability::UsageStore> usage_;
  std::shared_ptr<observability::UsageTracker> tracker_;
  std::map<std::string, http::Handler> routes_;
  std::string chat_;
};

TEST_F(UsageHandlerTest, MissingAndUnknownIdsAreRefusedByKind) {
  struct Case {
    const char* op;
    const char* id;
    int status;
    const char* error;
  } cases[] = {
      {"GetChatUsage", "", 400, "chat id is required"},
      {"GetSessionUsage", "", 400, "session id is required"},
      {"GetWorkspaceUsage", "", 400, "workspace id is required"},
      {"GetChatEvents", "chat_nope", 404, "chat not found"},
      {"GetChatContext", "' OR 1=1 --", 404, "chat not found"},
      {"GetSessionUsage", "sess_nope", 404, "session not found"},
      {"GetWorkspaceUsage", "ws_nope", 404, "workspace not found"},
  };
  for (const Case& c : cases) {
    auto [status, body] = get(c.op, c.id);
    EXPECT_EQ(status, c.status) << c.op << " " << c.id;
    EXPECT_EQ(body.value("error", ""), c.error) << c.op << " " << c.id;
  }
}

TEST_F(UsageHandlerTest, ANewChatIsZeroAndRecordedTurnsShowInEveryView) {
  auto [s0, empty] = get("GetChatUsage", chat_);
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(empty["total_tokens"], 0);
  EXPECT_EQ(get("GetChatEvents", chat_).second, Json::array());
  EXPECT_EQ(get("GetChatContext", chat_).second, (Json{{"used", 0}, {"size", 0}}));
  EXPECT_EQ(get("GetChatContextSessions", chat_).second["sessions"], Json::array());

  record(10, 100, 1000, "exact");
  record(20, 0, 0, "estimated");  // no context: the earlier window stands
  auto [s1, totals] = get("GetWorkspaceUsage", "ws_1");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(get("GetSessionUsage", "sess_1").second["total_input"], totals["total_input"]);
  EXPECT_EQ(get("GetChatContext", chat_).second, (Json{{"used", 100}, {"size", 1000}}));

  auto [s2, rows] = get("GetChatEvents", chat_);
  ASSERT_EQ(s2, 200);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["token_input"], 10);
  EXPECT_EQ(rows[1]["token_usage_mode"], "estimated");
  std::vector<std::string> keys;
  for (auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "chat_id", "context_size", "context_used", "cost", "created_at", "event_type",
                      "id", "process_id", "provider_model", "provider_name", "provider_type",
                      "session_id", "token_cache_read", "token_cache_write", "token_input",
                      "token_output", "token_reasoning", "token_usage_mode"}));
}

TEST(UsageContextSessionsTest, LabelsFollowTheProviderAndModel) {
  struct Case {
    const char* type;
    const char* name;
    const char* model;
    const char* label;
  } cases[] = {
      {"llm", "anthropic", "claude-sonnet-4-20250514", "sonnet-4 \u00b7 Anthropic"},
      {"llm", "openai", "gpt-4o", "4o \u00b7 OpenAI"},
      {"llm", "google", "gemini-2.0-flash", "2.0-flash \u00b7 Google"},
      {"llm", "lab", "gpt-", "gpt- \u00b7 lab"},
      {"llm", "", "m-12345678", "m \u00b7 "},
      {"acp", "codex-acp", "gpt-5", "Codex CLI"},
      {"acp", "my-agent", "", "my-agent"},
      {"llm", "", "", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(friendlyLabel(c.type, c.name, c.model), c.label) << c.name << " " << c.model;
  }
}

TEST(UsageContextSessionsTest, BoundariesOpenStretchesAndOnlyTurnsCount) {
  auto row = [](const char* event, const char* model, int64_t in, const char* mode = "exact",
                int64_t used = 0, int64_t size = 0) {
    return persistence::UsageLog{.event_type = event,
                                 .token_input = in,
                                 .token_output = 1,
                                 .cost = 0.25,
                                 .context_used = used,
                                 .context_size = size,
                                 .token_usage_mode = mode,
                                 .provider_type = "llm",
                                 .provider_name = "openai",
                                 .provider_model = model,
                                 .process_id = "p1",
                                 .created_at = "2025-03-01T09:00:00Z"};
  };
  EXPECT_EQ(buildContextSessions({row("compaction", "gpt-4o", 5)}),
            (nlohmann::ordered_json{{"sessions", nlohmann::ordered_json::array()},
                                    {"totals",
                                     {{"input_tokens", 0},
                                      {"output_tokens", 0},
                                      {"cache_read_tokens", 0},
                                      {"cache_write_tokens", 0},
                                      {"reasoning_tokens", 0},
                                      {"total_tokens", 0},
                                      {"cost", 0.0},
                                      {"has_partial_tokens", false},
                                      {"partial_turn_count", 0}}}}));
  auto got = buildContextSessions({
      row("compaction", "gpt-4o", 100),  // before any boundary: nowhere
      row("turn_complete", "gpt-4o", 10, "exact", 50, 1000),
      row("turn_complete", "gpt-4o", 20, "", 0, 0), row("compaction", "gpt-4o", 7),
      row("turn_complete", "gpt-4.1", 30, "estimated"),
      row("turn_complete", "gpt-4o", 40),  // switching back opens another one
  });
  auto& sessions = got["sessions"];
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["turn_count"], 2);
  EXPECT_EQ(sessions[0]["events"].size(), 3u);  // the compaction row included
  EXPECT_EQ(sessions[0]["usage"]["input_tokens"], 30);
  EXPECT_EQ(sessions[0]["context"], (nlohmann::ordered_json{{"used", 50}, {"size", 1000}}));
  EXPECT_EQ(sessions[1]["index"], 1);
  EXPECT_EQ(sessions[1]["usage"]["input_tokens"], 0);
  EXPECT_EQ(sessions[1]["usage"]["has_partial_tokens"], true);
  EXPECT_FALSE(sessions[1].contains("context"));
  EXPECT_EQ(sessions[2]["label"], "4o \u00b7 OpenAI");
  EXPECT_EQ(got["totals"]["input_tokens"], 70);
  EXPECT_EQ(got["totals"]["total_tokens"], 70 + 3);  // the partial turn adds no output
  EXPECT_EQ(got["totals"]["partial_turn_count"], 1);
  EXPECT_DOUBLE_EQ(got["totals"]["cost"].get<double>(), 1.0);
}

}  // namespace
}  // namespace velmora::api
