#include "runnertool/terminalops/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/testing.h"
#include "runnertool/capabilityguard/testing.h"

namespace velmora::terminalops {
namespace {

using base::testing::Eventually;
using base::testing::TempDir;

const rp::ExecutionScope kScope{
    .workspace_id = "ws", .workspace_project_id = "wp", .chat_id = "c1", .turn_id = "t1"};

// What one opener's emit callback received.
class Sink {
 public:
  runner::MessageEmitter Emitter() {
    return [this](rp::Message m) {
      std::lock_guard l(mu_);
      if (auto* o = std::get_if<rp::TerminalOutput>(&m)) {
        out_ += o->data.value_or("");
        chunks_.push_back(o->data.value_or("").size());
      } else if (auto* e = std::get_if<rp::TerminalExit>(&m)) {
        exits_.push_back(*e);
      }
    };
  }
  std::string Output() const {
    std::lock_guard l(mu_);
    return out_;
  }
  std::vector<size_t> Chunks() const {
    std::lock_guard l(mu_);
    return chunks_;
  }
  std::vector<rp::TerminalExit> Exits() const {
    std::lock_guard l(mu_);
    return exits_;
  }
  bool Saw(std::string_view text) const { return Output().find(text) != std::string::npos; }

 private:
  mutable std::mutex mu_;
  std::string out_;
  std::vector<size_t> chunks_;
  std::vector<rp::TerminalExit> exits_;
};

class TerminalServiceTest : public ::testing::Test {
 protected:
  TerminalServiceTest() {
    svc_ = New({[](Service& s) {
      s.set_environment([] {
        return std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "PS1=$ "};
      });
    }});
  }

  rp::TerminalOpenRequest Req(std::string id, rp::ExecutionScope scope = kScope) {
    return {.scope = scope,
            .project = {.workdir_hint = root_.path()},
            .lease = capabilityguard::testing::LeaseFor("terminal.open", scope),
            .terminal_id = std::move(id)};
  }
  rp::TerminalOpenResponse Open(const rp::TerminalOpenRequest& req, Sink& sink) {
    auto r = svc_->Open(base::Context::Background(), req, sink.Emitter());
    EXPECT_TRUE(r.has_value());
    return r.value_or(rp::TerminalOpenResponse{});
  }
  void Type(const std::string& id, std::string data, rp::ExecutionScope scope = kScope) {
    base::Status st = svc_->Input(base::Context::Background(),
                                  {.scope = scope, .terminal_id = id, .data = std::move(data)});
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  rp::TerminalCloseResponse Close(const std::string& id, bool kill,
                                  rp::ExecutionScope scope = kScope) {
    auto r =
        svc_->Close(base::Context::Background(), {.scope = scope, .terminal_id = id, .kill = kill});
    EXPECT_TRUE(r.has_value());
    return r.value_or(rp::TerminalCloseResponse{});
  }

  // A sink that outlives the service (its terminals report to it until
  // the service is gone).
  Sink& NewSink() { return sinks_.emplace_back(); }

  TempDir root_;
  std::list<Sink> sinks_;
  std::unique_ptr<Service> svc_;
};

TEST(TerminalEnvironmentTest, LastOccurrenceWinsAndScopeValuesOnlyFromTheScope) {
  rp::ExecutionScope scope{.workspace_id = "ws", .chat_id = "c", .session_id = " "};
  std::vector<std::string> env = TerminalEnvironment(
      {"HOME=/h", "TERM=dumb", "VELMORA_SESSION_ID=stale", "VELMORA_RUNNER_TOKEN=secret",
       "OPENAI_API_KEY=mine"},
      scope, "/w", {{" TERM ", "vt100"}, {"A=B", "x"}, {"  ", "y"}, {"EXTRA", "1"}});
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"EXTRA=1", "HOME=/h", "OPENAI_API_KEY=mine",
                                           "TERM=vt100", "VELMORA_CHAT_ID=c", "VELMORA_TERMINAL=1",
                                           "VELMORA_WORKSPACE_ID=ws", "VELMORA_WORKTREE_PATH=/w"}));
}

