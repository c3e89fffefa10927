/*
 * Checks the provider built by newBindingAwareEnvironmentProvider: which of its local and remote
 * providers it picks for an ExecutionTarget, which target it passes on, and which error it refuses
 * with. ProviderFixture seeds a real repository with intents and one binding, small resolver
 * classes decide which kind of lookup the provider is offered and count its use, and scripted
 * connections record what reaches a runner. The tests move outward from the pick alone, through
 * intents fed by a stub, to operations, host files and terminals that depend on that pick. Each
 * test builds its own state, but the loops inside a test share it, so counters are reset or
 * compared with their earlier values.
 */
#include "api/environments/binding_aware_environment_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "execprovider/local.h"
#include "execprovider/remote.h"
#include "execprovider/testing.h"
#include "executionplane/repository_testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using execprovider::ExecutionTarget;
using execprovider::testing::ResolveOnly;
using execprovider::testing::ScriptedConn;
using executionplane::testing::RepositoryFixture;

// The repository behind the interfaces a resolver may offer, counting the
// lookups. `Intents` offers the intent lookups, `Bindings` the binding ones.
struct Counted {
  // Empty until the end of ProviderFixture's constructor, so no wrapper may be called before that.
  std::shared_ptr<executionplane::Repository> repo;
  // One counter for all wrappers made from the same Counted, which is why a test sets it to zero
  // before each pick.
  std::atomic<int> lookups{0};
};
// Has no binding interface, so a provider built over it can decide by intents alone. A chat
// without an intent is then refused.
class Intents final : public ExecutionTargetResolver,
                      public ExecutionTargetIntentResolver,
                      public ExecutionTargetSessionIntentResolver {
 public:
  explicit Intents(std::shared_ptr<Counted> c) : c_(std::move(c)) {}
  base::Result<ExecutionTarget> ResolveTarget(const base::Context& ctx,
                                              const TargetSelector& s) override {
    // Forwarded without counting: the expected number of reads covers intent lookups only.
    return c_->repo->ResolveTarget(ctx, s);
  }
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& a, const std::string& w, const std::string& p,
      const std::string& s, const std::string& chat) override {
    // Raised before the repository is asked, so a lookup that ends in an error counts too. The
    // case of ses_4/chat_7, which has no intent, expects one read and a refusal.
    ++c_->lookups;
    return c_->repo->GetExecutionTargetIntentForChat(ctx, a, w, p, s, chat);
  }
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForSession(
      const base::Context& ctx, const std::string& a, const std::string& w, const std::string& p,
      const std::string& s) override {
    ++c_->lookups;
    return c_->repo->GetExecutionTargetIntentForSession(ctx, a, w, p, s);
  }

 private:
  std::shared_ptr<Counted> c_;
};
// The counterpart with bindings and no intents. The same kind of gap has another outcome here:
// ses_1/chat_2 has no binding and runs locally, where a missing intent would be an error.
class Bindings final : public ExecutionTargetResolver,
                       public ExecutionEnvironmentBindingResolver,
                       public ExecutionEnvironmentSessionBindingResolver {
 public:
  explicit Bindings(std::shared_ptr<Counted> c) : c_(std::move(c)) {}
  base::Result<ExecutionTarget> ResolveTarget(const base::Context& ctx,
                                              const TargetSelector& s) override {
    return c_->repo->ResolveTarget(ctx, s);
  }
  base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& a, const std::string& w, const std::string& p,
      const std::string& s, const std::string& chat) override {
    // Counted on entry as in Intents, so the unbound chat's lookup is one read although it finds
    // nothing.
    ++c_->lookups;
    return c_->repo->GetEnvironmentBindingForChat(ctx, a, w, p, s, chat);
  }
  base::Result<EnvironmentBinding> GetEnvironmentBindingForSession(const base::Context& ctx,
                                                                   const std::string& a,
                                                                   const std::string& w,
                                                                   const std::string& p,
                                                                   const std::string& s) override {
    ++c_->lookups;
    return c_->repo->GetEnvironmentBindingForSession(ctx, a, w, p, s);
  }

 private:
  std::shared_ptr<Counted> c_;
};

