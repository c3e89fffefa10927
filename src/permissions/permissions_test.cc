/*
 * Exercises how permission grants are stored and how a request is decided against them, over a
 * temporary database. The fixture builds one repository, lays the state port over it and hands
 * that port to both the manager that writes and the checker that reads, so a grant made in a test
 * is seen by the next check. Grants are made one after another because creation order settles
 * ties. The pattern, command and specificity rules are also tested directly, without a database.
 */
#include "permissions/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/time_text.h"
#include "state/permissionstate/repository.h"
#include "storage/permission_repository.h"
#include "storage/testing.h"

namespace velmora::permissions {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// Grants over a real migrated database: one workspace "ws" with chats c1 and
// c2, made through the state port with a clock that moves one second per
// grant, so "newest first" is well defined.
class GrantFixture : public ::testing::Test {
 protected:
  // Inserts parents before children: the session names "ws" and both chats name "s1". A failed
  // ASSERT here makes the framework skip the test body, so no test runs against half-built data.
  void SetUp() override {
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO workspaces (id, name, created_at, last_accessed_at) "
                                "VALUES ('ws', 'w', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO sessions (id, workspace_id, name, created_at, "
                                "last_accessed_at) VALUES ('s1', 'ws', 's', 't', 't')"));
    ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                                "INSERT INTO chats (id, session_id, name, created_at) VALUES "
                                "('c1', 's1', 'c', 't'), ('c2', 's1', 'c', 't')"));
    repo_ = std::shared_ptr<storage::PermissionRepository>(
        storage::NewPermissionRepository(tdb_.db(), tdb_.rdb()));
    state_ = permissionstate::NewStorageAdapter(repo_);
    // The lambda returns the time after adding the second, so two readings never give the same
    // stamp. It changes now_ through the captured fixture, which ties the manager to the fixture's
    // lifetime.
    manager_ = std::make_shared<Manager>(std::make_shared<ManagerRepositoryOverState>(state_),
                                         [this] { return now_ += std::chrono::seconds(1); });
    checker_ = NewCheckerFromState(state_);
  }

  // Manager::Manager wants a ManagerRepository; the public factory fixes the
  // clock, so the fixture wraps the state port itself.
  struct ManagerRepositoryOverState : ManagerRepository {
    explicit ManagerRepositoryOverState(std::shared_ptr<permissionstate::Repository> s)
        : s(std::move(s)) {}
    base::Result<std::string> Create(const base::Context& ctx,
                                     const storage::Permission& g) override {
      return s->Create(ctx, g);
    }
    base::Status Delete(const base::Context& ctx, std::string_view id) override {
      // The port's error passes through untouched; the revoke test depends on that when it looks
      // for ErrNotFound on a missing grant.
      return s->Delete(ctx, id);
    }
    // This and the two bulk deletes below report zero rows without touching the state, so rows
    // stay in place if a test reaches them through this adapter.
    base::Result<int64_t> DeleteByChat(const base::Context&, std::string_view) override {
      return 0;
    }
    base::Result<int64_t> DeleteByWorkspace(const base::Context&, std::string_view) override {
      return 0;
    }
    base::Result<int64_t> DeleteExpired(const base::Context&) override { return 0; }
    base::Result<storage::Permission> GetByID(const base::Context& ctx,
                                              std::string_view id) override {
      return s->Get(ctx, id);
    }
    base::Result<std::vector<storage::Permission>> ListByChat(const base::Context& ctx,
                                                              std::string_view chat) override {
      return s->ListByChat(ctx, chatdomain::ChatID(std::string(chat)));
    }
    base::Result<std::vector<storage::Permission>> ListByWorkspace(
        const base::Context& ctx, std::string_view ws,
        const std::optional<std::string>& level) override {
      return s->ListByWorkspace(ctx, chatdomain::WorkspaceID(std::string(ws)), level);
    }
    std::shared_ptr<permissionstate::Repository> s;
  };

  // Grants in workspace "ws" unless the request names another. The check is not fatal, because a
  // function that returns a value cannot use ASSERT; a failed grant marks the test as failed,
  // yields "" and lets the caller go on.
  std::string grant(GrantRequest r) {
    if (r.workspace_id.empty()) r.workspace_id = "ws";
    auto g = manager_->Grant(ctx_, r);
    EXPECT_TRUE(g.has_value()) << g.error().message();
    return g ? g->id : "";
  }

  // Declared first so that it is destroyed last, after the repository, port, manager and checker
  // members that work over it.
  storage::testing::TempDatabase tdb_;
  base::Context ctx_;
  // Starting an hour back leaves room for the one-second steps, so creation times made by the
  // manager stay behind the real clock.
  Clock::time_point now_ = Clock::now() - std::chrono::hours(1);
  std::shared_ptr<storage::PermissionRepository> repo_;
  std::shared_ptr<permissionstate::Repository> state_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Checker> checker_;
};