TEST(TerminalScopeTest, SevenIdentityFieldsTrimmed) {
  rp::ExecutionScope a = kScope;
  rp::ExecutionScope b = kScope;
  b.turn_id = "other";
  b.provider_name = "p";
  b.root_chat_id = "r";
  b.chat_id = " c1 ";
  EXPECT_TRUE(SameTerminalScope(a, b));
  for (std::string rp::ExecutionScope::*f :
       {&rp::ExecutionScope::account_id, &rp::ExecutionScope::runner_id,
        &rp::ExecutionScope::workspace_id, &rp::ExecutionScope::workspace_project_id,
        &rp::ExecutionScope::environment_id, &rp::ExecutionScope::session_id,
        &rp::ExecutionScope::chat_id}) {
    rp::ExecutionScope c = kScope;
    c.*f = "x";
    EXPECT_FALSE(SameTerminalScope(a, c));
  }
}

TEST_F(TerminalServiceTest, RefusedOpens) {
  rp::TerminalOpenRequest blank = Req("  ");
  rp::TerminalOpenRequest no_lease = Req("t");
  no_lease.lease.reset();
  rp::TerminalOpenRequest escape = Req("t");
  escape.cwd = "../..";
  rp::TerminalOpenRequest no_root = Req("t");
  no_root.project.workdir_hint = "";
  struct Case {
    rp::TerminalOpenRequest req;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{blank, "terminal_id_required"},
                                         {no_lease, "capability_denied"},
                                         {escape, "path_escape"},
                                         {no_root, "path_required"}}) {
    Sink& sink = NewSink();
    rp::TerminalOpenResponse r = Open(c.req, sink);
    EXPECT_FALSE(r.operation_result.ok);
    EXPECT_EQ(r.operation_result.error_code, c.code) << r.operation_result.error;
  }
  EXPECT_EQ(svc_->size(), 0u);
}

TEST_F(TerminalServiceTest, ShellEchoesEnvironmentAndResize) {
  Sink& sink = NewSink();
  rp::TerminalOpenRequest req = Req(" t1 ");
  req.env = {{"TERM", "vt100"}};
  req.cols = 100;
  req.rows = 30;
  rp::TerminalOpenResponse r = Open(req, sink);
  ASSERT_TRUE(r.operation_result.ok) << r.operation_result.error;
  EXPECT_EQ(r.terminal_id, "t1");
  EXPECT_EQ(r.cwd, root_.path());
  EXPECT_GT(r.pid, 0);
  EXPECT_FALSE(r.buffer_replay);

  // The PTY echoes what is typed and turns LF into CR LF.
  Type("t1", "echo \"[$TERM:$VELMORA_CHAT_ID:$VELMORA_TERMINAL:$(pwd)]\"; stty size\n");
  const std::string want = "[vt100:c1:1:" + root_.path() + "]\r\n30 100\r\n";
  EXPECT_TRUE(Eventually([&] { return sink.Saw(want); }, std::chrono::seconds(20)))
      << sink.Output();
  // /bin/sh is started without "-l".
  Type("t1", "tr '\\0' '|' < /proc/$$/cmdline; echo\n");
  EXPECT_TRUE(Eventually([&] { return sink.Saw("/bin/sh|\r\n"); })) << sink.Output();

  ASSERT_TRUE(svc_->Resize(base::Context::Background(),
                           {.scope = kScope, .terminal_id = "t1", .cols = 90, .rows = 20})
                  .has_value());
  Type("t1", "stty size\n");
  EXPECT_TRUE(Eventually([&] { return sink.Saw("20 90\r\n"); })) << sink.Output();
}

TEST_F(TerminalServiceTest, LoginShellFromShellVariable) {
  const std::string shell = root_.Write("myshell", "#!/bin/sh\necho \"args:$*\"\nexec /bin/sh\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  svc_->set_environment([shell] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL= " + shell + " "};
  });
  Sink& sink = NewSink();
  ASSERT_TRUE(Open(Req("t"), sink).operation_result.ok);
  EXPECT_TRUE(Eventually([&] { return sink.Saw("args:-l\r\n"); })) << sink.Output();
  svc_->set_environment([root = root_.path()] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=" + root + "/missing"};
  });
  rp::TerminalOpenResponse r = Open(Req("u"), sink);
  EXPECT_EQ(r.operation_result.error_code, "terminal_start_failed");
  EXPECT_TRUE(r.operation_result.error.starts_with("start terminal: ")) << r.operation_result.error;
  EXPECT_EQ(svc_->size(), 1u);
}

