/*
 * Exercises the source classification and the usage tracker against a temporary database instead
 * of a fake store, so the summary queries and foreign keys take part in the results. The fixture
 * seeds two workspaces and gives the first one extra chats and a second session, which lets the
 * totals show what each level includes and leaves out. Turns go in through the tracker; the tests
 * then read them back as raw rows, as totals or as JSON. One test inserts through the repository
 * directly, and another closes the database to provoke read failures.
 */
#include "observability/usage_tracker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/json.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"
#include "storage/usage_log_repository.h"

namespace velmora::observability {
namespace {

const base::Context kCtx = base::Context::Background();

// Each row puts a hint against weaker or misleading ones. The first has an explicit source, padded
// with blanks, that must win over both an "acp" provider type and a "local" catalog.
TEST(ClassifyUsageSourceTest, Table) {
  struct Case {
    // The cases below are filled by position, so the order of these members must match the columns
    // of the table.
    std::string usage_source, provider_type, catalog_source, selected, provider_name, want;
  };
  const Case cases[] = {
      {" byok_provider ", "acp", "local", "", "", "byok_provider"},
      {"velmora_provided_reserved", "llm", "", "", "", "velmora_provided_reserved"},
      {"acp_provider", "llm", "", "", "", "acp_provider"},
      {"other", "acp", "", "", "", "acp_provider"},
      {"", " acp ", "", "", "", "acp_provider"},
      {"", "ACP", "", "", "", "byok_provider"},  // provider type is compared exactly
      {"", "llm", "Local", "", "", "local_custom_provider"},
      {"", "llm", " custom ", "", "", "local_custom_provider"},
      {"", "llm", "local_custom", "", "", "local_custom_provider"},
      {"", "llm", "local_custom_provider", "", "", "local_custom_provider"},
      {"", "llm", "", "", "LOCAL-ollama", "local_custom_provider"},
      {"", "llm", "", " local-lmstudio", "openai", "local_custom_provider"},
      {"", "llm", "static", "", "", "byok_provider"},
      {"", "llm", "", "locally", "", "byok_provider"},
  };
  for (const Case& c : cases) {
    TurnEntry e;
    e.usage_source = c.usage_source;
    e.provider_type = c.provider_type;
    e.catalog_source = c.catalog_source;
    e.selected_provider_id = c.selected;
    e.provider_name = c.provider_name;
    EXPECT_EQ(ClassifyUsageSource(e), c.want)
        << c.usage_source << "|" << c.provider_type << "|" << c.catalog_source << "|" << c.selected
        << "|" << c.provider_name;
  }
}

// Scope a ends up with two sessions: the seeded one holds the seeded chat and chat_a2, and sess_a2
// holds chat_a3. Scope b stays separate, to show that its usage does not leak into a's totals.
class UsageTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = storage::testing::SeedRuntimeScope(*tdb_.db(), "a");
    b_ = storage::testing::SeedRuntimeScope(*tdb_.db(), "b");
    chat_a2_ = storage::testing::AddChat(*tdb_.db(), a_, "chat_a2");
    // A second session of workspace a (on its own project) with its own chat.
    storage::testing::MustExec(*tdb_.db(),
                               "INSERT INTO workspace_projects (id, workspace_id, name, path, "
                               "kind, source, created_at, updated_at) VALUES ('wsp_a2', 'ws_a', "
                               "'p2', '/tmp/wsp_a2', 'folder', 'local', '2025-03-01T09:00:00Z', "
                               "'2025-03-01T09:00:00Z')");
    // Names the project inserted just before, and the chat below names this session, so the three
    // inserts must keep their order.
    storage::testing::MustExec(*tdb_.db(),
                               "INSERT INTO sessions (id, workspace_id, name, created_at, "
                               "last_accessed_at, workspace_project_id) VALUES ('sess_a2', "
                               "'ws_a', 's2', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', "
                               "'wsp_a2')");
    storage::testing::MustExec(*tdb_.db(),
                               "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
                               "VALUES ('chat_a3', 'sess_a2', 'c', '2025-03-01T09:00:00Z', "
                               "'2025-03-01T09:00:00Z')");
    repo_ = storage::NewUsageLogRepository(tdb_.db(), tdb_.rdb());
    tracker_ = std::make_unique<UsageTracker>(NewRepositoryUsageStore(repo_));
  }

