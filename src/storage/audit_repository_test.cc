/*
 * Runs the audit repository against a temporary database that each test gets afresh. The fixture
 * seeds the workspaces, session and chat that entries refer to; the tests then insert through the
 * repository and read back through its query methods. Raw SQL on the write pool produces states
 * the repository has no method for, such as broken details text or a deleted chat. Several tests
 * match error text as well as sentinels, so changing a message prefix breaks them.
 */
#include "storage/audit_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time_text.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using ::testing::HasSubstr;

class AuditRepositoryTest : public ::testing::Test {
 protected:
  // Parents go in before children: the session names workspace ws and the chat names session s1.
  // The second workspace lets a test show that its entries stay out of the results for ws.
  void SetUp() override {
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't'), ('other', 'o', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO sessions (id, workspace_id, name, created_at, "
                                "last_accessed_at) VALUES ('s1', 'ws', 's', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(
        ctx_,
        "INSERT INTO chats (id, session_id, name, created_at) VALUES ('c1', 's1', 'c', 't')"));
    repo_ = NewAuditRepository(tdb_.db(), tdb_.rdb());
  }

  // The id stays empty, so Insert makes one unless the test sets it first. An empty ts likewise
  // asks Insert for the current time.
  AuditEntry entry(std::string ts, std::string op = "tool_call", std::string status = "success") {
    AuditEntry e;
    e.workspace_id = "ws";
    e.timestamp = std::move(ts);
    e.operation = std::move(op);
    e.status = std::move(status);
    e.actor = "ai";
    return e;
  }

  // Starts from a filter that matches everything in workspace ws and lets the callable narrow it,
  // so that a filter can be written inside a table of cases.
  template <typename F>
  static AuditFilter ws(F&& adjust) {
    AuditFilter f;
    f.workspace_id = "ws";
    adjust(f);
    return f;
  }

  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> ids(const std::vector<AuditEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  }

  // Declared before repo_ and so destroyed after it, because repo_ holds pools taken from this
  // database.
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<AuditRepository> repo_;
};

TEST_F(AuditRepositoryTest, InsertCompletesTheEntryAndDetailsRoundTrip) {
  AuditEntry bare = entry("");
  ASSERT_TRUE(repo_->Insert(ctx_, bare));
  // A ULID is 26 characters long in its text form.
  EXPECT_EQ(bare.id.size(), 26u);
  ASSERT_FALSE(bare.timestamp.empty());
  EXPECT_EQ(bare.timestamp.back(), 'Z');
  auto got = repo_->GetByID(ctx_, bare.id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->timestamp, bare.timestamp);
  EXPECT_FALSE(got->details);
  // Unset optional fields are left out of the JSON altogether, not written as null.
  nlohmann::ordered_json j = *got;
  EXPECT_FALSE(j.contains("details"));
  EXPECT_FALSE(j.contains("session_id"));

  AuditEntry rich = entry("2025-01-02T03:04:05Z");
  rich.id = "mine";
  rich.chat_id = "c1";
  rich.duration_ms = 12;
  rich.details = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"path", "/a"}, {"n", 3}, {"list", {1, 2}}});
  ASSERT_TRUE(repo_->Insert(ctx_, rich));
  auto back = repo_->GetByID(ctx_, "mine");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->details);
  // Compares the JSON values and not the pointers, since the read parses a new object.
  EXPECT_EQ(*back->details, *rich.details);
  EXPECT_EQ(back->duration_ms, 12);
  // The entry's own fields keep their declared order, but the keys inside details come out sorted,
  // as nlohmann::json stores them: path, n, list went in and list, n, path comes out.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*back)),
            R"({"id":"mine","workspace_id":"ws","chat_id":"c1","timestamp":"2025-01-02T03:04:05Z",)"
            R"("operation":"tool_call","status":"success","actor":"ai","duration_ms":12,)"
            R"("details":{"list":[1,2],"n":3,"path":"/a"}})");

  auto missing = repo_->GetByID(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // The table checks refuse a bad status; the id names the entry.
  AuditEntry bad = entry("2025-01-02T03:04:05Z", "x", "maybe");
  bad.id = "bad";
  auto refused = repo_->Insert(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("audit.Insert(bad): CHECK constraint failed"));
  // A failed check must not look like a taken id, or a caller would handle a bad status as a
  // duplicate.
  EXPECT_FALSE(base::Is(refused.error(), ErrDuplicateKey));

  // A taken id is the duplicate-key sentinel, with the database's text kept.
  AuditEntry again = entry("2025-01-02T03:04:05Z");
  again.id = "mine";
  auto taken = repo_->Insert(ctx_, again);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), ErrDuplicateKey));
  EXPECT_TRUE(isUniqueConstraintError(taken.error()));
  EXPECT_THAT(taken.error().message(), HasSubstr("audit.Insert(mine): UNIQUE constraint failed"));
}