// A real repository with a ready cloud environment env_1 (runner_1
// connected) and these intents of account acc_1, ws_1, wp_1:
//   ses_1: chat_1 cloud env_1, chat_2 local      (two active: session-keyed is ambiguous)
//   ses_2: chat_3 local with bridge "rbr_1"
//   ses_3: chat_5 local with a blank bridge
//   ses_4: chat_6 cloud without an environment; chat_7 none
//   ses_5: chat_8 cloud env_1 but inactive
// and one binding: ses_1/chat_1 to env_1.
class ProviderFixture {
 public:
  // The order of the steps matters: sessions come before the chats that name them, the environment
  // before the runner connected for it, and both before the intents and the binding that refer to
  // their ids.
  ProviderFixture() {
    // The sessions and chats beyond the repository fixture's own.
    for (const char* stmt :
         {"INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
          "workspace_project_id, session_kind) VALUES "
          "('ses_3', 'ws_1', 's', 't', 't', 'wp_1', 'worktree'), "
          "('ses_4', 'ws_1', 's', 't', 't', 'wp_1', 'worktree'), "
          "('ses_5', 'ws_1', 's', 't', 't', 'wp_1', 'worktree')",
          "INSERT INTO chats (id, session_id, name, created_at) VALUES "
          "('chat_5', 'ses_3', 'c', 't'), ('chat_6', 'ses_4', 'c', 't'), "
          "('chat_7', 'ses_4', 'c', 't'), ('chat_8', 'ses_5', 'c', 't')"}) {
      // The ASSERT macros return from the function and cannot be used in a constructor, so a
      // failed insert is reported here and the seeding goes on.
      auto r = f.tdb.db()->Exec(f.ctx, stmt);
      EXPECT_TRUE(r) << r.error().message();
    }
    env = f.ReadyEnvironment("env_1", "runner_1");
    f.Put(env, f.ConnectedRunner(env));
    struct I {
      const char *session, *chat, *kind, *status, *env, *bridge;
    };
    int n = 0;
    // The blank values are spaces, not empty strings, to show that they count as absent: the two
    // spaces of ses_4's environment end in a not-ready refusal, and the three spaces of ses_3's
    // bridge do not stop it from running locally, while "rbr_1" stops ses_2.
    for (const I& i : {I{"ses_1", "chat_1", "cloud_sandbox", "active", "env_1", ""},
                       I{"ses_1", "chat_2", "local", "active", "", ""},
                       I{"ses_2", "chat_3", "local", "active", "", "rbr_1"},
                       I{"ses_3", "chat_5", "local", "active", "", "   "},
                       I{"ses_4", "chat_6", "cloud_sandbox", "active", "  ", ""},
                       I{"ses_5", "chat_8", "cloud_sandbox", "inactive", "env_1", ""}}) {
      // The counter is raised before use, so the ids run from eti_1 to eti_6 in the order of the
      // list.
      auto st = f.repo->UpsertExecutionTargetIntent(f.ctx, {.id = "eti_" + std::to_string(++n),
                                                            .account_id = "acc_1",
                                                            .workspace_id = "ws_1",
                                                            .workspace_project_id = "wp_1",
                                                            .session_id = i.session,
                                                            .chat_id = i.chat,
                                                            .target_kind = i.kind,
                                                            .status = i.status,
                                                            .environment_id = i.env,
                                                            .bridge_id = i.bridge});
      EXPECT_TRUE(st) << st.error().message();
    }
    // chat_1 has both an intent and this binding, so the same chat can be tested by either route.
    // chat_2 shares its session but stays unbound.
    auto b = f.repo->UpsertEnvironmentBinding(f.ctx, {.id = "eb_1",
                                                      .account_id = "acc_1",
                                                      .workspace_id = "ws_1",
                                                      .workspace_project_id = "wp_1",
                                                      .session_id = "ses_1",
                                                      .chat_id = "chat_1",
                                                      .environment_id = "env_1",
                                                      .mode = "managed",
                                                      .provider = "e2b",
                                                      .credential_source = "managed"});
    EXPECT_TRUE(b) << b.error().message();
    counted->repo = f.repo;
    // The two tables have no runner in common: "local" leads to local_conn and "runner_1" to
    // remote_conn. The connection that records a call therefore tells which provider carried it
    // out.
    local = std::make_shared<execprovider::Local>(ResolveOnly({{"local", local_conn}}));
    // The target picked for a cloud chat names env_1 but no runner, so Remote is given the
    // repository too, to get from the environment to runner_1 before it uses the inner provider.
    remote = std::make_shared<execprovider::Remote>(
        std::make_shared<execprovider::Local>(ResolveOnly({{"runner_1", remote_conn}})), f.repo);
  }