  // Every turn carries exactly one cache read token, so an expected cache_read total also tells
  // how many turns had their tokens counted. An empty mode is passed on, leaving the tracker to
  // store "exact".
  TurnEntry Turn(std::string chat, std::string session, int64_t in, int64_t out, double cost,
                 std::string mode = "") {
    TurnEntry e;
    e.chat_id = std::move(chat);
    e.session_id = std::move(session);
    e.token_input = in;
    e.token_output = out;
    e.token_cache_read = 1;
    e.cost = cost;
    e.token_usage_mode = std::move(mode);
    e.provider_type = "llm";
    e.provider_name = "anthropic";
    return e;
  }

  // Reads the table directly, because the tracker offers totals but no single rows. Ordering by
  // rowid returns the rows in the order they were written, which lets tests use rows[0] and
  // rows[1].
  std::vector<storage::UsageLog> AllRows() {
    auto st = tdb_.rdb()->Query(kCtx,
                                "SELECT id, message_id, token_usage_mode, quantity, "
                                "privacy_class, metric_key, metadata, created_at, usage_source, "
                                "event_type FROM usage_log ORDER BY rowid",
                                {});
    EXPECT_TRUE(st);
    std::vector<storage::UsageLog> out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row);
      // Ends the loop on a failed step as well as after the last row; EXPECT_TRUE records a
      // failure but does not stop the loop.
      if (!row || !*row) break;
      storage::UsageLog u;
      // The column numbers follow the SELECT list above, so a change to one needs the same change
      // to the other.
      u.id = st->Text(0);
      u.message_id = st->OptText(1);
      u.token_usage_mode = st->Text(2);
      u.quantity = st->Int64(3);
      u.privacy_class = st->Text(4);
      u.metric_key = st->Text(5);
      u.metadata = st->Text(6);
      u.created_at = st->Text(7);
      u.usage_source = st->Text(8);
      u.event_type = st->Text(9);
      out.push_back(u);
    }
    return out;
  }

  // Declared first and so destroyed last: the repository is built on pointers taken from this
  // database, and the tracker on the repository.
  storage::testing::TempDatabase tdb_;
  storage::testing::RuntimeScope a_, b_;
  std::string chat_a2_;
  std::shared_ptr<storage::UsageLogRepository> repo_;
  std::unique_ptr<UsageTracker> tracker_;
};

TEST_F(UsageTrackerTest, RecordTurnFillsDefaults) {
  TurnEntry plain = Turn(a_.chat_id, a_.session_id, 1, 1, 0);
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, plain));
  // Starts as a copy of the first entry, so the differences between the two rows come from the
  // fields set below.
  TurnEntry given = plain;
  given.quantity = 3;
  given.token_usage_mode = "estimated";
  given.privacy_class = "restricted";
  given.metric_key = "m";
  given.metadata = R"({"k":1})";
  given.provider_type = "acp";
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, given));

  auto rows = AllRows();
  ASSERT_EQ(rows.size(), 2u);
  // A ULID has 26 characters from an alphabet without I, L, O and U, which is why the ranges have
  // gaps.
  const std::regex id_form("ul_[0-9A-HJKMNP-TV-Z]{26}");
  const std::regex time_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  for (const auto& r : rows) {
    EXPECT_TRUE(std::regex_match(r.id, id_form)) << r.id;
    EXPECT_TRUE(std::regex_match(r.created_at, time_form)) << r.created_at;
    EXPECT_FALSE(r.message_id.has_value());
    EXPECT_EQ(r.event_type, "turn_complete");
  }
  // Both rows are likely to fall within one second, so the ids have to differ without help from
  // created_at.
  EXPECT_NE(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].token_usage_mode, "exact");
  EXPECT_EQ(rows[0].quantity, 1);
  EXPECT_EQ(rows[0].privacy_class, "trace_safe");
  EXPECT_EQ(rows[0].metric_key, "turn.provider_usage");
  EXPECT_EQ(rows[0].metadata, "{}");
  // Provider type "llm" and name "anthropic" match no earlier check, which leaves the last
  // fallback. The second row differs through its "acp" type.
  EXPECT_EQ(rows[0].usage_source, "byok_provider");
  EXPECT_EQ(rows[1].token_usage_mode, "estimated");
  EXPECT_EQ(rows[1].quantity, 3);
  EXPECT_EQ(rows[1].privacy_class, "restricted");
  EXPECT_EQ(rows[1].metric_key, "m");
  EXPECT_EQ(rows[1].metadata, R"({"k":1})");
  EXPECT_EQ(rows[1].usage_source, "acp_provider");
}