// All grants are stored before the first case runs, so each row of the table is decided against
// the whole set. A new grant for an existing tool kind can therefore change the answer of rows
// that seem unrelated.
TEST_F(GrantFixture, CheckDecidesByLevelThenSpecificityThenOrder) {
  // Taken from the real clock, not from now_, since the checker is built without the fixture's
  // clock. Five minutes either way keeps a slow run from turning a live grant into an expired one.
  const auto past = Clock::now() - std::chrono::minutes(5);
  const auto future = Clock::now() + std::chrono::minutes(5);
  // Maps a readable label to the generated row id; the case table refers to grants by these
  // labels.
  std::map<std::string, std::string> id;
  auto ws = [](std::string kind, std::string type, std::string value, std::string decision) {
    return GrantRequest{.scope_level = "workspace",
                        .tool_kind = std::move(kind),
                        .scope_type = std::move(type),
                        .scope_value = std::move(value),
                        .decision = std::move(decision)};
  };
  // These three overlap on purpose. For "src/secret.txt" without a chat grant, all of them match
  // with 10, 100 and 50, and the path deny wins at 100; for "lib/b.txt" only the global one is
  // left.
  id["ws global allow"] = grant(ws("edit", "global", "", "allow"));
  id["ws path deny"] = grant(ws("edit", "path", "src/secret.txt", "deny"));
  id["ws pattern allow"] = grant(ws("edit", "pattern", "src/**", "allow"));
  auto expired = ws("edit", "path", "src/old.txt", "deny");
  // Grant accepts an expiry that has already passed, so the row really is stored and it is the
  // check that has to leave it out.
  expired.expires_at = past;
  id["ws expired path"] = grant(expired);
  auto live = ws("edit", "path", "src/new.txt", "deny");
  live.expires_at = future;
  id["ws live path"] = grant(live);
  // Must be made before the "git push" grant. Both score 50 and both match "git push origin", so
  // creation order alone gives the deny; swapped, the same case would answer allow.
  id["ws cmd git allow (older)"] = grant(ws("execute", "command", "git", "allow"));
  id["ws cmd git push deny (newer)"] = grant(ws("execute", "command", "git push", "deny"));
  id["ws md pattern allow"] = grant(ws("read", "pattern", "**/*.md", "allow"));
  id["ws test pattern deny"] = grant(ws("read", "pattern", "**/test/*.txt", "deny"));
  // Matches even an empty command, unlike the "git" grants above: "fetch" with no command is
  // allowed, while "execute" with no command asks.
  id["ws star cmd allow"] = grant(ws("fetch", "command", "*", "allow"));
  // An empty value is no wildcard. The empty pattern matches nothing, so "think" asks, and the
  // empty path below matches only an empty path: "move" is allowed at 100 for "" but asks for "a".
  id["ws empty pattern deny"] = grant(ws("think", "pattern", "", "deny"));
  id["ws empty path allow"] = grant(ws("move", "path", "", "allow"));
  // Denies just as the workspace path grant does for "src/secret.txt", so the decision alone
  // cannot show which one was used; the matched id and the specificity of 10 instead of 100 do.
  id["c1 global deny"] = grant({.chat_id = "c1",
                                .scope_level = "chat",
                                .tool_kind = "edit",
                                .scope_type = "global",
                                .decision = "deny"});
  // An expiry the storage layer cannot parse never expires.
  storage::Permission odd{.id = storage::GeneratePermissionID(),
                          .scope_level = "workspace",
                          .workspace_id = "ws",
                          .tool_kind = "edit",
                          .scope_type = "path",
                          .scope_value = "src/odd.txt",
                          .decision = "deny",
                          .created_at = base::FormatTimeText(Clock::now()),
                          .expires_at = "yesterday"};
  // Written straight to the repository because a GrantRequest carries its expiry as a time point
  // and could not hold the text "yesterday".
  ASSERT_TRUE(repo_->Create(ctx_, odd).has_value());
  id["ws unparseable expiry"] = odd.id;

  struct Case {
    const char* chat;
    const char* kind;
    const char* path;
    const char* command;
    const char* decision;
    const char* grant;  // "" for ask
    int specificity;
  } cases[] = {
      // A chat grant wins over every workspace grant, whatever its specificity.
      {"c1", "edit", "src/secret.txt", "", "deny", "c1 global deny", 10},
      {"c2", "edit", "src/secret.txt", "", "deny", "ws path deny", 100},
      {"", "edit", "src/a/b.txt", "", "allow", "ws pattern allow", 50},
      {"", "edit", "lib/b.txt", "", "allow", "ws global allow", 10},
      // Expired grants are skipped; the next best decides.
      {"", "edit", "src/old.txt", "", "allow", "ws pattern allow", 50},
      {"", "edit", "src/new.txt", "", "deny", "ws live path", 100},
      {"", "edit", "src/odd.txt", "", "deny", "ws unparseable expiry", 100},
      // One rank: the newer grant decides, a deny has no precedence of its own.
      {"", "execute", "", "git push origin", "deny", "ws cmd git push deny (newer)", 50},
      {"", "execute", "", "git status", "allow", "ws cmd git allow (older)", 50},
      {"", "execute", "", "gitk", "ask", "", 0},
      {"", "execute", "", "", "ask", "", 0},
      {"", "fetch", "", "", "allow", "ws star cmd allow", 50},
      {"", "Edit", "lib/b.txt", "", "ask", "", 0},
      {"", "read", "docs/x/readme.md", "", "allow", "ws md pattern allow", 50},
      {"", "read", "a/test/x.txt", "", "ask", "", 0},
      {"", "think", "anything", "", "ask", "", 0},
      {"", "move", "", "", "allow", "ws empty path allow", 100},
      {"", "move", "a", "", "ask", "", 0},
      {"", "nothing", "a", "", "ask", "", 0},
  };
  for (const auto& c : cases) {
    CheckResult r = checker_->Check(ctx_, "ws", c.chat, c.kind, c.path, c.command);
    // Names the case in each failure message until the iteration ends; without it a failed
    // expectation would not tell which row of the table it came from.
    SCOPED_TRACE(std::string(c.kind) + " " + c.path + c.command + " chat=" + c.chat);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.specificity, c.specificity);
    // An undecided request is compared as a whole, so no field may keep a trace of a rejected
    // candidate. The continue also keeps the empty label away from the map lookup below.
    if (std::string(c.grant).empty()) {
      EXPECT_EQ(r, (CheckResult{"ask", "", "", 0, "no stored permission found"}));
      continue;
    }
    // The map's operator[] adds an empty id for an unknown label, so a misspelled label in the
    // table shows up as a mismatch here.
    EXPECT_EQ(r.matched_id, id[c.grant]) << c.grant;
    // The expected level is read from the label, so labels of chat grants must start with "c1" and
    // those of workspace grants must not.
    const bool chat = std::string(c.grant).starts_with("c1");
    EXPECT_EQ(r.scope_level, chat ? "chat" : "workspace");
    EXPECT_EQ(r.reason, chat ? "chat-scoped permission" : "workspace-scoped permission");
  }
}

