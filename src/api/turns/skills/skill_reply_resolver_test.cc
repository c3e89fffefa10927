/*
 * Runs the resolver against a real SQLite store and a temporary worktree that holds one skill,
 * "tidy". The runner side is a local provider whose connection either hands the request to the
 * runner's skill service or plays scripted replies, and it records calls so that tests can tell
 * whether the runner was asked. The tests cover the provider road, the library road, and failures
 * of the resolution, the call and the reply.
 */
#include "api/turns/skills/skill_reply_resolver.h"

#include <gtest/gtest.h>

#include "api/store/sqlite/sqlite_store.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "runnerproto/wire.h"
#include "runnertool/skillops/service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;

// A runner connection whose "skill/resolve" is served by the runner's real
// skill service, through the wire records both ways.
class SkillServiceConn : public execprovider::testing::ScriptedConn {
 public:
  // Serves one method itself and leaves the rest, and everything in scripted mode, to the base
  // class. Params are recorded before they are decoded, so a test can inspect exactly what the
  // resolver sent.
  base::Result<execprovider::Json> Call(const base::Context& ctx, std::string_view method,
                                        const execprovider::Json& params) override {
    if (method != rp::kMethodSkillResolve || scripted) {
      return ScriptedConn::Call(ctx, method, params);
    }
    {
      std::lock_guard l(mu);
      calls.push_back({std::string(method), params});
    }
    VM_ASSIGN_OR_RETURN(auto req, rp::FromJSON<rp::SkillResolveRequest>(params));
    // value() relies on Resolve returning a reply even when the skill is not found: that failure
    // travels inside the reply, which is how the "nope" lookup below gets its message.
    return rp::ToJSON<rp::SkillResolveResponse, execprovider::Json>(svc.Resolve(ctx, req).value());
  }
  skillops::Service svc = skillops::New();
  bool scripted = false;  // answer from `replies` instead
};

// Seeds one workspace, session and chat, and ties the session to the temporary worktree, so that
// resolving scope_.chat_id leads to the SKILL.md written here.
class SkillReplyResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    scope_ = storage::testing::SeedRuntimeScope(*store_->Database().db(), "a");
    // The resolver learns the directory from this column, so the seeded row has to point at the
    // temporary directory before a test runs.
    storage::testing::MustExec(*store_->Database().db(),
                               "UPDATE sessions SET worktree_path = ? WHERE id = ?",
                               {worktree_.path(), scope_.session_id});
    worktree_.Write(".agents/skills/tidy/SKILL.md", "---\nname: tidy\n---\nKeep it tidy.");
    conn_ = std::make_shared<SkillServiceConn>();
    // The factory ignores its argument and hands out the same connection for every target, which
    // lets tests read the calls from conn_.
    provider_ = std::make_shared<execprovider::Local>(
        [conn =
             conn_](std::string_view) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
          return conn;
        });
  }
  void TearDown() override {
    // The store is null when opening it failed in SetUp, and TearDown runs even then.
    if (store_) (void)store_->Close();
  }

  // Members are destroyed in reverse order, so the store goes before the database file and the
  // worktree it refers to.
  storage::testing::TempDatabase tdb_;
  base::testing::TempDir worktree_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::shared_ptr<SkillServiceConn> conn_;
  std::shared_ptr<execprovider::Local> provider_;
};

TEST_F(SkillReplyResolverTest, TheRunnerReadsTheSessionsWorktree) {
  SkillReplyResolverDeps deps{.store = store_, .environment_provider = provider_};
  auto got = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "tidy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "tidy");
  EXPECT_EQ(got->content, "---\nname: tidy\n---\nKeep it tidy.");
  EXPECT_EQ(got->path, worktree_.File(".agents/skills/tidy/SKILL.md"));
  ASSERT_EQ(conn_->calls.size(), 1u);
  const auto& params = conn_->calls[0].params;
  // The worktree has to travel as the hint, together with the path mode, for the runner to search
  // the session's directory.
  EXPECT_EQ(params["project"]["workdir_hint"], worktree_.path());
  EXPECT_EQ(params["project"]["path_mode"], "session_workdir");
  EXPECT_EQ(params["skill_name"], "tidy");

  // The call itself succeeds here. The error comes from the not-ok reply, with the runner's text
  // unchanged.
  auto missing = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "skill \"nope\" not found in workspace or user skill directories");
}

