/*
 * Runs real shell commands through the command service in a temporary directory and checks how
 * exit status, output, working directory, limits and environment come out. Most tests take a
 * request from the fixture that would be accepted as it stands, then spoil one field or pass a
 * script that leaves traces on disk. Refusals, failed starts and timeouts come back as a response
 * with `ok` false; the caller's cancellation is the one case here that expects an error result.
 */
#include "runnertool/commandops/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/testing.h"
#include "runnertool/capabilityguard/testing.h"

namespace velmora::commandops {
namespace {

using base::testing::TempDir;

const rp::ExecutionScope kScope{.workspace_id = "ws", .workspace_project_id = "wp"};

class CommandServiceTest : public ::testing::Test {
 protected:
  rp::CommandRunRequest Req(std::string command, std::string cwd = "") {
    return {.scope = kScope,
            .project = {.workdir_hint = root_.path()},
            .lease = capabilityguard::testing::LeaseFor("command.run", kScope),
            .command = std::move(command),
            .cwd = std::move(cwd)};
  }
  // For cases that must answer with a response, even a refusing one. The EXPECT does not end the
  // test, so an error falls back to a default response here; tests of error results call the
  // service directly.
  rp::CommandRunResponse Run(const rp::CommandRunRequest& req) {
    auto r = svc_.Run(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value());
    return r.value_or(rp::CommandRunResponse{});
  }