TEST_F(TerminalServiceTest, ExitStatusAndReasons) {
  struct Case {
    std::string id;
    std::string typed;  // empty: closed instead
    bool kill;
    int64_t code;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"a", "exit 3\n", false, 3, "exited"},
                                         {"b", "kill -9 $$\n", false, -1, "exited"},
                                         {"c", "", false, -1, "closed"},
                                         {"d", "", true, -1, "killed"}}) {
    Sink& sink = NewSink();
    ASSERT_TRUE(Open(Req(c.id), sink).operation_result.ok);
    if (!c.typed.empty()) {
      Type(c.id, c.typed);
    } else {
      EXPECT_TRUE(Close(c.id, c.kill).closed);
      EXPECT_FALSE(Close(c.id, c.kill).closed);  // already dead
    }
    ASSERT_TRUE(Eventually([&] { return !sink.Exits().empty(); })) << c.id;
    std::vector<rp::TerminalExit> exits = sink.Exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].exit_code, c.code) << c.id;
    EXPECT_EQ(exits[0].reason, c.reason) << c.id;
    EXPECT_EQ(exits[0].terminal_id, c.id);
  }
  EXPECT_TRUE(Eventually([&] { return svc_->size() == 0; }));
}

TEST_F(TerminalServiceTest, ReopenReplaysTheLastTwoMiBInChunks) {
  Sink& first = NewSink();
  rp::TerminalOpenResponse opened = Open(Req("t"), first);
  ASSERT_TRUE(opened.operation_result.ok);
  Type("t", "head -c 3145728 /dev/zero | tr '\\0' a; echo; echo MA''RK\n");
  ASSERT_TRUE(Eventually([&] { return first.Saw("MARK\r\n"); })) << first.Output().size();
  EXPECT_TRUE(std::ranges::all_of(first.Chunks(), [](size_t n) { return n <= kReadBytes; }));

  // Another turn of the same chat takes the terminal over.
  rp::ExecutionScope later = kScope;
  later.turn_id = "t2";
  Sink& second = NewSink();
  rp::TerminalOpenRequest again = Req("t", later);
  again.cwd = "elsewhere";  // ignored on reattach
  rp::TerminalOpenResponse r = Open(again, second);
  ASSERT_TRUE(r.operation_result.ok);
  EXPECT_TRUE(r.buffer_replay);
  EXPECT_EQ(r.pid, opened.pid);
  EXPECT_EQ(r.cwd, opened.cwd);
  const std::string all = first.Output();
  EXPECT_EQ(second.Chunks(), std::vector<size_t>(32, kReplayChunkBytes));
  EXPECT_EQ(second.Output(), all.substr(all.size() - kReplayBufferBytes));

  // Only the new opener hears from the terminal now.
  Type("t", "echo af''ter\n", later);
  EXPECT_TRUE(Eventually([&] { return second.Saw("after\r\n"); }));
  EXPECT_EQ(first.Output().size(), all.size());

  // Another chat may neither take it over nor type into it nor close it.
  rp::ExecutionScope other = kScope;
  other.chat_id = "c2";
  Sink& third = NewSink();
  EXPECT_EQ(Open(Req("t", other), third).operation_result.error_code, "terminal_scope_mismatch");
  base::Status st =
      svc_->Input(base::Context::Background(), {.scope = other, .terminal_id = "t", .data = "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "terminal scope mismatch for terminal \"t\"");
  EXPECT_EQ(Close("t", true, other).operation_result.error_code, "terminal_scope_mismatch");
  EXPECT_TRUE(third.Output().empty());
}

TEST_F(TerminalServiceTest, UnknownIgnoredAndBlankMessages) {
  auto ctx = base::Context::Background();
  EXPECT_TRUE(svc_->Input(ctx, {.scope = kScope, .terminal_id = "nope", .data = ""}).has_value());
  EXPECT_TRUE(svc_->Resize(ctx, {.scope = kScope, .terminal_id = "nope", .cols = 0, .rows = 5})
                  .has_value());
  base::Status st = svc_->Input(ctx, {.scope = kScope, .terminal_id = "nope", .data = "x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "terminal input: unknown terminal \"nope\"");
  st = svc_->Resize(ctx, {.scope = kScope, .terminal_id = "nope", .cols = 1, .rows = 1});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "terminal resize: unknown terminal \"nope\"");
  rp::TerminalCloseResponse c = Close("nope", false);
  EXPECT_TRUE(c.operation_result.ok);
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(Close(" ", false).operation_result.error_code, "terminal_id_required");

  auto [done, cancel] = base::Context::WithCancel(ctx);
  cancel();
  Sink& sink = NewSink();
  EXPECT_FALSE(svc_->Open(done, Req("t"), sink.Emitter()).has_value());
  EXPECT_EQ(svc_->size(), 0u);
}

TEST_F(TerminalServiceTest, ShellIgnoringHangupIsKilledAfterTheGrace) {
  Sink& sink = NewSink();
  rp::TerminalOpenResponse r = Open(Req("t"), sink);
  ASSERT_TRUE(r.operation_result.ok);
  // The ignored hang-up is inherited through exec: the terminal's own
  // process outlives the closed master.
  Type("t", "trap '' HUP; echo TRAP''PED; exec sleep 60\n");
  ASSERT_TRUE(Eventually([&] { return sink.Saw("TRAPPED\r\n"); }));
  EXPECT_TRUE(Close("t", false).closed);
  // Still tracked while the shell outlives its hang-up.
  EXPECT_EQ(svc_->size(), 1u);
  EXPECT_FALSE(base::testing::ProcessEnded(static_cast<pid_t>(r.pid)));
  // The id is free meanwhile: a new shell, which the old one's end leaves be.
  Sink& next = NewSink();
  rp::TerminalOpenResponse again = Open(Req("t"), next);
  ASSERT_TRUE(again.operation_result.ok);
  EXPECT_FALSE(again.buffer_replay);
  EXPECT_NE(again.pid, r.pid);
  ASSERT_TRUE(Eventually([&] { return !sink.Exits().empty(); }));
  EXPECT_EQ(sink.Exits()[0].reason, "closed");
  EXPECT_EQ(sink.Exits()[0].exit_code, -1);  // killed at the end of the grace
  EXPECT_TRUE(base::testing::ProcessEnded(static_cast<pid_t>(r.pid)));
  EXPECT_EQ(svc_->size(), 1u);
  Type("t", "echo st''ill\n");
  EXPECT_TRUE(Eventually([&] { return next.Saw("still\r\n"); }));
  EXPECT_TRUE(next.Exits().empty());
}

TEST_F(TerminalServiceTest, InputToAShellThatNeverReadsNeverBlocks) {
  Sink& sink = NewSink();
  ASSERT_TRUE(Open(Req("t"), sink).operation_result.ok);
  Type("t", "sleep 60\n");
  int refused = 0;
  const std::string block(64 * 1024, 'x');
  EXPECT_TRUE(base::testing::FinishesWithin(
      std::chrono::seconds(10),
      [&] {
        for (int i = 0; i < 40; ++i) {
          base::Status st = svc_->Input(base::Context::Background(),
                                        {.scope = kScope, .terminal_id = "t", .data = block});
          if (!st) ++refused;
        }
      },
      [] {}));
  // Beyond 1 MiB pending input is dropped; the flood is one error, not one
  // per message (the caller logs each error).
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(Close("t", true).closed);
  EXPECT_TRUE(Eventually([&] { return !sink.Exits().empty(); }));
}

TEST_F(TerminalServiceTest, ShutdownKillsEveryTerminalOnce) {
  Sink& a = NewSink();
  Sink& b = NewSink();
  ASSERT_TRUE(Open(Req("a"), a).operation_result.ok);
  ASSERT_TRUE(Open(Req("b"), b).operation_result.ok);
  ASSERT_TRUE(svc_->Shutdown(base::Context::Background()).has_value());
  EXPECT_EQ(svc_->size(), 0u);
  for (Sink* s : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return !s->Exits().empty(); }));
    EXPECT_EQ(s->Exits().size(), 1u);
    EXPECT_EQ(s->Exits()[0].reason, "killed");
  }
  svc_.reset();  // waits for the read loops
  EXPECT_EQ(a.Exits().size(), 1u);
}