TEST_F(UsageTrackerTest, InsertErrorsComeBackAsTheStoreGaveThem) {
  // A message id that names no message breaks the foreign key.
  TurnEntry e = Turn(a_.chat_id, a_.session_id, 1, 1, 0);
  e.message_id = "msg_missing";
  auto st = tracker_->RecordTurn(kCtx, e);
  ASSERT_FALSE(st);
  // The message begins with the store's own text: RecordTurn adds no prefix, unlike the read
  // methods. The "ul_" shows that the id was generated before the insert failed.
  EXPECT_TRUE(st.error().message().starts_with("usage_log.Insert(ul_")) << st.error().message();
  // Here it is the chat that does not exist; the session is a real one, so the failure comes from
  // the chat id.
  auto comp =
      tracker_->RecordCompaction(kCtx, "chat_missing", a_.session_id, 1, 2, "acp", "x", "", "", "");
  ASSERT_FALSE(comp);
  EXPECT_TRUE(comp.error().message().starts_with("usage_log.Insert(ul_"));
}

TEST_F(UsageTrackerTest, TotalsAcrossChatsSessionsAndWorkspaces) {
  // The only turn in this test with context numbers. The next turn in the same chat carries zeros,
  // yet the chat must still report 150 of 1000, so a row without context does not replace an
  // earlier one.
  TurnEntry t1 = Turn(a_.chat_id, a_.session_id, 100, 50, 0.25);
  t1.context_used = 150;
  t1.context_size = 1000;
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, t1));
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, Turn(a_.chat_id, a_.session_id, 100, 50, 0.25)));
  // Partial turns count for cost but not for tokens: the 1000 + 1000 here appear in no total
  // below, while the cost of 1.0 and a partial count of 1 do.
  ASSERT_TRUE(
      tracker_->RecordTurn(kCtx, Turn(chat_a2_, a_.session_id, 1000, 1000, 1.0, "estimated")));
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, Turn("chat_a3", "sess_a2", 10, 20, 0.5)));
  ASSERT_TRUE(tracker_->RecordTurn(kCtx, Turn(b_.chat_id, b_.session_id, 7, 7, 7.0)));
  // Compactions add no tokens or cost, but they can supply the context.
  ASSERT_TRUE(tracker_->RecordCompaction(kCtx, chat_a2_, a_.session_id, 40, 200, "acp", "agent", "",
                                         "", R"({"context_before":180})"));

  // The tokens member is the expected sum, written out by hand: input + output + cache_read, as no
  // turn here sets the other two counts.
  struct Case {
    std::string what;
    base::Result<EnhancedUsageResponse> got;
    int64_t input, output, cache_read, tokens, partial;
    double cost;
    std::optional<int64_t> context_used, context_size;
  };
  // Each level adds to the one before. Chat a has two turns of 100 + 50 + 1, giving 302. Session a
  // adds chat_a2, whose partial turn raises the cost from 0.5 to 1.5 but leaves 302 tokens.
  // Workspace a adds sess_a2 with 31 tokens and 0.5, giving 333 and 2.0. The turn in workspace b
  // shows up only in its own 7 + 7 + 1 = 15.
  Case cases[] = {
      {"chat a", tracker_->GetChatUsage(kCtx, a_.chat_id), 200, 100, 2, 302, 0, 0.5, 150, 1000},
      {"chat a2", tracker_->GetChatUsage(kCtx, chat_a2_), 0, 0, 0, 0, 1, 1.0, 40, 200},
      {"chat none", tracker_->GetChatUsage(kCtx, "chat_none"), 0, 0, 0, 0, 0, 0, {}, {}},
      {"session a",
       tracker_->GetSessionUsage(kCtx, a_.session_id),
       200,
       100,
       2,
       302,
       1,
       1.5,
       {},
       {}},
      {"session a2", tracker_->GetSessionUsage(kCtx, "sess_a2"), 10, 20, 1, 31, 0, 0.5, {}, {}},
      {"workspace a",
       tracker_->GetWorkspaceUsage(kCtx, a_.workspace_id),
       210,
       120,
       3,
       333,
       1,
       2.0,
       {},
       {}},
      {"workspace b",
       tracker_->GetWorkspaceUsage(kCtx, b_.workspace_id),
       7,
       7,
       1,
       15,
       0,
       7.0,
       {},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stops before the dereferences below, which need a value in the result.
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(c.got->total_input, c.input);
    EXPECT_EQ(c.got->total_output, c.output);
    EXPECT_EQ(c.got->total_cache_read, c.cache_read);
    EXPECT_EQ(c.got->total_tokens, c.tokens);
    EXPECT_EQ(c.got->partial_turn_count, c.partial);
    EXPECT_EQ(c.got->has_partial_tokens, c.partial > 0);
    EXPECT_DOUBLE_EQ(c.got->total_cost, c.cost);
    EXPECT_EQ(c.got->context_used, c.context_used);
    EXPECT_EQ(c.got->context_size, c.context_size);
  }

  nlohmann::ordered_json chat = *tracker_->GetChatUsage(kCtx, chat_a2_);
  // Compares the whole text, so the key order is checked too. The cost of 1.0 is expected as a
  // plain 1.
  EXPECT_EQ(base::DumpJSON(chat),
            R"({"total_input":0,"total_output":0,"total_cache_read":0,"total_cache_write":0,)"
            R"("total_reasoning":0,"total_tokens":0,"total_cost":1,"has_partial_tokens":true,)"
            R"("partial_turn_count":1,"context_used":40,"context_size":200})");
  nlohmann::ordered_json session = *tracker_->GetSessionUsage(kCtx, "sess_a2");
  // Session totals have no context, and the keys must be missing rather than null.
  EXPECT_FALSE(session.contains("context_used"));
  EXPECT_FALSE(session.contains("context_size"));
}