  // Leaves the runner and the environment empty, so that the pick has to look for them. With no
  // chat given, the target is keyed by its session alone.
  static ExecutionTarget Session(std::string session, std::string chat = "") {
    return {.account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wp_1",
            .session_id = std::move(session),
            .chat_id = std::move(chat)};
  }

  // Members are destroyed in reverse order, so the providers below go before the repository
  // fixture they draw on.
  RepositoryFixture f;
  executionplane::EnvironmentInstance env;
  std::shared_ptr<Counted> counted = std::make_shared<Counted>();
  std::shared_ptr<ScriptedConn> local_conn = std::make_shared<ScriptedConn>();
  std::shared_ptr<ScriptedConn> remote_conn = std::make_shared<ScriptedConn>();
  std::shared_ptr<execprovider::Local> local;
  std::shared_ptr<execprovider::Remote> remote;
};

// The expected outcome: the provider that must be picked, or kFails when the pick must return an
// error.
enum class Via { kLocal, kRemote, kFails };
// What the provider under test is given to look things up with. kNone leaves the lookups as
// default-constructed.
enum class Lookups { kIntents, kBindings, kRepository, kNone };

// A table of single picks. Each row states the provider, the exact target passed on or the error,
// and the number of counted lookups, so a needless or missing lookup fails the row even when the
// outcome is right.
TEST(BindingAwareEnvironmentProviderTest, ThePick) {
  ProviderFixture fx;
  struct Case {
    std::string what;
    Lookups lookups;
    ExecutionTarget in;
    Via via;
    ExecutionTarget want;  // the forwarded target; for kFails unused
    // Must be set in every kFails row, because the loop dereferences it there without a check.
    std::optional<base::Error> error;
    // Zero in the kRepository rows means not counted, since the repository is used there without a
    // counting wrapper. In the other rows zero means that no lookup was made.
    int reads;
  };
  auto s = [](std::string session, std::string chat = "") {
    return ProviderFixture::Session(std::move(session), std::move(chat));
  };
  // Takes the target by value, so a change made for one row cannot leak into another.
  auto with = [](ExecutionTarget t, const std::function<void(ExecutionTarget&)>& change) {
    change(t);
    return t;
  };
  // What the local provider must be given: the runner named "local" and no environment, with every
  // other field as it came in.
  auto localOf = [](ExecutionTarget t) {
    t.runner_id = "local";
    t.environment_id.clear();
    return t;
  };
  // What the remote provider must be given: env_1 added and the runner left as it was. The chat is
  // passed only for a session-keyed target that takes its chat from the binding, so ses_1 with no
  // chat becomes ses_1/chat_1.
  auto cloudOf = [](ExecutionTarget t, std::string chat = "") {
    t.environment_id = "env_1";
    if (!chat.empty()) t.chat_id = chat;
    return t;
  };
  // Every field set here has blanks around it, and the wanted target has none: " acc_1 " becomes
  // "acc_1" and " /w " becomes "/w". The runner trims to "local" but names no environment, so
  // chat_1's cloud intent still wins and the target goes to the remote provider with runner
  // "local" kept.
  const ExecutionTarget padded{.account_id = " acc_1 ",
                               .runner_id = " local ",
                               .workspace_id = "ws_1\t",
                               .workspace_project_id = " wp_1",
                               .session_id = "ses_1 ",
                               .chat_id = " chat_1",
                               .workdir = " /w "};
  // Rows on ses_1/chat_2 show what naming a runner changes: as it stands the target is looked up
  // once and runs locally, with runner "Local" it goes to the remote provider unread.
  // ProviderFixture does not create env_x, yet its row expects success, because the pick passes a
  // named environment on without checking that it exists.
  const std::vector<Case> cases = {
      // Targets that name their runner are never looked up.
      {"an environment with runner local",
       Lookups::kIntents,
       with(s("ses_1", "chat_2"),
            [](auto& t) { t.environment_id = "env_x", t.runner_id = "local"; }),
       Via::kRemote,
       with(s("ses_1", "chat_2"),
            [](auto& t) { t.environment_id = "env_x", t.runner_id = "local"; }),
       {},
       0},
      {"runner Local (another case) is a remote runner",
       Lookups::kIntents,
       with(s("ses_1", "chat_2"), [](auto& t) { t.runner_id = "Local"; }),
       Via::kRemote,
       with(s("ses_1", "chat_2"), [](auto& t) { t.runner_id = "Local"; }),
       {},
       0},
      {"no session: local even though the project has cloud intents",
       Lookups::kIntents,
       with(s(""), [](auto& t) { t.chat_id = "chat_1"; }),
       Via::kLocal,
       localOf(with(s(""), [](auto& t) { t.chat_id = "chat_1"; })),
       {},
       0},
      {"no account",
       Lookups::kIntents,
       with(s("ses_1", "chat_1"), [](auto& t) { t.account_id = " "; }),
       Via::kLocal,
       localOf(with(s("ses_1", "chat_1"), [](auto& t) { t.account_id = ""; })),
       {},
       0},
      // The intent decides.
      {"padded, runner \" local \": decided by the chat's cloud intent",
       Lookups::kIntents,
       padded,
       Via::kRemote,
       cloudOf(
           with(s("ses_1", "chat_1"), [](auto& t) { t.runner_id = "local", t.workdir = "/w"; })),
       {},
       1},
      {"chat with a local intent",
       Lookups::kIntents,
       s("ses_1", "chat_2"),
       Via::kLocal,
       localOf(s("ses_1", "chat_2")),
       {},
       1},
      {"session with two active intents",
       Lookups::kIntents,
       s("ses_1"),
       Via::kFails,
       {},
       ErrExecutionTargetSelectorIncomplete,
       1},
      {"local intent naming a bridge",
       Lookups::kIntents,
       s("ses_2", "chat_3"),
       Via::kFails,
       {},
       ErrExecutionBridgeUnavailable,
       1},
      {"session-keyed: the intent's chat is carried",
       Lookups::kIntents,
       s("ses_3"),
       Via::kLocal,
       localOf(s("ses_3", "chat_5")),
       {},
       1},
      {"cloud intent with a blank environment",
       Lookups::kIntents,
       s("ses_4", "chat_6"),
       Via::kFails,
       {},
       ErrExecutionEnvironmentNotReady,
       1},
      {"chat without an intent does not take its session's",
       Lookups::kIntents,
       s("ses_4", "chat_7"),
       Via::kFails,
       {},
       ErrExecutionTargetIntentMissing,
       1},
      {"inactive intent",
       Lookups::kIntents,
       s("ses_5", "chat_8"),
       Via::kFails,
       {},
       ErrExecutionTargetIntentMissing,
       1},
      {"session without any intent",
       Lookups::kIntents,
       s("ses_9"),
       Via::kFails,
       {},
       ErrExecutionTargetIntentMissing,
       1},
      // The repository itself offers both intent lookups.
      {"repository: chat cloud",
       Lookups::kRepository,
       s("ses_1", "chat_1"),
       Via::kRemote,
       cloudOf(s("ses_1", "chat_1")),
       {},
       0},
      {"repository: session-keyed",
       Lookups::kRepository,
       s("ses_3"),
       Via::kLocal,
       localOf(s("ses_3", "chat_5")),
       {},
       0},
      {"repository: no intent",
       Lookups::kRepository,
       s("ses_4", "chat_7"),
       Via::kFails,
       {},
       ErrExecutionTargetIntentMissing,
       0},
      // Bindings only.
      {"bound chat",
       Lookups::kBindings,
       s("ses_1", "chat_1"),
       Via::kRemote,
       cloudOf(s("ses_1", "chat_1")),
       {},
       1},
      {"session-keyed binding carries its chat",
       Lookups::kBindings,
       s("ses_1"),
       Via::kRemote,
       cloudOf(s("ses_1"), "chat_1"),
       {},
       1},
      {"unbound chat runs locally",
       Lookups::kBindings,
       s("ses_1", "chat_2"),
       Via::kLocal,
       localOf(s("ses_1", "chat_2")),
       {},
       1},
      // No resolver: everything that does not name its runner is local.
      {"no resolver",
       Lookups::kNone,
       s("ses_1", "chat_1"),
       Via::kLocal,
       localOf(s("ses_1", "chat_1")),
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecutionTargetLookups lookups;
    switch (c.lookups) {
      case Lookups::kIntents:
        lookups = ExecutionTargetLookupsOf(std::make_shared<Intents>(fx.counted));
        break;
      case Lookups::kBindings:
        lookups = ExecutionTargetLookupsOf(std::make_shared<Bindings>(fx.counted));
        break;
      case Lookups::kRepository:
        // Handed over directly to show that the repository works as a resolver without a wrapper,
        // which also bypasses the counter.
        lookups = ExecutionTargetLookupsOf(fx.f.repo);
        break;
      case Lookups::kNone:
        break;
    }
    // fx.remote fills two roles: the provider that operations go to, and the port that completes
    // terminal targets. The last test gives these roles to different objects.
    auto provider = newBindingAwareEnvironmentProvider(fx.local, fx.remote, fx.remote, lookups);
    // Reset after the provider is built and just before the pick, so the count belongs to this one
    // pick.
    fx.counted->lookups = 0;
    auto got = provider->pick(fx.f.ctx, c.in);
    // Compared before the FSList call below, which has to pick again and would raise the count.
    EXPECT_EQ(fx.counted->lookups.load(), c.reads);
    if (c.via == Via::kFails) {
      // Stops the whole test on failure, because the next line reads an error that only a refused
      // pick has.
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.error)) << got.error().message();
      // The same refusal reaches the caller of an operation; no runner is asked.
      auto op = provider->FSList(fx.f.ctx, c.in, {});
      ASSERT_FALSE(op);
      EXPECT_TRUE(base::Is(op.error(), *c.error));
      // A refused pick holds no provider or target, so the checks after this block do not apply.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The casts give both arms of the conditional one common pointer type, since Local and Remote
    // are different classes. The comparison is by identity: the pick must return the very object
    // it was built with.
    EXPECT_EQ(got->provider,
              c.via == Via::kLocal
                  ? static_cast<execprovider::EnvironmentProvider*>(fx.local.get())
                  : static_cast<execprovider::EnvironmentProvider*>(fx.remote.get()));
    // Compares the whole target, so a row also fails if the pick touches a field that the row does
    // not mention, such as the workdir.
    EXPECT_EQ(got->target, c.want);
  }
  // Checked once after all rows: neither the picks nor the refused FSList calls may have asked a
  // runner.
  EXPECT_TRUE(fx.local_conn->calls.empty());
  EXPECT_TRUE(fx.remote_conn->calls.empty());

  // A chosen provider that is absent refuses.
  auto no_remote = newBindingAwareEnvironmentProvider(fx.local, nullptr, nullptr,
                                                      ExecutionTargetLookupsOf(fx.f.repo));
  // The intent of chat_1 asks for the cloud. The local provider is present, but the pick must not
  // fall back to it.
  auto refused = no_remote->pick(fx.f.ctx, s("ses_1", "chat_1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrEnvironmentProviderUnavailable));
  // With empty lookups this target would be local, as in the "no resolver" row. The remote
  // provider must not step in for the absent one.
  auto no_local = newBindingAwareEnvironmentProvider(nullptr, fx.remote, fx.remote, {});
  EXPECT_FALSE(no_local->pick(fx.f.ctx, s("ses_1")));
}

// Intents the repository would never store or return, as a lookup might
// still give them: each is decided as the pick's rules say.
TEST(BindingAwareEnvironmentProviderTest, TheIntentDecision) {
  // Gives back its intent whatever it is asked for, so an answer for another scope gets as far as
  // the decision. It offers the chat lookup only, which is why the targets below name a chat.
  struct Scripted final : ExecutionTargetResolver, ExecutionTargetIntentResolver {
    ExecutionTargetIntent intent;
    base::Result<ExecutionTarget> ResolveTarget(const base::Context&,
                                                const TargetSelector&) override {
      // No case expects this error, so a pick that relied on ResolveTarget would fail the test.
      return base::Fail(ErrExecutionRunnerNotReady);
    }
    base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
        const base::Context&, const std::string&, const std::string&, const std::string&,
        const std::string&, const std::string&) override {
      return intent;
    }
  };
  // Agrees with the requested target in all five scope fields. Each case but the first changes one
  // field, so the resulting error can be put down to that field.
  const ExecutionTargetIntent active{.account_id = "acc_1",
                                     .workspace_id = "ws_1",
                                     .workspace_project_id = "wp_1",
                                     .session_id = "ses_1",
                                     .chat_id = "chat_1",
                                     .target_kind = "cloud_sandbox",
                                     .status = "active",
                                     .environment_id = "env_1"};
  struct Case {
    std::string what;
    std::function<void(ExecutionTargetIntent&)> change;
    std::optional<base::Error> error;  // none: the remote provider with env_1
  };
  // A scope field that differs gives a mismatch error, while an unknown status or kind counts as
  // no intent at all. The comparison is exact: the request "acc_1" does not match an intent
  // holding " acc_1", although the request's own fields are trimmed, and "Active" or "cloud" do
  // not pass for "active" or "cloud_sandbox".
  const std::vector<Case> cases = {
      {"as stored", [](auto&) {}, std::nullopt},
      {"another account", [](auto& i) { i.account_id = "acc_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"another workspace", [](auto& i) { i.workspace_id = "ws_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"another project", [](auto& i) { i.workspace_project_id = "wp_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"another session", [](auto& i) { i.session_id = "ses_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"another chat", [](auto& i) { i.chat_id = "chat_2"; }, ErrExecutionEnvironmentScopeMismatch},
      {"padded account is another account", [](auto& i) { i.account_id = " acc_1"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"status Active", [](auto& i) { i.status = "Active"; }, ErrExecutionTargetIntentMissing},
      {"kind Local", [](auto& i) { i.target_kind = "Local"; }, ErrExecutionTargetIntentMissing},
      {"kind cloud", [](auto& i) { i.target_kind = "cloud"; }, ErrExecutionTargetIntentMissing},
  };
  // Neither provider knows a runner. That is enough here, because the pick only has to return the
  // right object and never calls it.
  auto local = std::make_shared<execprovider::Local>(ResolveOnly({}));
  auto remote = std::make_shared<execprovider::Local>(ResolveOnly({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stub with a fresh copy of the intent for each case, so that changes do not add up.
    auto scripted = std::make_shared<Scripted>();
    scripted->intent = active;
    c.change(scripted->intent);
    auto provider = newBindingAwareEnvironmentProvider(local, remote, nullptr,
                                                       ExecutionTargetLookupsOf(scripted));
    auto got =
        provider->pick(base::Context::Background(), ProviderFixture::Session("ses_1", "chat_1"));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.error)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->provider, remote.get());
      EXPECT_EQ(got->target.environment_id, "env_1");
    }
  }
}

// Every operation goes through the pick to the chosen provider's runner:
// the cloud chat's sandbox runner, the local chat's local runner.
TEST(BindingAwareEnvironmentProviderTest, EveryOperationGoesToThePickedRunner) {
  // One fixture and one provider serve all operations, so the connections' records grow through
  // the loop and each check is relative to the counts taken before it.
  ProviderFixture fx;
  auto provider = newBindingAwareEnvironmentProvider(fx.local, fx.remote, fx.remote,
                                                     ExecutionTargetLookupsOf(fx.f.repo));
  using Op =
      std::function<base::Status(execprovider::EnvironmentProvider&, const ExecutionTarget&)>;
  const base::Context& ctx = fx.f.ctx;
  // Drops the value of a result and keeps its success or error, so that operations with different
  // result types fit the one Op signature.
  auto st = [](const auto& r) { return r ? base::Ok() : base::Fail(r.error()); };
  // Captured by reference in the GitChatSummaries row, so it has to live as long as ops is used.
  rp::GitChatSummariesRequest summaries;
  // VM_OP turns a method name into a row: the name as text for the trace, and a call with an empty
  // request reduced by st. TerminalInput and TerminalResize are written out because they already
  // return a status.
  const std::vector<std::pair<std::string, Op>> ops = {
#define VM_OP(Name)                                                       \
  {                                                                       \
#Name, [&](auto& p, const auto& t) { return st(p.Name(ctx, t, {})); } \
  }
      VM_OP(AgentDiscover),
      VM_OP(CommandRun),
      VM_OP(CreateWorktree),
      VM_OP(DiagnosticsProcesses),
      VM_OP(DiscoverProject),
      VM_OP(EnvironmentCapabilities),
      VM_OP(FSList),
      VM_OP(FSRawRead),
      VM_OP(FSRead),
      VM_OP(FSSearch),
      VM_OP(FSStat),
      VM_OP(FSWrite),
      VM_OP(GitCommitFiles),
      VM_OP(GitDiff),
      VM_OP(GitHistory),
      VM_OP(GitStage),
      VM_OP(GitStatus),
      VM_OP(MaterializeProject),
      VM_OP(ProbeProject),
      VM_OP(ReadProjectTasks),
      VM_OP(RemoveWorktree),
      VM_OP(SkillInstall),
      VM_OP(SkillList),
      VM_OP(SkillResolve),
      VM_OP(TerminalClose),
      VM_OP(TerminalOpen),
      VM_OP(WriteProjectTasks),
#undef VM_OP
      {"GitChatSummaries",
       [&](auto& p, const auto& t) { return st(p.GitChatSummaries(ctx, t, summaries)); }},
      {"TerminalInput", [&](auto& p, const auto& t) { return p.TerminalInput(ctx, t, {}); }},
      {"TerminalResize", [&](auto& p, const auto& t) { return p.TerminalResize(ctx, t, {}); }},
  };
  // 27 rows from the macro and 3 written out. A new operation needs a row here and a higher count.
  ASSERT_EQ(ops.size(), 30u);
  // Adds both records of a connection, so an operation counts as one whether it lands in calls or
  // in sent.
  auto reached = [](ScriptedConn& c) { return c.calls.size() + c.sent.size(); };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // In the first round both counts are 0: the cloud chat must make the remote one 1, the local
    // chat must make the local one 1, and the refused chat must leave the sum at 2.
    const size_t local_before = reached(*fx.local_conn), remote_before = reached(*fx.remote_conn);
    base::Status cloud = op(*provider, ProviderFixture::Session("ses_1", "chat_1"));
    EXPECT_TRUE(cloud) << cloud.error().message();
    EXPECT_EQ(reached(*fx.remote_conn), remote_before + 1);
    base::Status here = op(*provider, ProviderFixture::Session("ses_1", "chat_2"));
    EXPECT_TRUE(here) << here.error().message();
    EXPECT_EQ(reached(*fx.local_conn), local_before + 1);
    // Still the count after the cloud call: the local chat's operation must not have reached the
    // sandbox runner as well.
    EXPECT_EQ(reached(*fx.remote_conn), remote_before + 1);
    // Refused without an intent: no runner is asked.
    EXPECT_FALSE(op(*provider, ProviderFixture::Session("ses_4", "chat_7")));
    EXPECT_EQ(reached(*fx.local_conn) + reached(*fx.remote_conn), local_before + remote_before + 2);
  }
  // The sandbox runner's calls carry its scope: environment and runner.
  ASSERT_FALSE(fx.remote_conn->calls.empty());
  // Only the cloud chat's operations reach this connection, so its first call is one of theirs.
  const auto& params = fx.remote_conn->calls.front().params;
  ASSERT_TRUE(params.contains("scope")) << params.dump();
  // value() gives the empty string when the key is absent, so a missing id fails the comparison
  // and does not throw.
  EXPECT_EQ(params["scope"].value("environment_id", ""), "env_1");
  // The pick added only env_1 to the target. The runner id in the scope was filled in by Remote.
  EXPECT_EQ(params["scope"].value("runner_id", ""), "runner_1");
}

// The two resolutions treat a cloud chat differently: host files refuse it, while a terminal gets
// a completed target that can be used again. A local chat is accepted by both.
TEST(BindingAwareEnvironmentProviderTest, HostFilesAndTerminalTargets) {
  ProviderFixture fx;
  auto provider = newBindingAwareEnvironmentProvider(fx.local, fx.remote, fx.remote,
                                                     ExecutionTargetLookupsOf(fx.f.repo));
  // This is a plain function pointer, which loses the default argument, so each call has to give
  // both the session and the chat.
  auto s = ProviderFixture::Session;

  auto host = provider->ResolveHostFileTarget(fx.f.ctx, s("ses_1", "chat_2"));
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(host->provider, fx.local.get());
  EXPECT_EQ(host->target.runner_id, "local");
  EXPECT_EQ(host->target.environment_id, "");
  auto cloud_host = provider->ResolveHostFileTarget(fx.f.ctx, s("ses_1", "chat_1"));
  // The pick itself succeeds for this chat, as the terminal below shows. The refusal comes from
  // the rule that host files need the local provider.
  ASSERT_FALSE(cloud_host);
  EXPECT_TRUE(base::Is(cloud_host.error(), execprovider::ErrHostFilesRequireLocal));
  EXPECT_EQ(cloud_host.error().message(), "host files require the selected session to run locally");
  auto no_intent = provider->ResolveHostFileTarget(fx.f.ctx, s("ses_4", "chat_7"));
  ASSERT_FALSE(no_intent);
  // With no intent the pick's own error comes through, and is not replaced by the one about host
  // files.
  EXPECT_TRUE(base::Is(no_intent.error(), ErrExecutionTargetIntentMissing));

  // A cloud terminal keeps the sandbox runner and its workdir; its later
  // calls name the runner and need no lookup.
  auto terminal = provider->ResolveTerminalExecutionTarget(fx.f.ctx, s("ses_1", "chat_1"));
  ASSERT_TRUE(terminal) << terminal.error().message();
  EXPECT_EQ(terminal->runner_id, "runner_1");
  EXPECT_EQ(terminal->environment_id, "env_1");
  EXPECT_EQ(terminal->workdir, "/home/user/project");
  EXPECT_EQ(terminal->chat_id, "chat_1");
  // Feeds the completed target back in. It now names runner_1, so the pick must return it
  // unchanged, workdir included, and not decide again from the intent.
  auto kept = provider->pick(fx.f.ctx, *terminal);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->provider, fx.remote.get());
  EXPECT_EQ(kept->target, *terminal);

  auto local_terminal = provider->ResolveTerminalExecutionTarget(fx.f.ctx, s("ses_1", "chat_2"));
  ASSERT_TRUE(local_terminal);
  // Comparing the whole struct also shows that the workdir and the environment stay empty: nothing
  // is completed for a local terminal.
  EXPECT_EQ(*local_terminal, (ExecutionTarget{.account_id = "acc_1",
                                              .runner_id = "local",
                                              .workspace_id = "ws_1",
                                              .workspace_project_id = "wp_1",
                                              .session_id = "ses_1",
                                              .chat_id = "chat_2"}));
}

// The completion of a cloud terminal's target is the remote-targets port's,
// whatever the remote provider is: here the remote is a bare provider over the
// sandbox runner (as a wrapper around the remote one would be), and the
// completion still reaches the workdir through the port; without the port
// the picked target is kept as it is.
TEST(BindingAwareEnvironmentProviderTest, TerminalTargetsAreCompletedThroughTheirPort) {
  ProviderFixture fx;
  // Reaches runner_1's connection but has no repository, so it could not find a workdir or a
  // runner for env_1 by itself.
  auto bare_remote =
      std::make_shared<execprovider::Local>(ResolveOnly({{"runner_1", fx.remote_conn}}));
  struct Case {
    const char* name;
    // Null in the second row, which must still succeed.
    std::shared_ptr<execprovider::RemoteTargetResolver> remote_targets;
    std::string want_workdir, want_runner;
  } cases[] = {
      {"with the port", fx.remote, "/home/user/project", "runner_1"},
      {"without it", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider and the port are separate arguments and here separate objects, so a completion
    // made through the provider would show up as a wrong result.
    auto provider = newBindingAwareEnvironmentProvider(fx.local, bare_remote, c.remote_targets,
                                                       ExecutionTargetLookupsOf(fx.f.repo));
    auto terminal = provider->ResolveTerminalExecutionTarget(
        fx.f.ctx, ProviderFixture::Session("ses_1", "chat_1"));
    ASSERT_TRUE(terminal) << terminal.error().message();
    // Expected in both rows, because the environment comes from the intent during the pick and not
    // from the port.
    EXPECT_EQ(terminal->environment_id, "env_1");
    // Without the port this stays empty, since neither the requested target nor the pick sets a
    // workdir.
    EXPECT_EQ(terminal->workdir, c.want_workdir);
    EXPECT_EQ(terminal->runner_id, c.want_runner);
  }
}

}  // namespace
}  // namespace velmora::api