TEST_F(TerminalServiceTest, ConcurrentOpensOfANewIdShareOneShell) {
  std::vector<Sink*> sinks;
  for (int i = 0; i < 4; ++i) sinks.push_back(&NewSink());
  std::vector<rp::TerminalOpenResponse> replies(sinks.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sinks.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Open(Req("same"), *sinks[i]); });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.operation_result.ok);
    EXPECT_EQ(r.pid, replies[0].pid);
    if (!r.buffer_replay) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(svc_->size(), 1u);
}

// Messages that arrive while the shell is still being started reach it: the
// environment hook runs while the terminal is a placeholder in the map.
TEST_F(TerminalServiceTest, MessagesWhileTheShellStartsReachIt) {
  rp::ExecutionScope other = kScope;
  other.chat_id = "c2";
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> during_start;
    std::string want_output;  // empty: the terminal ends instead
    std::string want_reason;
  };
  std::vector<Case> cases = {
      {"typed",
       [&](const std::string& id) {
         Type(id, "stty size; echo mark-$((6*7))\n");
         base::Status resized =
             svc_->Resize(base::Context::Background(),
                          {.scope = kScope, .terminal_id = id, .cols = 91, .rows = 27});
         EXPECT_TRUE(resized.has_value());
         // Another chat cannot reach it even while it starts.
         EXPECT_FALSE(svc_->Input(base::Context::Background(),
                                  {.scope = other, .terminal_id = id, .data = "x"})
                          .has_value());
         EXPECT_FALSE(Close(id, /*kill=*/true, other).operation_result.ok);
       },
       "27 91\r\nmark-42\r\n", ""},
      {"closed",
       [&](const std::string& id) {
         rp::TerminalCloseResponse r = Close(id, /*kill=*/false);
         EXPECT_TRUE(r.operation_result.ok);
         EXPECT_TRUE(r.closed);
       },
       "", "closed"},
      {"killed",
       [&](const std::string& id) {
         EXPECT_TRUE(Close(id, /*kill=*/true).closed);
         // Closed already: later messages answer as for an unknown terminal.
         EXPECT_FALSE(svc_->Input(base::Context::Background(),
                                  {.scope = kScope, .terminal_id = id, .data = "x"})
                          .has_value());
       },
       "", "killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool hooked = false;
    svc_->set_environment([&] {
      if (!hooked) {
        hooked = true;
        c.during_start(c.name);
      }
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "PS1=$ "};
    });
    Sink& sink = NewSink();
    rp::TerminalOpenRequest req = Req(c.name);
    req.cols = 100;
    req.rows = 30;
    ASSERT_TRUE(Open(req, sink).operation_result.ok);
    ASSERT_TRUE(hooked);
    if (!c.want_output.empty()) {
      EXPECT_TRUE(Eventually([&] { return sink.Saw(c.want_output); }, std::chrono::seconds(20)))
          << sink.Output();
      EXPECT_TRUE(sink.Exits().empty());
      EXPECT_TRUE(Close(c.name, /*kill=*/true).closed);
    }
    ASSERT_TRUE(Eventually([&] { return !sink.Exits().empty(); }, std::chrono::seconds(20)));
    std::vector<rp::TerminalExit> exits = sink.Exits();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].reason, c.want_reason.empty() ? "killed" : c.want_reason);
  }
  EXPECT_TRUE(Eventually([&] { return svc_->size() == 0; }));
}

}  // namespace
}  // namespace velmora::terminalops