// Check returns a plain result with no error channel, so a failed read has to end as a decision.
// The stored global allow would cover this request; getting "ask" shows that the dropped table led
// to no grant, not to a stale one.
TEST_F(GrantFixture, CheckTreatsRepositoryFailureAsNoCandidates) {
  grant({.scope_level = "workspace",
         .tool_kind = "edit",
         .scope_type = "global",
         .decision = "allow"});
  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DROP TABLE permissions"));
  EXPECT_EQ(checker_->Check(ctx_, "ws", "c1", "edit", "a", "").decision, "ask");
}

TEST(PatternRuleTest, Examples) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"src/**", "src/a/b.txt", true},
      {"src/**/*.txt", "src/b.txt", true},
      {"src/**/*.txt", "lib/b.txt", false},
      {"**/*.md", "docs/x/readme.md", true},
      {"**/test/*.txt", "a/test/x.txt", false},
      {"*.txt", "cmd/app.txt", false},
      {"*.txt", "app.txt", true},
      {"src/**/", "src/a", true},
      {"s?c/**", "src/a", false},   // the prefix is literal
      {"**/a/**", "x/a/b", false},  // two "**" never match
      {"**/b/c", "x/b/c", true},    // literal suffix
      {"**/*.md", "docs/", false},
      {"**/docs", "x/docs/", true},  // trailing slashes leave the last element
      {"", "a", false},
      {"*", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // A scope without a wildcard matches the same command or one that continues after a space: "git
  // status" passes, "gitk" and a tab after "git" do not. With a wildcard the slash still stops
  // "*", so "npm *" refuses "npm run a/b".
  struct Cmd {
    const char* scope;
    const char* command;
    bool match;
  } cmds[] = {
      {"git", "git", true},
      {"git", "git status", true},
      {"git", "gitk", false},
      {"git", "git\tstatus", false},
      {"", "", false},
      {"npm *", "npm test", true},
      {"npm *", "npm run a/b", false},
      {"*", "", true},
  };
  for (const auto& c : cmds) {
    EXPECT_EQ(matchCommand(c.scope, c.command), c.match) << c.scope << " ~ " << c.command;
  }
  // Patterns and commands share a rank, which leaves age to decide between them. The names are
  // case-sensitive: "Global" falls to 0, below each known type.
  EXPECT_EQ(calculateSpecificity("path"), 100);
  EXPECT_EQ(calculateSpecificity("pattern"), 50);
  EXPECT_EQ(calculateSpecificity("command"), 50);
  EXPECT_EQ(calculateSpecificity("global"), 10);
  EXPECT_EQ(calculateSpecificity("Global"), 0);
}