TEST_F(UsageTrackerTest, LatestContextBreaksSameSecondTiesByInsertOrder) {
  // Rows written within one second share created_at; the later write is the
  // latest context, whichever way the ids happen to sort.
  for (const auto& [id, used] : {std::pair{"ul_zzz", 10}, {"ul_aaa", 20}, {"ul_mmm", 30}}) {
    // The ids are chosen to defeat ordering by id: taking the highest would keep "ul_zzz" and 10
    // after the second insert, and taking the lowest would keep "ul_aaa" and 20 after the third.
    storage::UsageLog row;
    row.id = id;
    row.chat_id = a_.chat_id;
    row.session_id = a_.session_id;
    // The middle row is a compaction, so the rule must hold across both event types.
    row.event_type = used == 20 ? "compaction" : "turn_complete";
    row.context_used = used;
    row.context_size = 100;
    row.metadata = "{}";
    row.created_at = "2025-03-01T10:00:00Z";
    // Goes past the tracker, which would generate its own id and time and so could not force the
    // tie.
    ASSERT_TRUE(repo_->Insert(kCtx, row));
    // Checked after every insert, not just at the end, because each new row must take over at
    // once.
    auto got = tracker_->GetChatUsage(kCtx, a_.chat_id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->context_used, used);
  }
}

TEST_F(UsageTrackerTest, StoreFailuresAreNamedByOperation) {
  // Closing the database makes the reads below fail; the ids in a_ are plain data and remain
  // usable.
  ASSERT_TRUE(tdb_.service().Close());
  struct Case {
    base::Result<EnhancedUsageResponse> got;
    std::string prefix;
  };
  // The chat call fails in its summary query, so its prefix is the one for usage and the context
  // query is not reached.
  Case cases[] = {
      {tracker_->GetChatUsage(kCtx, a_.chat_id), "usage tracker chat usage: "},
      {tracker_->GetSessionUsage(kCtx, a_.session_id), "usage tracker session usage: "},
      {tracker_->GetWorkspaceUsage(kCtx, a_.workspace_id), "usage tracker workspace usage: "},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(c.got.error().message().starts_with(c.prefix)) << c.got.error().message();
  }
}

}  // namespace
}  // namespace velmora::observability