  TempDir root_;
  Service svc_ = New();
};

TEST(CommandClamps, TimeoutAndOutputCap) {
  struct Case {
    int64_t in;
    int64_t seconds;
  };
  // Zero and negative values count as unset and give 60 seconds; 601 is cut to the ceiling of 600,
  // while 1 and 600 pass unchanged.
  for (Case c : std::vector<Case>{{0, 60}, {-5, 60}, {1, 1}, {600, 600}, {601, 600}}) {
    EXPECT_EQ(ClampTimeout(c.in).count(), c.seconds) << c.in;
  }
  EXPECT_EQ(ClampMaxOutput(0), 1 << 20);
  EXPECT_EQ(ClampMaxOutput(-1), 1 << 20);
  EXPECT_EQ(ClampMaxOutput(7), 7);
}

TEST(BoundedOutputTest, KeepsTheFirstBytesAndMarksTheCut) {
  // Filling the buffer to exactly its 4 bytes is no truncation: the marker may appear only once a
  // byte was dropped.
  BoundedOutput exact(4);
  exact.Write("ab");
  exact.Write("cd");
  EXPECT_EQ(exact.String(), "abcd");
  // After "abc" there is room for one byte, so "de" gives just its "d"; later writes add nothing,
  // and the marker appears once.
  BoundedOutput over(4);
  over.Write("abc");
  over.Write("de");
  over.Write("");
  over.Write("fgh");
  EXPECT_EQ(over.String(), std::string("abcd") + std::string(kTruncatedMarker));
  // The marker comes on top of the cap, so a cut text is longer than its limit.
  EXPECT_EQ(over.String().size(), 4u + 20u);
}

TEST_F(CommandServiceTest, ExitStatusSignalAndTrimmedCommand) {
  // A non-zero exit is still an ok operation: `ok` says that the command ran, and `exit_code`
  // carries the command's own verdict.
  rp::CommandRunResponse r = Run(Req("  printf out; printf err >&2; exit 3 \n"));
  EXPECT_TRUE(r.operation_result.ok) << r.operation_result.error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_EQ(r.stderr_text, "err");
  EXPECT_EQ(r.command, "printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.cwd, root_.path());

  // Standard input is at its end: a reading command goes on at once.
  r = Run(Req("cat; read x || echo eof"));
  EXPECT_EQ(r.stdout_text, "eof\n");

  // The shell kills itself, `$$` being its own pid. Death by a signal leaves no exit status, which
  // is shown as -1.
  r = Run(Req("kill -9 $$"));
  EXPECT_TRUE(r.operation_result.ok);
  EXPECT_EQ(r.exit_code, -1);
}

TEST_F(CommandServiceTest, RefusalsBeforeAnythingRuns) {
  // Each refused command except the blank one would create this file, so its absence at the end
  // proves that nothing was started, whatever the reply says.
  const std::string marker = root_.File("ran");
  struct Case {
    std::string name;
    rp::CommandRunRequest req;
    std::string code;
    std::string error;
  };
  rp::CommandRunRequest blank = Req("   ");
  blank.lease.reset();  // a blank command is refused before the lease is looked at
  rp::CommandRunRequest no_lease = Req("touch " + marker);
  no_lease.lease.reset();
  rp::CommandRunRequest wrong_cap = Req("touch " + marker);
  wrong_cap.lease = capabilityguard::testing::LeaseFor("fs.write", kScope);
  rp::CommandRunRequest no_root = Req("touch " + marker);
  no_root.project.workdir_hint = " ";
  std::vector<Case> cases = {
      {"blank", blank, "command_required", "command is required"},
      {"no lease", no_lease, "capability_denied", ""},
      {"wrong capability", wrong_cap, "capability_denied", ""},
      {"climbs out", Req("touch " + marker, "../.."), "path_escape", "invalid path"},
      {"absolute outside", Req("touch " + marker, "/etc"), "path_escape", "invalid path"},
      {"no root", no_root, "path_required", "path is required"},
  };
  for (const Case& c : cases) {
    rp::CommandRunResponse r = Run(c.req);
    EXPECT_FALSE(r.operation_result.ok) << c.name;
    EXPECT_EQ(r.operation_result.error_code, c.code) << c.name << ": " << r.operation_result.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.operation_result.error, c.error) << c.name;
    }
    EXPECT_TRUE(r.cwd.empty()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandServiceTest, WorkingDirectoryInsideAndMissing) {
  std::filesystem::create_directories(root_.File("sub/dir"));
  rp::CommandRunResponse r = Run(Req("pwd", " sub/./dir/ "));
  EXPECT_TRUE(r.operation_result.ok);
  EXPECT_EQ(r.cwd, root_.File("sub/dir"));
  EXPECT_EQ(r.stdout_text, root_.File("sub/dir") + "\n");

  // An absolute path is accepted when it lies under the root. A missing directory passes the path
  // check and fails at the start of the process, so the resolved `cwd` is filled in here, unlike
  // in the refusals above.
  r = Run(Req("pwd", root_.File("missing")));
  EXPECT_FALSE(r.operation_result.ok);
  EXPECT_EQ(r.operation_result.error_code, "start_failed");
  EXPECT_TRUE(r.operation_result.error.starts_with("execute command: "))
      << r.operation_result.error;
  EXPECT_EQ(r.cwd, root_.File("missing"));
}

TEST_F(CommandServiceTest, EachStreamCappedOnItsOwnAndDrainedToTheEnd) {
  // 3 MiB on each stream, then a line written after the floods: the
  // command must see no short write and reach its end.
  rp::CommandRunRequest req =
      Req("head -c 3145728 /dev/zero | tr '\\0' o; head -c 3145728 /dev/zero | tr '\\0' e >&2; "
          "echo done > finished");
  // Each stream is three times the 1 MiB default cap. If the reader stopped at the cap with the
  // pipe left open, `tr` would block on a full pipe and `finished` would not be written.
  rp::CommandRunResponse r = Run(req);
  EXPECT_TRUE(r.operation_result.ok);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, std::string(1 << 20, 'o') + std::string(kTruncatedMarker));
  EXPECT_EQ(r.stderr_text, std::string(1 << 20, 'e') + std::string(kTruncatedMarker));
  EXPECT_TRUE(std::filesystem::exists(root_.File("finished")));

  // Exactly the cap comes back whole; one more byte is cut with the marker.
  req = Req("printf 12345; printf 123456 >&2");
  req.max_output_bytes = 5;
  r = Run(req);
  EXPECT_EQ(r.stdout_text, "12345");
  EXPECT_EQ(r.stderr_text, "12345" + std::string(kTruncatedMarker));
}

TEST_F(CommandServiceTest, CutInsideACharacterStillEncodes) {
  // The shell's printf turns the octal escapes into two bytes, so the output has 4 bytes and a cap
  // of 2 keeps "a" and half of the "é".
  rp::CommandRunRequest req = Req("printf 'a\\303\\251b'");  // "aéb", é is two bytes
  req.max_output_bytes = 2;
  rp::CommandRunResponse r = Run(req);
  ASSERT_TRUE(r.operation_result.ok);
  std::string text = rp::ToJSONText(r);
  EXPECT_NE(text.find(R"("stdout":"a\ufffd\n\n[output truncated]")"), std::string::npos) << text;
}

TEST_F(CommandServiceTest, DeadlineKillsTheWholeGroup) {
  Service svc = New({WithTimeLimit(std::chrono::seconds(1))});
  rp::CommandRunRequest req = Req("echo before; sleep 30 & echo $! > grandchild; wait");
  auto r = svc.Run(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->operation_result.ok);
  EXPECT_EQ(r->operation_result.error_code, "timeout");
  EXPECT_EQ(r->operation_result.error, "command exceeded server-side timeout and was killed");
  // A killed run has no exit status and the field stays 0, so `error_code` must be read before
  // `exit_code`.
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "before\n");
  std::ifstream in(root_.File("grandchild"));
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killing the shell alone would leave its background sleep running for 30 seconds. The check
  // polls, because a signalled process does not vanish at once.
  EXPECT_TRUE(base::testing::Eventually([pid] { return base::testing::ProcessEnded(pid); }));
}

TEST_F(CommandServiceTest, CallerCancellationIsAnError) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto r = svc_.Run(ctx, Req("sleep 30"));
  // Joined before the ASSERT: a fatal return with the thread still joinable would terminate the
  // whole test program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
}

TEST_F(CommandServiceTest, NoSecretsOrProviderKeysReachTheCommand) {
  Service svc = New({[](Service& s) {
    s.set_environment([] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "OPENAI_API_KEY=sk-1",
                                      "VELMORA_RUNNER_TOKEN=t", "KEEP=yes"};
    });
  }});
  auto r = svc.Run(base::Context::Background(), Req("env"));
  ASSERT_TRUE(r.has_value());
  // KEEP shows that the filter drops chosen variables rather than emptying the environment.
  EXPECT_NE(r->stdout_text.find("KEEP=yes"), std::string::npos);
  EXPECT_EQ(r->stdout_text.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(r->stdout_text.find("VELMORA_RUNNER_TOKEN"), std::string::npos);
}

}  // namespace
}  // namespace velmora::commandops