TEST_F(SkillReplyResolverTest, ANotOkReplyOrAFailedCallIsTheError) {
  SkillReplyResolverDeps deps{.store = store_, .environment_provider = provider_};
  conn_->scripted = true;
  // The reply has a code but no message, so the code itself becomes the error text.
  conn_->replies[std::string(rp::kMethodSkillResolve)] =
      execprovider::Json{{"ok", false}, {"error_code", "skill_operation_failed"}};
  auto coded = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "tidy");
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().message(), "skill_operation_failed");

  // The scripted reply from above is still in place; the failure set here takes precedence over
  // it.
  conn_->failures[std::string(rp::kMethodSkillResolve)] = "runner gone";
  auto lost = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "tidy");
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("runner gone"), std::string::npos);

  // A chat that does not exist resolves no session and asks no runner.
  const size_t before = conn_->calls.size();
  // The count is compared with the one taken before, since earlier steps of this test may already
  // have recorded calls.
  EXPECT_FALSE(resolveSkillForReply(base::Context::Background(), deps, "chat_none", "tidy"));
  EXPECT_EQ(conn_->calls.size(), before);
}

// A chat whose session cannot be resolved fails with the client message of
// the resolution, on either road; record ids and paths stay out of the text
// the turn shows its user.
TEST_F(SkillReplyResolverTest, AResolutionFailureIsTheClientMessage) {
  auto library = std::make_shared<const skills::Service>(skills::NewService());
  // One set of dependencies has only a provider, the other only a library. Both must fail alike,
  // because the resolution runs before the roads part.
  const SkillReplyResolverDeps roads[] = {{.store = store_, .environment_provider = provider_},
                                          {.store = store_, .library = library}};
  for (const SkillReplyResolverDeps& deps : roads) {
    auto missing = resolveSkillForReply(base::Context::Background(), deps, "chat_none", "tidy");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "chat context could not be resolved");
  }
  // The chat still resolves to its session after this, but the session has no directory, which
  // gives a different message from an unknown chat.
  storage::testing::MustExec(*store_->Database().db(),
                             "UPDATE sessions SET worktree_path = '' WHERE id = ?",
                             {scope_.session_id});
  for (const SkillReplyResolverDeps& deps : roads) {
    auto no_tree = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "tidy");
    ASSERT_FALSE(no_tree);
    EXPECT_EQ(no_tree.error().message(), "resolved session has no worktree_path");
  }
  // Covers both rounds: neither failure may reach the runner.
  EXPECT_TRUE(conn_->calls.empty());
}

TEST_F(SkillReplyResolverTest, WithoutAProviderTheServersLibraryReadsIt) {
  auto library = std::make_shared<const skills::Service>(skills::NewService());
  SkillReplyResolverDeps deps{.store = store_, .library = library};
  // The resolver passes the name on as it came, so it is the library that accepts "$tidy" for the
  // skill "tidy".
  auto got = resolveSkillForReply(base::Context::Background(), deps, scope_.chat_id, "$tidy");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content, "---\nname: tidy\n---\nKeep it tidy.");
  EXPECT_TRUE(conn_->calls.empty());

  // With only the store set the chat resolves, and the lookup then ends at the absent library.
  auto none =
      resolveSkillForReply(base::Context::Background(), {.store = store_}, scope_.chat_id, "tidy");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "skills are not available on this server");
}

}  // namespace
}  // namespace velmora::api