TEST_F(GrantFixture, GrantAnswersTheStoredRow) {
  // Workspace level drops a chat id; an equal workspace grant updates the
  // one row of its key, and Grant answers that row's id.
  const std::string a = grant({.chat_id = "c1",
                               .scope_level = "workspace",
                               .tool_kind = "read",
                               .scope_type = "global",
                               .decision = "allow"});
  const std::string b = grant({.scope_level = "workspace",
                               .tool_kind = "read",
                               .scope_type = "global",
                               .decision = "allow"});
  EXPECT_EQ(a, b);
  auto got = manager_->GetByID(ctx_, a);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->chat_id.has_value());
  EXPECT_EQ(manager_->ListByWorkspace(ctx_, "ws")->size(), 1u);

  // A chat grant of an existing key updates that row: Grant answers its id.
  const std::string first = grant({.chat_id = "c1",
                                   .scope_level = "chat",
                                   .tool_kind = "edit",
                                   .scope_type = "path",
                                   .scope_value = "x",
                                   .decision = "allow"});
  // Calls the manager directly because the checks below need the whole returned row, and the
  // helper gives only its id. Chat, level, kind, type and value repeat the first grant; decision,
  // expiry and author differ.
  auto second = manager_->Grant(ctx_, {.workspace_id = "ws",
                                       .chat_id = "c1",
                                       .scope_level = "chat",
                                       .tool_kind = "edit",
                                       .scope_type = "path",
                                       .scope_value = "x",
                                       .decision = "deny",
                                       .expires_at = Clock::now() + std::chrono::hours(1),
                                       .created_by = "me"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first);
  auto stored = manager_->GetByID(ctx_, second->id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->decision, "deny");
  EXPECT_EQ(stored->created_by, std::optional<std::string>("me"));
  // The clock has moved on since the first grant, so these comparisons catch an answer whose times
  // differ from what the updated row holds.
  EXPECT_EQ(stored->expires_at, second->expires_at);
  EXPECT_EQ(stored->created_at, second->created_at);
  EXPECT_EQ(manager_->ListByChat(ctx_, "c1")->size(), 1u);
  // Twenty characters ending in "Z" is a UTC time in whole seconds: ten for the date, one "T",
  // eight for the time and the "Z". Stamps this coarse are why the fixture's clock steps by a full
  // second.
  EXPECT_TRUE(second->created_at.ends_with("Z"));
  EXPECT_EQ(second->created_at.size(), 20u);

  // Level chat without a chat: the table refuses, the error passes unchanged.
  auto refused = manager_->Grant(ctx_, {.workspace_id = "ws",
                                        .scope_level = "chat",
                                        .tool_kind = "edit",
                                        .scope_type = "global",
                                        .decision = "allow"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("permission.Create("));

  // Revoke through the state port: a missing grant is its own not-found.
  ASSERT_TRUE(manager_->Revoke(ctx_, first));
  // Revoking twice is an error, not a silent success, so a caller can tell that nothing was
  // removed.
  auto gone = manager_->Revoke(ctx_, first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "permission state: not found");
  EXPECT_TRUE(base::Is(gone.error(), permissionstate::ErrNotFound));
  auto missing = state_->Get(ctx_, first);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), permissionstate::ErrNotFound));
}

// Runs the manager on the storage repository without the state port. A missing id then does not
// count as permissionstate::ErrNotFound, so code that tests for that error needs a manager built
// over the port.
TEST_F(GrantFixture, PlainManagerOverStorageKeepsStorageErrors) {
  auto m = NewManager(repo_);
  auto missing = m->GetByID(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), permissionstate::ErrNotFound));
  auto g = m->Grant(ctx_, {.workspace_id = "ws",
                           .scope_level = "workspace",
                           .tool_kind = "read",
                           .scope_type = "global",
                           .decision = "allow"});
  ASSERT_TRUE(g.has_value());
  // A checker built separately over the same repository finds the grant, so the two share nothing
  // but the stored rows.
  EXPECT_EQ(NewChecker(repo_)->Check(ctx_, "ws", "", "read", "x", "").matched_id, g->id);
}

}  // namespace
}  // namespace velmora::permissions