TEST_F(AuditRepositoryTest, ListFiltersPagesAndAgreesWithCount) {
  for (int i = 1; i <= 5; ++i) {
    // Entry e1 is stamped on day 1 and e5 on day 5. Odd numbers get operation a and even ones b,
    // so b belongs to e2 and e4.
    AuditEntry e = entry("2025-01-0" + std::to_string(i) + "T10:00:00Z", i % 2 ? "a" : "b");
    e.id = "e" + std::to_string(i);
    ASSERT_TRUE(repo_->Insert(ctx_, e));
  }
  // Has the same time as e3 but lies in the other workspace, so it must not show up in any list or
  // count below.
  AuditEntry foreign = entry("2025-01-03T10:00:00Z");
  foreign.workspace_id = "other";
  ASSERT_TRUE(repo_->Insert(ctx_, foreign));

  // Dereferences without a check, so the texts given to it must parse.
  auto at = [](const char* text) { return *base::ParseTimeText(text); };
  struct Case {
    const char* name;
    AuditFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all, newest first", ws([](AuditFilter&) {}), {"e5", "e4", "e3", "e2", "e1"}},
      {"limit and offset", ws([](AuditFilter& f) { f.limit = 2, f.offset = 2; }), {"e3", "e2"}},
      {"offset without limit", ws([](AuditFilter& f) { f.offset = 3; }), {"e2", "e1"}},
      {"operation", ws([](AuditFilter& f) { f.operation = "b"; }), {"e4", "e2"}},
      {"since and until inclusive",
       ws([&](AuditFilter& f) {
         f.since = at("2025-01-02T10:00:00Z");
         f.until = at("2025-01-04T10:00:00Z");
       }),
       {"e4", "e3", "e2"}},
      // 12:00 at +02:00 is 10:00 UTC: compared as the same instant.
      {"bounds given with an offset",
       ws([&](AuditFilter& f) {
         f.since = at("2025-01-04T12:00:00+02:00");
         // This is 09:59:59 UTC, one second before e5, which therefore stays out. The lower bound
         // equals the time of e4, which is in.
         f.until = at("2025-01-05T11:59:59+02:00");
       }),
       {"e4"}},
  };
  for (const Case& c : cases) {
    auto list = repo_->List(ctx_, c.filter);
    ASSERT_TRUE(list) << c.name << ": " << list.error().message();
    EXPECT_EQ(ids(*list), c.want) << c.name;
    // Count ignores paging, so it equals the length of the list just for cases that set neither
    // limit nor offset.
    if (c.filter.limit == 0 && c.filter.offset == 0) {
      auto n = repo_->Count(ctx_, c.filter);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }
}

TEST_F(AuditRepositoryTest, DeletingAChatKeepsItsEntriesWithoutTheChat) {
  AuditEntry e = entry("2025-01-01T00:00:00Z");
  e.chat_id = "c1";
  e.session_id = "s1";
  ASSERT_TRUE(repo_->Insert(ctx_, e));
  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM chats WHERE id = 'c1'"));
  auto got = repo_->GetByID(ctx_, e.id);
  ASSERT_TRUE(got);
  // Deleting the chat clears the reference and leaves the row; the session was not deleted, so its
  // reference stays.
  EXPECT_FALSE(got->chat_id);
  EXPECT_EQ(got->session_id, "s1");
  // The column is NULL now, and equality does not match NULL, so the old chat id finds nothing.
  EXPECT_EQ(*repo_->Count(ctx_, ws([](AuditFilter& f) { f.chat_id = "c1"; })), 0);
}

TEST_F(AuditRepositoryTest, UndecodableDetailsFailTheRead) {
  // Goes around Insert, which writes details by dumping a parsed value and so cannot produce this
  // text.
  ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                              "INSERT INTO audit_log (id, workspace_id, timestamp, operation, "
                              "status, actor, details) VALUES ('x', 'ws', 't', 'o', 'success', "
                              "'ai', '{broken')"));
  // The list fails as a whole even though the broken row is the only problem.
  auto list = repo_->List(ctx_, ws([](AuditFilter&) {}));
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("audit.List scan: failed to unmarshal details: "));
  auto one = repo_->GetByID(ctx_, "x");
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().message(), HasSubstr("audit.GetByID(x): failed to unmarshal details: "));
}

TEST_F(AuditRepositoryTest, StatsCountByOperationStatusAndTheLatestThirtyDays) {
  auto empty = repo_->GetStats(ctx_, "ws", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  // Without entries the groups are an empty object or array, not null and not left out.
  EXPECT_EQ(base::DumpJSON(nlohmann::ordered_json(*empty)),
            R"({"total":0,"by_operation":{},"by_status":{},"by_day":[]})");

  // 31 distinct days, 2024-12-01 .. 2024-12-31; the last day gets two entries.
  for (int d = 1; d <= 31; ++d) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-12-%02dT08:00:00Z", d);
    // December has 16 odd and 15 even days, and the 31st is the only one with an error.
    AuditEntry e = entry(ts, d % 2 ? "odd" : "even", d == 31 ? "error" : "success");
    ASSERT_TRUE(repo_->Insert(ctx_, e));
  }
  // Odd and successful by default, this raises odd to 17, success from 30 to 31 and the total to
  // 32.
  AuditEntry extra = entry("2024-12-31T23:00:00Z", "odd");
  ASSERT_TRUE(repo_->Insert(ctx_, extra));

  auto stats = repo_->GetStats(ctx_, "ws", std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total, 32);
  EXPECT_EQ(stats->by_operation, (std::map<std::string, int64_t>{{"even", 15}, {"odd", 17}}));
  EXPECT_EQ(stats->by_status, (std::map<std::string, int64_t>{{"error", 1}, {"success", 31}}));
  ASSERT_EQ(stats->by_day.size(), 30u);
  EXPECT_EQ(stats->by_day.front().date, "2024-12-31");
  EXPECT_EQ(stats->by_day.front().count, 2);
  // Of the 31 days the limit of 30 drops the oldest, 1 December.
  EXPECT_EQ(stats->by_day.back().date, "2024-12-02");

  auto since = repo_->GetStats(ctx_, "ws", *base::ParseTimeText("2024-12-30T00:00:00Z"));
  ASSERT_TRUE(since);
  // One entry on the 30th and two on the 31st make three entries on two days.
  EXPECT_EQ(since->total, 3);
  EXPECT_EQ(since->by_day.size(), 2u);
}

}  // namespace
}  // namespace velmora::storage
