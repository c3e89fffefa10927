/*
 * Checks how the repository turns a selector into an execution target, and how it stores the
 * bindings and intents kept per chat. Each test works through a RepositoryFixture, which supplies
 * the repository, the context and a clock that tests move by hand. The resolution test alters an
 * environment and runner pair before storing it, so a refusal comes from stored state or from the
 * selector. The other two tests run as one sequence on a single fixture, where later expectations
 * depend on rows and clock steps left by earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "executionplane/repository_testing.h"
#include "storage/executionplane/sqlite_repository.h"

namespace velmora::executionplane {
namespace {

using testing::MessageOf;
using testing::RepositoryFixture;
using namespace std::chrono_literals;

// Table-driven: each case bends one ready environment, its connected runner or the selector, then
// names the error expected, if any. A successful case must give the same target through both
// resolve calls.
TEST(TargetResolutionTest, ResolveTarget) {
  using Change = std::function<void(EnvironmentInstance&, RunnerInstance&, TargetSelector&)>;
  // No environment id here, so an unchanged selector is resolved by project. Cases that need the
  // lookup by id set environment_id themselves.
  const TargetSelector by_project{.account_id = "acc_1",
                                  .workspace_id = "ws_1",
                                  .workspace_project_id = "wp_1",
                                  .session_id = "ses_1",
                                  .chat_id = "chat_1"};
  // The change receives copies still in memory, so it can produce rows that are inconsistent with
  // each other, such as a runner with a foreign sandbox id.
  struct Case {
    std::string name;
    Change change;
    const base::Error* want;  // null: resolves
  } cases[] = {
      {"project of a ready pair", [](auto&, auto&, auto&) {}, nullptr},
      {"environment id without a project, no project check",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) {
         // With the project blank, the wp_1 expected in the result can only come from the stored
         // environment. The padded id must be trimmed to match env_1.
         s.workspace_project_id = "";
         s.environment_id = " env_1 ";
       },
       nullptr},
      {"no lease expiry at all",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector&) {
         // An unset expiry means the lease does not run out. It must not be read as a very early
         // time, which would make both rows look expired.
         e.lease_expires_at = {};
         r.lease_expires_at = {};
       },
       nullptr},
      {"neither environment nor project",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) {
         // A single space counts as empty, so with no environment id either there is nothing left
         // to look up by.
         s.workspace_project_id = " ";
       },
       &ErrTargetSelectorIncomplete},
      {"no account",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) { s.account_id = ""; },
       &ErrTargetSelectorIncomplete},
      {"project differs from the environment's",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) {
         // The environment exists but belongs to wp_1. A named project is checked against it, and
         // the answer is a mismatch, not a missing environment.
         s.environment_id = "env_1";
         s.workspace_project_id = "wp_2";
       },
       &ErrEnvironmentScopeMismatch},
      {"another account",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) {
         // Naming env_1 makes the row findable, so the refusal comes from comparing accounts.
         s.environment_id = "env_1";
         s.account_id = "acc_2";
       },
       &ErrEnvironmentScopeMismatch},
      {"missing environment",
       [](EnvironmentInstance&, RunnerInstance&, TargetSelector& s) { s.environment_id = "env_9"; },
       &ErrEnvironmentNotFound},
      {"no ready environment of the project",
       [](EnvironmentInstance& e, RunnerInstance&, TargetSelector&) { e.status = "paused"; },
       &ErrEnvironmentNotFound},
      {"named environment paused",
       [](EnvironmentInstance& e, RunnerInstance&, TargetSelector& s) {
         // The same paused status as in the case above gives a different error once the id is
         // named: a project lookup considers ready environments and finds none, while a lookup by
         // id finds the row and reports its state.
         e.status = "paused";
         s.environment_id = "env_1";
       },
       &ErrEnvironmentNotReady},
      {"environment lease over",
       [](EnvironmentInstance& e, RunnerInstance&, TargetSelector& s) {
         // The expiry is set to the row's own update time, which already counts as over.
         e.lease_expires_at = e.updated_at;
         s.environment_id = "env_1";
       },
       &ErrEnvironmentNotReady},
      {"runner row missing",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         // Renaming the runner after the environment was built leaves the environment pointing at
         // runner_1, for which no row is stored.
         r.id = "runner_other";
         s.environment_id = e.id;
       },
       &ErrRunnerNotReady},
      {"runner of another sandbox",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         // The runner is otherwise ready, but its sandbox no longer agrees with the environment's.
         // That is reported as a scope mismatch, unlike the other runner cases, which report not
         // ready.
         r.sandbox_id = "sb_other";
         s.environment_id = e.id;
       },
       &ErrEnvironmentScopeMismatch},
      {"connected without bootstrap mark",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         // A connected status is not enough by itself: the bootstrap time must be set as well.
         r.bootstrap_ready_at = {};
         s.environment_id = e.id;
       },
       &ErrRunnerNotReady},
      {"runner disconnected",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         r.status = "disconnected";
         s.environment_id = e.id;
       },
       &ErrRunnerNotReady},
      {"runner without capabilities",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         // An empty capability set also makes a connected runner unusable.
         r.accepted_capabilities = {};
         s.environment_id = e.id;
       },
       &ErrRunnerNotReady},
      {"runner lease over",
       [](EnvironmentInstance& e, RunnerInstance& r, TargetSelector& s) {
         // The moment the hello was accepted serves as an expiry that has already been reached.
         r.lease_expires_at = r.hello_accepted_at;
         s.environment_id = e.id;
       },
       &ErrRunnerNotReady},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps the rows of one case from satisfying the next, as they all
    // reuse env_1 and runner_1.
    RepositoryFixture f;
    EnvironmentInstance env = f.ReadyEnvironment("env_1", "runner_1");
    RunnerInstance runner = f.ConnectedRunner(env);
    TargetSelector selector = by_project;
    // Must run before Put, since the repository sees only what is stored there. The runner is
    // built from the unchanged environment, so later edits to one do not carry over to the other.
    c.change(env, runner, selector);
    f.Put(env, runner);
    auto got = f.repo->ResolveTarget(f.ctx, selector);
    if (c.want) {
      // ASSERT leaves the whole test, so cases after a failing one do not run. It also guards
      // error() below, which needs a failed result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Session and chat come from the selector even though no binding names them.
    EXPECT_EQ(*got, (execprovider::ExecutionTarget{.account_id = "acc_1",
                                                   .runner_id = "runner_1",
                                                   .workspace_id = "ws_1",
                                                   .workspace_project_id = "wp_1",
                                                   .environment_id = "env_1",
                                                   .session_id = "ses_1",
                                                   .chat_id = "chat_1",
                                                   .workdir = "/home/user/project"}))
        << c.name;
    // The remote provider's shape: runner id and workdir of the input unused.
    auto remote = f.repo->ResolveExecutionTarget(
        f.ctx, {.account_id = selector.account_id,
                .runner_id = "local",
                .workspace_id = selector.workspace_id,
                .workspace_project_id = selector.workspace_project_id,
                .environment_id = selector.environment_id,
                .session_id = "ses_1",
                .chat_id = "chat_1",
                .workdir = "/elsewhere"});
    ASSERT_TRUE(remote) << c.name;
    // The input said runner "local" and workdir "/elsewhere", yet the result must carry runner_1
    // and /home/user/project. The first two successful cases also show that project and
    // environment id work alone here.
    EXPECT_EQ(*remote, *got) << c.name;
  }
}

// Builds a binding in one fixed account, workspace, project and session, so bindings from this
// helper differ only in id, chat and environment unless a test edits them.
EnvironmentBinding Binding(std::string id, std::string chat, std::string env) {
  return {.id = std::move(id),
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .session_id = "ses_1",
          .chat_id = std::move(chat),
          .environment_id = std::move(env),
          .mode = "cloud",
          .provider = "e2b",
          .credential_source = "managed"};
}

// Covers refused bindings first, then re-binding, session lookup, deletion and blank keys. The
// refusals write nothing that the later steps would see, so chat_1 is still unbound when the first
// accepted binding arrives.
TEST(TargetResolutionTest, Bindings) {
  RepositoryFixture f;
  const EnvironmentInstance e1 = f.ReadyEnvironment("env_1", "runner_1");
  const EnvironmentInstance e2 = f.ReadyEnvironment("env_2", "runner_2");
  // Two ready environments in the same project let a chat move from one to the other later on.
  f.Put(e1, f.ConnectedRunner(e1));
  f.Put(e2, f.ConnectedRunner(e2));
  EnvironmentInstance paused = f.ReadyEnvironment("env_3", "runner_3");
  paused.status = "paused";
  ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, paused));

  struct Case {
    std::string name;
    EnvironmentBinding binding;
    // When null, the refusal has no sentinel to compare with and the exact message is checked
    // instead.
    const base::Error* sentinel;
    std::string message;
  };
  EnvironmentBinding other_provider = Binding("b_x", "chat_1", "env_1");
  // Differs from the environment's provider in letter case only, so the comparison is
  // case-sensitive.
  other_provider.provider = "E2B";
  EnvironmentBinding other_project = Binding("b_x", "chat_1", "env_1");
  other_project.workspace_project_id = "wp_2";
  EnvironmentBinding incomplete = Binding("b_x", "chat_1", "env_1");
  // Blank after trimming, so it is reported by name as a missing field.
  incomplete.credential_source = " ";
  const Case refusals[] = {
      {"paused environment", Binding("b_x", "chat_1", "env_3"), &ErrEnvironmentNotReady, ""},
      {"another provider name", other_provider, &ErrEnvironmentScopeMismatch, ""},
      {"another project", other_project, &ErrEnvironmentScopeMismatch, ""},
      {"missing environment", Binding("b_x", "chat_1", "env_9"), &ErrEnvironmentNotFound, ""},
      {"missing field", incomplete, nullptr,
       "environment binding missing required fields: credential_source"},
  };
  for (const Case& c : refusals) {
    const base::Status st = f.repo->UpsertEnvironmentBinding(f.ctx, c.binding);
    ASSERT_FALSE(st) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(st.error().SameAs(*c.sentinel)) << c.name << ": " << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.message) << c.name;
    }
  }

  // Re-binding a chat keeps the first id and creation time.
  EnvironmentBinding first = Binding(" b_1 ", " chat_1 ", "env_1");
  // The padded id and chat must be stored trimmed: the lookup below expects "b_1" and finds the
  // row with different padding around chat_1.
  ASSERT_TRUE(f.repo->UpsertEnvironmentBinding(f.ctx, first));
  // Taken after the write and later compared for equality, which holds because the fixture clock
  // stands still until Advance.
  const TimePoint created = f.Now();
  f.Advance(1s);
  // The row is found by its scope and chat, not by id. So b_2 is dropped, env_2 replaces env_1,
  // and only the update time moves on by one second.
  ASSERT_TRUE(f.repo->UpsertEnvironmentBinding(f.ctx, Binding("b_2", "chat_1", "env_2")));
  auto got =
      f.repo->GetEnvironmentBindingForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", " chat_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "b_1");
  EXPECT_EQ(got->environment_id, "env_2");
  EXPECT_EQ(got->created_at, created);
  EXPECT_EQ(got->updated_at, f.Now());

  // Without this step b_1 and b_3 would share an update time, and the session lookup would have no
  // newer binding to prefer.
  f.Advance(1s);
  ASSERT_TRUE(f.repo->UpsertEnvironmentBinding(f.ctx, Binding("b_3", "chat_2", "env_1")));
  auto session = f.repo->GetEnvironmentBindingForSession(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1");
  ASSERT_TRUE(session);
  // The session now has b_1 and b_3, and the one written last answers.
  EXPECT_EQ(session->id, "b_3");

  ASSERT_TRUE(f.repo->DeleteEnvironmentBinding(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_2"));
  // Deleting a binding that is already gone succeeds, so a repeated delete is harmless.
  ASSERT_TRUE(f.repo->DeleteEnvironmentBinding(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_2"));
  auto gone =
      f.repo->GetEnvironmentBindingForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "chat_2");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrEnvironmentNotFound));
  // Each call gets the blank in a different key: project, workspace, then account. A blank key is
  // refused even for delete, although deleting an absent binding succeeds.
  for (auto* blank_key : {"", " "}) {
    auto b =
        f.repo->GetEnvironmentBindingForChat(f.ctx, "acc_1", "ws_1", blank_key, "ses_1", "chat_1");
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().SameAs(ErrTargetSelectorIncomplete));
    auto s = f.repo->GetEnvironmentBindingForSession(f.ctx, "acc_1", blank_key, "wp_1", "ses_1");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().SameAs(ErrTargetSelectorIncomplete));
    const base::Status d =
        f.repo->DeleteEnvironmentBinding(f.ctx, blank_key, "ws_1", "wp_1", "ses_1", "chat_1");
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().SameAs(ErrTargetSelectorIncomplete));
  }
}

// Builds an intent in the same fixed scope as Binding. The environment id stays empty unless a
// test sets it, which matters when a later upsert overwrites the row.
ExecutionTargetIntent Intent(std::string id, std::string chat, std::string kind,
                             std::string status = "active", std::string user = "") {
  return {.id = std::move(id),
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .session_id = "ses_1",
          .chat_id = std::move(chat),
          .target_kind = std::move(kind),
          .status = std::move(status),
          .created_by_user_id = std::move(user)};
}

// Follows one chat's intent through repeated upserts, then adds a second chat to show when the
// session lookup can and cannot answer.
TEST(TargetResolutionTest, Intents) {
  RepositoryFixture f;
  // A new row with an empty creator stores ''; a later upsert fills it, and a
  // stored creator is never replaced.
  ASSERT_TRUE(f.repo->UpsertExecutionTargetIntent(f.ctx, Intent("i_1", "chat_1", "local")));
  auto chat = [&](const std::string& id) {
    return f.repo->GetExecutionTargetIntentForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", id);
  };
  EXPECT_EQ(chat("chat_1")->created_by_user_id, "");
  const TimePoint created = f.Now();
  f.Advance(1s);
  ExecutionTargetIntent cloud = Intent("i_x", "chat_1", "cloud_sandbox", "active", " user_a ");
  cloud.environment_id = "env_gone";  // intents are not checked against environments
  ASSERT_TRUE(f.repo->UpsertExecutionTargetIntent(f.ctx, cloud));
  // Carries no environment id and another creator. The first clears env_gone, while the second is
  // ignored because user_a is already stored.
  ASSERT_TRUE(f.repo->UpsertExecutionTargetIntent(
      f.ctx, Intent("i_y", "chat_1", "cloud_sandbox", "active", "user_b")));
  auto got = chat("chat_1");
  ASSERT_TRUE(got);
  // Of i_1, i_x and i_y, the id of the first insert stays.
  EXPECT_EQ(got->id, "i_1");
  EXPECT_EQ(got->target_kind, "cloud_sandbox");
  EXPECT_EQ(got->environment_id, "");
  EXPECT_EQ(got->created_by_user_id, "user_a");
  EXPECT_EQ(got->created_at, created);
  EXPECT_EQ(got->updated_at, f.Now());

  // One active intent answers the session; two make it ambiguous while each
  // chat still answers; an inactive intent is invisible to both.
  EXPECT_EQ(f.repo->GetExecutionTargetIntentForSession(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1")->id,
            "i_1");
  // Bindings settle several chats in a session by taking the latest; intents refuse to choose and
  // ask for a fuller selector.
  ASSERT_TRUE(f.repo->UpsertExecutionTargetIntent(f.ctx, Intent("i_2", "chat_2", "local")));
  auto ambiguous =
      f.repo->GetExecutionTargetIntentForSession(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().SameAs(ErrTargetSelectorIncomplete));
  EXPECT_TRUE(chat("chat_1"));
  EXPECT_TRUE(chat("chat_2"));
  // Same chat, so this updates the stored row to inactive. That leaves i_1 as the only active
  // intent, and the session lookup answers again below.
  ASSERT_TRUE(
      f.repo->UpsertExecutionTargetIntent(f.ctx, Intent("i_2", "chat_2", "local", "inactive")));
  auto inactive = chat("chat_2");
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().SameAs(ErrTargetIntentMissing));
  EXPECT_EQ(f.repo->GetExecutionTargetIntentForSession(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1")->id,
            "i_1");
  // A session with no intents is reported as missing, which keeps it apart from the ambiguous case
  // above.
  auto none = f.repo->GetExecutionTargetIntentForSession(f.ctx, "acc_1", "ws_1", "wp_1", "ses_2");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrTargetIntentMissing));
  auto blank = f.repo->GetExecutionTargetIntentForChat(f.ctx, "acc_1", "ws_1", "wp_1", "ses_1", "");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().SameAs(ErrTargetSelectorIncomplete));
  // The kind is checked on write, and the message quotes the rejected value.
  EXPECT_EQ(MessageOf(f.repo->UpsertExecutionTargetIntent(f.ctx, Intent("i_3", "chat_3", "gpu"))),
            "execution target kind \"gpu\" is not supported");
}

}  // namespace
}  // namespace velmora::executionplane
