// Agent turns end to end inside the runner: the scripted agent as a real
// child process, a real spool under a private TMPDIR, and a scripted port in
// place of the server.
#include "runnertool/acpexec/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "config/system_config.h"

namespace velmora::acpexec {
namespace {

namespace rp = runnerproto;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every record the turn sends and every call it makes, in one order.
class Recorder {
 public:
  // The closure holds a bare `this`, so the Recorder must outlive every copy of the emitter that
  // the runner keeps.
  runner::MessageEmitter Emitter() {
    return [this](rp::Message m) {
      std::lock_guard l(mu_);
      // The description has to be taken before the next line moves the message away. Both appends
      // happen under one lock, so the log and `emitted_` agree on the order.
      log_.push_back("emit:" + describe(m));
      emitted_.push_back(std::move(m));
      cv_.notify_all();
    };
  }
  // Appends the event type when the params carry one, which lets tests tell provider events apart:
  // "session/provider-event" with event_type "session_new" is logged as
  // "call:session/provider-event:session_new". The event type must be a string, since the JSON
  // library throws on any other kind.
  void Called(const std::string& method, const rp::Json& params) {
    std::lock_guard l(mu_);
    std::string what = "call:" + method;
    if (params.is_object() && params.contains("event_type")) {
      what += ":" + params["event_type"].get<std::string>();
    }
    log_.push_back(what);
    calls_.emplace_back(method, params);
    cv_.notify_all();
  }
  // Looks through the whole log each time it wakes, so an entry recorded before the call counts as
  // well. The match is on the full text, and false means the limit passed without it.
  bool WaitFor(const std::string& entry, std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& e : log_) {
        if (e == entry) return true;
      }
      return false;
    });
  }
  // Returns a copy, so a test can walk it without the lock while background tasks go on appending.
  std::vector<std::string> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  // Picks one kind of message out of `emitted_`, in the order they were sent. Events and Audits
  // below work the same way.
  std::vector<rp::TurnLifecycle> Lifecycles() {
    std::lock_guard l(mu_);
    std::vector<rp::TurnLifecycle> out;
    for (const auto& m : emitted_) {
      if (const auto* lc = std::get_if<rp::TurnLifecycle>(&m)) out.push_back(*lc);
    }
    return out;
  }
  std::vector<rp::TurnEvent> Events() {
    std::lock_guard l(mu_);
    std::vector<rp::TurnEvent> out;
    for (const auto& m : emitted_) {
      if (const auto* ev = std::get_if<rp::TurnEvent>(&m)) out.push_back(*ev);
    }
    return out;
  }
  std::vector<rp::AuditEvent> Audits() {
    std::lock_guard l(mu_);
    std::vector<rp::AuditEvent> out;
    for (const auto& m : emitted_) {
      if (const auto* a = std::get_if<rp::AuditEvent>(&m)) out.push_back(*a);
    }
    return out;
  }
  // Matches the bare method name, without the event type that the log entry adds, so one query for
  // "session/provider-event" returns the params of all its event types in order.
  std::vector<rp::Json> Calls(const std::string& method) {
    std::lock_guard l(mu_);
    std::vector<rp::Json> out;
    for (const auto& [m, p] : calls_) {
      if (m == method) out.push_back(p);
    }
    return out;
  }
  // Takes no lock itself: Events locks `mu_`, and a std::mutex must not be locked twice by one
  // thread. Events of other types are skipped, so three token updates "0", "1" and "2" read as
  // "012".
  std::string Tokens() {
    std::string out;
    for (const auto& ev : Events()) {
      if (ev.type == rp::kEventTypeToken) out += ev.token;
    }
    return out;
  }
  // Empties all three lists together so they keep describing the same span. A background task of
  // an earlier turn can still add entries afterwards, so tests that count calls wait for such a
  // task first.
  void Clear() {
    std::lock_guard l(mu_);
    log_.clear();
    emitted_.clear();
    calls_.clear();
  }

 private:
  // Gives the part of a log entry after "emit:", such as "update:token" or "lifecycle:completed";
  // other messages go by their type name. It runs with `mu_` held and so must not lock.
  static std::string describe(const rp::Message& m) {
    if (const auto* ev = std::get_if<rp::TurnEvent>(&m)) return "update:" + ev->type;
    if (const auto* lc = std::get_if<rp::TurnLifecycle>(&m)) return "lifecycle:" + lc->status;
    return std::string(rp::MessageTypeName(m));
  }

  // Guards the three lists below. Each append notifies `cv_`, which is what wakes WaitFor.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<rp::Message> emitted_;
  std::vector<std::pair<std::string, rp::Json>> calls_;
};

// The server's side of the callbacks: an answer per method, {} by default.
class RunnerScriptedPort final : public runner::CallbackPort {
 public:
  explicit RunnerScriptedPort(Recorder& rec) : rec_(rec) {}
  base::Result<rp::Json> Call(const base::Context& ctx, std::string_view method,
                              const rp::Json& params) override {
    // Recorded before the answer runs, so a test can wait for "call:<method>" and act while the
    // answer is still blocked.
    rec_.Called(std::string(method), params);
    // The answer is copied out under the lock and called without it. An answer that blocks, as the
    // checkpoint and permission tests use, therefore holds up neither Answer nor calls made from
    // other threads.
    std::function<base::Result<rp::Json>(const base::Context&, const rp::Json&)> answer;
    {
      std::lock_guard l(mu_);
      auto it = answers_.find(std::string(method));
      if (it != answers_.end()) answer = it->second;
    }
    if (answer) return answer(ctx, params);
    return rp::Json::object();
  }
  // Replaces any earlier answer for the same method. A call already running keeps the copy it
  // took. Whatever the function captures by reference must live as long as calls can still arrive.
  void Answer(std::string method,
              std::function<base::Result<rp::Json>(const base::Context&, const rp::Json&)> f) {
    std::lock_guard l(mu_);
    answers_[std::move(method)] = std::move(f);
  }

 private:
  // Held by reference, so the recorder must outlive the port and everyone who shares it.
  Recorder& rec_;
  std::mutex mu_;
  std::map<std::string,
           std::function<base::Result<rp::Json>(const base::Context&, const rp::Json&)>>
      answers_;
};

// Runs a real Runner against a python3 child process. The emitter and the port write into the same
// Recorder, which is what lets a test compare the order of messages sent with calls made.
class RunTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left unset when the variable did not exist, so that TearDown removes TMPDIR again instead of
    // leaving it set to a blank value.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmp_ = dir_.File("tmp");
    fs::create_directories(tmp_);
    ::chmod(tmp_.c_str(), 0700);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    work_ = dir_.File("work");
    fs::create_directories(work_);
    Make(2s);
  }
  void TearDown() override {
    // The runner has to go first, while the recorder, the port and the private TMPDIR are still
    // there. Left to the destructors, `rec_` would go before `runner_`, because members are
    // destroyed in reverse order of declaration.
    runner_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  void Make(std::chrono::nanoseconds window) {
    // A test may call Make again for another startup window. The old runner is shut down before it
    // is replaced, and the fresh capture below means Logged sees only the new runner's records;
    // the recorder and port carry over.
    if (runner_) runner_->Shutdown();
    capture_ = std::make_shared<log::testing::SharedCaptureHandler>();
    RunnerOptions o;
    o.logger = log::Logger(capture_);
    o.system_config = config::Defaults();
    o.manager.catalog = {.cache_dir = ""};
    o.manager.startup_window = window;
    o.manager.startup_registry_check = false;
    o.manager.reaper_ticker = false;
    runner_ = Runner::New(std::move(o));
  }

  // A custom agent: the scripted agent under python3.
  rp::ACPProviderSpec Agent(const std::string& scenario = "{}") {
    // Every call writes under the same file name, so build the spec just before the turn that uses
    // it rather than keeping several with different scenarios.
    std::string path = dir_.Write("scenario.json", scenario);
    return rp::ACPProviderSpec{.name = "scripted",
                               .display_name = "Scripted",
                               .command = "python3",
                               .args = {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"},
                               .env_vars = {"ACP_AGENT_SCENARIO=" + path},
                               .channel = "binary",
                               .source = "custom"};
  }

  // The agent's script travels inside the user message, as "steps:" followed by a JSON array; "[]"
  // makes the agent end the turn at once. The chat is "chat_1" unless a test changes it, so a
  // second turn in the same test meets the process that the first one left running.
  rp::DispatchTurn Dispatch(const std::string& steps, const std::string& turn_id = "turn_1") {
    rp::DispatchTurn d;
    d.turn_id = turn_id;
    d.chat_id = "chat_1";
    d.root_chat_id = "chat_1";
    d.workspace_id = "ws_1";
    d.account_id = "acct_1";
    d.provider = "scripted";
    d.model = "m1";
    d.messages = std::vector<rp::LLMMessage>{{.role = "user", .content = "steps:" + steps}};
    d.working_dir = work_;
    d.acp_provider = Agent();
    return d;
  }

  // Blocks until the turn is over. The returned status and the lifecycle are separate answers: an
  // agent that crashes mid-turn gives an ok status here and a "failed" lifecycle, so tests check
  // both.
  base::Status Run(const rp::DispatchTurn& d, bool with_port = true) {
    return runner_->RunTurnWithPort(ctx_, d, with_port ? port_ : nullptr, rec_.Emitter());
  }

  // Compares whole messages, not parts of them.
  bool Logged(std::string_view message) const {
    for (const auto& r : capture_->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }

  // The batch directories of the test's one chat scope, and which of them
  // are marked completed.
  std::vector<fs::path> Batches() {
    // Walks TMPDIR / spool / scope and collects the entries named "batch-...". A directory that
    // cannot be opened gives an empty iteration instead of an exception, so an empty result also
    // covers a spool that was never created.
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& spool : fs::directory_iterator(tmp_, ec)) {
      for (const auto& scope : fs::directory_iterator(spool.path(), ec)) {
        if (!scope.is_directory()) continue;
        for (const auto& b : fs::directory_iterator(scope.path(), ec)) {
          if (b.path().filename().string().starts_with("batch-")) out.push_back(b.path());
        }
      }
    }
    return out;
  }

  // Size and digest are computed from the body, so the payload agrees with itself. A test that
  // needs a mismatch changes `data` afterwards.
  static rp::AttachmentPayload Attachment(const std::string& body) {
    return rp::AttachmentPayload{.name = "notes.txt",
                                 .mime_type = "text/plain",
                                 .data = body,
                                 .size_bytes = static_cast<int64_t>(body.size()),
                                 .sha256 = base::Sha256Hex(body)};
  }

  base::testing::TempDir dir_;
  std::optional<std::string> old_tmpdir_;
  std::string tmp_;
  std::string work_;
  std::shared_ptr<log::testing::SharedCaptureHandler> capture_;
  std::shared_ptr<Runner> runner_;
  Recorder rec_;
  // Built from `rec_`, which therefore has to be declared above it.
  std::shared_ptr<RunnerScriptedPort> port_ = std::make_shared<RunnerScriptedPort>(rec_);
  base::Context ctx_ = base::Context::Background();
};

using ACPExecRunTurnTest = RunTurnTest;

// The role is compared without regard to case, and the content is returned untrimmed. The last
// user message decides even when it is empty: "early" followed by "" gives "", not "early".
TEST(ACPExecPromptTest, TheLastUserMessageIsThePrompt) {
  using M = std::vector<rp::LLMMessage>;
  struct Case {
    const char* name;
    std::optional<M> messages;
    std::string want;
  } cases[] = {
      {"no messages", std::nullopt, ""},
      {"assistant only", M{{.role = "assistant", .content = "a"}}, ""},
      {"assistant after the user",
       M{{.role = "user", .content = "u"}, {.role = "assistant", .content = "a"}}, "u"},
      {"capital role", M{{.role = "USER", .content = "u"}}, "u"},
      {"blank content counts", M{{.role = "user", .content = "  "}}, "  "},
      {"an empty last user message hides an earlier one",
       M{{.role = "user", .content = "early"}, {.role = "user", .content = ""}}, ""},
  };
  for (const auto& c : cases) {
    rp::DispatchTurn d;
    d.messages = c.messages;
    EXPECT_EQ(PromptContent(d), c.want) << c.name;
  }
}

TEST(ACPExecPromptTest, SendRequestFromDispatch) {
  rp::DispatchTurn d;
  d.turn_id = "t";
  d.chat_id = "c";
  d.provider = "p";
  d.model = "never-sent";
  // Session kinds are matched exactly, unlike message roles: the capitals make this fall back to
  // "regular_chat". The blank resume id on the next line counts as none, so no resume decision is
  // made.
  d.session_kind = "WORKFLOW_AGENT";
  d.resume_acp_session_id = "   ";
  d.acp_provider = rp::ACPProviderSpec{.name = "p", .command = "python3", .args = {"a"}};
  auto req = ACPSendRequestFromDispatch("hi", {}, d);
  EXPECT_EQ(req.session_kind, "regular_chat");
  EXPECT_FALSE(req.resume_decision.has_value());
  ASSERT_TRUE(req.provider_override.has_value());
  // The spec sets no `source`, yet a provider that comes with the dispatch is expected to be
  // marked custom.
  EXPECT_TRUE(req.provider_override->is_custom);
  EXPECT_EQ(req.provider_override->args, std::vector<std::string>{"a"});
  EXPECT_EQ(req.model, "");
  EXPECT_EQ(req.turn_binding.scope.provider_type, "acp");
  EXPECT_EQ(req.turn_binding.scope.turn_id, "t");

  d.session_kind = "workflow_agent";
  // The spaces are trimmed before the id goes into the resume decision, which gives "s1".
  d.resume_acp_session_id = " s1 ";
  req = ACPSendRequestFromDispatch("hi", {}, d);
  EXPECT_EQ(req.session_kind, "workflow_agent");
  ASSERT_TRUE(req.resume_decision.has_value());
  EXPECT_EQ(req.resume_decision->last_completed_acp_session_id, "s1");
  EXPECT_EQ(req.resume_decision->initial_strategy, "load_session");
  EXPECT_EQ(req.resume_decision->initial_reason, "engine_resume_checkpoint");
}

TEST_F(ACPExecRunTurnTest, NoUserMessageFailsAloneWithOneLifecycle) {
  auto d = Dispatch("[]");
  d.messages = std::vector<rp::LLMMessage>{{.role = "user", .content = "early"},
                                           {.role = "user", .content = ""}};
  auto st = Run(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acpexec: dispatch has no user message to prompt");
  // Comparing the whole log shows more than the failure: no snapshot was sent and the port was
  // never called before the turn gave up.
  EXPECT_EQ(rec_.Log(), std::vector<std::string>{"emit:lifecycle:failed"});
  auto lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].error, "acpexec: dispatch has no user message to prompt");
  EXPECT_EQ(lcs[0].process_id, "");
  EXPECT_EQ(lcs[0].acp_session_id, "");
  EXPECT_EQ(runner_->manager().GetProcess("chat_1"), nullptr);
}

TEST_F(ACPExecRunTurnTest, NewProcessTellsItsStartBeforeTheFirstUpdateAndAReusedOneDoesNot) {
  ASSERT_TRUE(Run(Dispatch(R"([{"op":"updates","n":3}])")));
  auto log = rec_.Log();
  // Gives the index of the first matching entry, or the log's size if there is none. A missing
  // left-hand entry thus fails an EXPECT_LT, but a missing right-hand one would pass it; the
  // Tokens check below makes sure that the token updates did occur.
  auto at = [&](const std::string& e) {
    return std::find(log.begin(), log.end(), e) - log.begin();
  };
  ASSERT_LT(at("call:session/provider-event:session_new"), static_cast<long>(log.size()));
  EXPECT_LT(at("call:session/provider-event:process_started"),
            at("call:session/provider-event:session_new"));
  EXPECT_LT(at("call:session/provider-event:session_new"), at("emit:update:token"));
  EXPECT_EQ(rec_.Tokens(), "012");
  // The chat's session state goes out before the stream and after the ending.
  EXPECT_LT(at("emit:ACPSessionStateSnapshot"), at("emit:update:token"));
  // The process's state, told as the prompt returns, may come after that
  // last snapshot, which goes out on a task of its own.
  auto last_snapshot = std::find(log.rbegin(), log.rend(), "emit:ACPSessionStateSnapshot");
  ASSERT_NE(last_snapshot, log.rend());
  // Turns the reverse iterator into a forward index. In a log of 10 entries with the last snapshot
  // at index 8, `rend - last_snapshot` is 9, and less one is 8.
  EXPECT_LT(at("emit:lifecycle:completed"), log.rend() - last_snapshot - 1);
  // Covers the entries after the last snapshot. Port calls may be among them, since the checkpoint
  // is reported in the background.
  EXPECT_TRUE(std::all_of(log.rbegin(), last_snapshot, [](const std::string& e) {
    return !e.starts_with("emit:") || e == "emit:ACPProcessState";
  })) << "only the process's state may follow the last snapshot";
  auto events = rec_.Events();
  // Sequence numbers start at 1 and leave no gaps within the turn.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(events[i].turn_id, "turn_1");
  }
  auto lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].status, "completed");
  EXPECT_EQ(lcs[0].turn_id, "turn_1");
  auto process = runner_->manager().GetProcess("chat_1");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(lcs[0].process_id, process->Identity().id);
  EXPECT_EQ(lcs[0].acp_session_id, "sess_1");
  auto started = rec_.Calls("session/provider-event");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["provider_model"], "m1");
  EXPECT_EQ(started[0]["process_id"], process->Identity().id);
  EXPECT_EQ(started[0]["metadata"]["reason"], "no_resume_context");
  // The checkpoint may arrive after the turn has returned, so it is awaited before it is counted.
  // This also keeps it from landing in the log after the Clear below.
  ASSERT_TRUE(rec_.WaitFor("call:session/checkpoint"));
  auto cp = rec_.Calls("session/checkpoint");
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0]["acp_session_id"], "sess_1");
  EXPECT_EQ(cp[0]["scope"]["turn_id"], "turn_1");

  rec_.Clear();
  ASSERT_TRUE(Run(Dispatch(R"([{"op":"updates","n":2}])", "turn_2")));
  EXPECT_TRUE(rec_.Calls("session/provider-event").empty());
  EXPECT_EQ(rec_.Tokens(), "01");
  lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].turn_id, "turn_2");
  EXPECT_EQ(lcs[0].process_id, process->Identity().id);
  EXPECT_EQ(lcs[0].acp_session_id, "sess_1");  // the reused process keeps its session
  // Compares pointers, so it must be the very same process object and not a new one for the same
  // chat.
  EXPECT_EQ(runner_->manager().GetProcess("chat_1"), process);
}

TEST_F(ACPExecRunTurnTest, ResumedSessionTellsTheLoadAndSendsNoCheckpoint) {
  auto d = Dispatch("[]");
  d.resume_acp_session_id = " sess_1 ";
  ASSERT_TRUE(Run(d));
  // The full list is compared below, so a stray "session_new" would fail the test just as a
  // missing load event would.
  std::vector<std::string> types;
  for (const auto& p : rec_.Calls("session/provider-event")) types.push_back(p["event_type"]);
  // The dispatch's hint carries no earlier attempt, so the Manager records
  // none and the story has no "session_load_attempt".
  EXPECT_EQ(types, (std::vector<std::string>{"process_started", "session_load_succeeded"}));
  auto loaded = rec_.Calls("session/provider-event").at(1);
  EXPECT_EQ(loaded["acp_session_id"], "sess_1");
  EXPECT_EQ(loaded["metadata"]["reason"], "load_session_succeeded");
  EXPECT_EQ(loaded["metadata"]["target_session_id"], " sess_1 ");  // as received
  runner_->Shutdown();  // joins the checkpoint task, had one started
  EXPECT_TRUE(rec_.Calls("session/checkpoint").empty());
}

// The server may take its time with the checkpoint: the turn ends without
// waiting for it, the report keeps the port until it is answered, and
// Shutdown waits for it.
TEST_F(ACPExecRunTurnTest, TheTurnEndsWithoutWaitingForItsCheckpointReport) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> answered{false}, ended_by_context{false};
  auto port = std::make_shared<RunnerScriptedPort>(rec_);
  port->Answer("session/checkpoint",
               [&](const base::Context& ctx, const rp::Json&) -> base::Result<rp::Json> {
                 // Waits in slices of 10 ms because the end of the context does not notify `cv`.
                 // Either the release or the context lets the loop finish.
                 std::unique_lock l(mu);
                 while (!release && !ctx.Done()) cv.wait_for(l, 10ms);
                 // True only if the loop ended without the release, which would mean the runner
                 // cut the report short instead of waiting for it.
                 ended_by_context = !release;
                 answered = true;
                 return rp::Json::object();
               });
  // The port is the turn's only: the caller lets go of it.
  ASSERT_TRUE(runner_->RunTurnWithPort(ctx_, Dispatch("[]"), std::move(port), rec_.Emitter()));
  // `release` is still false, so a turn that waited for the report could not have come back before
  // the report's context ended.
  EXPECT_FALSE(answered.load());
  ASSERT_EQ(rec_.Lifecycles().size(), 1u);
  EXPECT_EQ(rec_.Lifecycles()[0].status, "completed");
  // The completion names the session the checkpoint has not stored yet.
  EXPECT_EQ(rec_.Lifecycles()[0].acp_session_id, "sess_1");
  // The report must have reached the port before it is released; otherwise the blocked answer
  // would not be tested.
  ASSERT_TRUE(rec_.WaitFor("call:session/checkpoint"));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  runner_->Shutdown();
  EXPECT_TRUE(answered.load());
  EXPECT_FALSE(ended_by_context.load());
  auto cp = rec_.Calls("session/checkpoint");
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0]["acp_session_id"], "sess_1");
}

TEST_F(ACPExecRunTurnTest, SendFailuresAreClassifiedOnTheOneLifecycle) {
  struct Case {
    const char* name;
    std::string command;
    std::string scenario;
  } cases[] = {
      {"a command that does not exist", "/nonexistent/velmora-agent", "{}"},
      {"initialize never answered within the window", "python3", R"({"initialize":"never"})"},
  };
  // Shortens the startup window from 2 s to 500 ms, so the case whose initialize is never answered
  // ends soon.
  Make(500ms);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    auto d = Dispatch("[]");
    // Each case gets a chat of its own, so neither can meet a process or state left by the other.
    d.chat_id = "chat_fail_" + std::to_string(++n);
    // Must come after Dispatch, which has already written the default scenario to the same file
    // name.
    d.acp_provider = Agent(c.scenario);
    d.acp_provider->command = c.command;
    auto st = Run(d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("acpexec: send message: "))
        << st.error().message();
    auto lcs = rec_.Lifecycles();
    ASSERT_EQ(lcs.size(), 1u);
    EXPECT_EQ(lcs[0].status, "failed");
    EXPECT_FALSE(lcs[0].error.empty());
    ASSERT_TRUE(lcs[0].wire_error.has_value());
    EXPECT_EQ(lcs[0].wire_error->message, lcs[0].error);
    // Neither case gets as far as a session, so the lifecycle names no process, and neither
    // provider events nor updates were sent.
    EXPECT_EQ(lcs[0].process_id, "");
    EXPECT_TRUE(rec_.Calls("session/provider-event").empty());
    EXPECT_TRUE(rec_.Events().empty());
  }
}

// A cancelled turn's batch goes at its end, as a completed one's does: a
// stop leaves nothing of it in the spool.
TEST_F(ACPExecRunTurnTest, CancelMidStreamEndsCancelledAndRemovesTheBatch) {
  // An earlier turn with an attachment completes in the same chat first. Its batch is gone before
  // the cancelled turn starts, so the check at the end speaks for the cancelled turn's batch.
  auto first = Dispatch("[]", "turn_attached");
  first.attachments = {Attachment("before")};
  ASSERT_TRUE(Run(first));
  ASSERT_TRUE(Batches().empty());
  rec_.Clear();
  auto d = Dispatch(R"([{"op":"updates","n":1},{"op":"wait_cancel"}])");
  d.attachments = {Attachment("hello")};
  auto [turn_ctx, cancel] = base::Context::WithCancel(ctx_);
  // Cancels only after the first token has been emitted, so the cancel lands mid-stream, while the
  // agent sits in "wait_cancel". The init-capture gives the thread its own copy of the cancel
  // function.
  std::thread canceller([&, cancel = cancel] {
    if (rec_.WaitFor("emit:update:token")) cancel();
  });
  auto st = runner_->RunTurnWithPort(turn_ctx, d, port_, rec_.Emitter());
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(st);
  auto lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].status, "cancelled");
  EXPECT_NE(lcs[0].process_id, "");
  EXPECT_TRUE(Batches().empty());
}

TEST_F(ACPExecRunTurnTest, OnlyAnEndTurnCompletesTheBatch) {
  struct Case {
    const char* name;
    std::string steps;
    size_t batches_left;
  } cases[] = {
      {"max_tokens keeps it", R"([{"op":"reply","result":{"stopReason":"max_tokens"}}])", 1},
      {"end_turn releases every batch up to it", "[]", 0},
  };
  // The cases depend on their order, as both run in "chat_1". The first leaves one batch behind;
  // the second adds its own, and its end_turn takes both away, so the count goes from 1 to 2 to 0.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    auto d = Dispatch(c.steps, "turn_" + std::to_string(++n));
    d.attachments = {Attachment("body " + std::to_string(n))};
    ASSERT_TRUE(Run(d));
    auto lcs = rec_.Lifecycles();
    ASSERT_EQ(lcs.size(), 1u);
    EXPECT_EQ(lcs[0].status, "completed");
    auto batches = Batches();
    EXPECT_EQ(batches.size(), c.batches_left);
    // A turn that stopped at max_tokens has a "completed" lifecycle, yet its batch must not carry
    // the completed marker.
    for (const auto& b : batches) EXPECT_FALSE(fs::exists(b / ".completed"));
  }
}

TEST_F(ACPExecRunTurnTest, CrashMidTurnFailsWithTheAgentsLastWords) {
  // The agent sends one update, writes its last words to stderr, sleeps 0.2 s and exits with code
  // 3, so the text is out before the process is gone.
  auto d =
      Dispatch(R"([{"op":"updates","n":1},{"op":"stderr","text":"agent exploded: disk on fire"},)"
               R"({"op":"sleep","s":0.2},{"op":"exit","code":3}])");
  // The status is ok although the turn failed: the crash is told through the lifecycle alone.
  ASSERT_TRUE(Run(d));
  auto lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].status, "failed");
  // Joins the plain error with the whole lifecycle as JSON, so the test accepts the stderr text in
  // any field that reaches the wire.
  std::string all = lcs[0].error + " " + base::DumpJSON(rp::ToJSON(lcs[0]));
  EXPECT_NE(all.find("disk on fire"), std::string::npos) << all;
}

TEST_F(ACPExecRunTurnTest, SpoolRefusalFailsOnlyATurnWithAttachments) {
  // A relative TMPDIR is refused as a spool root: a turn without
  // attachments runs without a batch, one with attachments fails.
  ::setenv("TMPDIR", "relative/tmp", 1);
  auto plain_st = Run(Dispatch("[]"));
  ASSERT_TRUE(plain_st) << plain_st.error().message();
  EXPECT_EQ(rec_.Lifecycles().at(0).status, "completed");
  EXPECT_TRUE(Logged("ACP attachment lifetime unavailable; preserving existing batches"));

  struct Case {
    const char* name;
    std::string tmpdir;
    std::string workspace;
    rp::AttachmentPayload attachment;
  } cases[] = {
      {"a refused spool root", "relative/tmp", "ws_1", Attachment("x")},
      {"no workspace", tmp_, "", Attachment("x")},
      {"bytes that disagree with their digest", tmp_, "ws_1",
       [] {
         auto a = Attachment("real");
         // "fake" is as long as "real", so the recorded size of 4 still fits and only the digest
         // disagrees.
         a.data = "fake";
         return a;
       }()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto d = Dispatch("[]", "turn_a" + std::to_string(++n));
    // The plain turn above has already started a process for "chat_1". With a fresh chat, a null
    // GetProcess shows that the refusal came before any launch.
    d.chat_id = "chat_spool_" + std::to_string(n);
    d.workspace_id = c.workspace;
    d.attachments = {c.attachment};
    auto st = Run(d);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("acpexec: materialize attachments: "));
    auto lcs = rec_.Lifecycles();
    ASSERT_EQ(lcs.size(), 1u);
    EXPECT_EQ(lcs[0].error, st.error().message());
    EXPECT_EQ(runner_->manager().GetProcess(d.chat_id), nullptr);
  }
}

TEST_F(ACPExecRunTurnTest, PermissionAnswersReachTheAgentOnlyAsOfferedOptions) {
  // Offers exactly two options, "ok" to allow and "no" to reject. A choice outside these two, such
  // as "rm-rf" in the table, must reach the agent as "no".
  const std::string ask =
      R"([{"op":"request","method":"session/request_permission","params":{"sessionId":"sess_1",)"
      R"("toolCall":{"toolCallId":"tc1","title":"rm"},"options":[)"
      R"({"optionId":"ok","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"no","name":"Reject","kind":"reject_once"}]}}])";
  struct Case {
    const char* name;
    bool with_port;
    std::string outcome, option;
    std::string want;  // the option the agent got, "" for cancelled
  } cases[] = {
      {"no port: denied", false, "", "", "no"},
      {"server allows", true, "selected", "ok", "ok"},
      {"server picks an option never offered", true, "selected", "rm-rf", "no"},
      {"server cancels", true, "cancelled", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    // Replaces the answer of the previous case. It is set for the case without a port as well,
    // where the count of zero calls at the end shows that it was not asked.
    port_->Answer("permission/request",
                  [&](const base::Context&, const rp::Json&) -> base::Result<rp::Json> {
                    return rp::Json{{"outcome", c.outcome}, {"option_id", c.option}};
                  });
    ASSERT_TRUE(Run(Dispatch(ask, "turn_p" + std::to_string(++n)), c.with_port));
    // The scripted agent sends the reply it received back as token text, so the turn's tokens
    // parse as the JSON the agent saw.
    auto reply = base::ParseJSON(rec_.Tokens());
    ASSERT_TRUE(reply && reply->is_object()) << rec_.Tokens();
    const auto outcome = (*reply)["result"]["outcome"];
    if (c.want.empty()) {
      EXPECT_EQ(outcome["outcome"], "cancelled");
    } else {
      EXPECT_EQ(outcome["outcome"], "selected");
      EXPECT_EQ(outcome["optionId"], c.want);
    }
    EXPECT_EQ(rec_.Calls("permission/request").size(), c.with_port ? 1u : 0u);
  }
}

TEST_F(ACPExecRunTurnTest, ACancelledTurnDoesNotWaitForAnUnansweredPermission) {
  // The server never answers; only the end of the call's context ends it.
  std::atomic<bool> call_ended{false};
  port_->Answer("permission/request",
                [&](const base::Context& ctx, const rp::Json&) -> base::Result<rp::Json> {
                  // Returns early when the context ends. Had the runner let the call run its full
                  // 120 s, the context would not be done and `call_ended` would stay false.
                  ctx.WaitFor(std::chrono::seconds(120));
                  call_ended = ctx.Done();
                  return base::Fail(base::Error::New("no answer"));
                });
  // "async" lets the agent move on to "wait_cancel" while its permission request is still open, so
  // the cancel finds both pending.
  auto d = Dispatch(
      R"([{"op":"request","async":true,"method":"session/request_permission","params":{)"
      R"("sessionId":"sess_1","toolCall":{"toolCallId":"tc1","title":"rm"},"options":[)"
      R"({"optionId":"no","name":"Reject","kind":"reject_once"}]}},{"op":"wait_cancel"}])");
  auto [turn_ctx, cancel] = base::Context::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the call itself makes sure that the request has reached the port before the turn
    // is cancelled.
    if (rec_.WaitFor("call:permission/request")) cancel();
  });
  auto st = runner_->RunTurnWithPort(turn_ctx, d, port_, rec_.Emitter());
  canceller.join();
  ASSERT_FALSE(st);
  // The turn's end ended the call, rather than waiting for the server.
  EXPECT_TRUE(call_ended);
  auto lcs = rec_.Lifecycles();
  ASSERT_EQ(lcs.size(), 1u);
  EXPECT_EQ(lcs[0].status, "cancelled");
}

TEST_F(ACPExecRunTurnTest, FilesAreReadBeneathTheWorkingDirectoryOnly) {
  base::testing::TempDir other;
  std::ofstream(work_ + "/notes.txt") << "inside";
  std::ofstream(other.File("secret.txt")) << "outside";
  // A path that leads from the working directory up and over to the other one, so it begins inside
  // and climbs out.
  const std::string rel_outside = fs::relative(other.File("secret.txt"), work_).string();
  fs::create_symlink(other.File("secret.txt"), work_ + "/link.txt");
  // Opening a FIFO for reading normally blocks until a writer appears, so the refusal must come
  // without such an open or the turn would hang.
  base::testing::MakeFifo(work_ + "/pipe.txt");  // nobody ever writes it
  // The path is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto read = [&](const std::string& path) {
    return R"([{"op":"request","method":"fs/read_text_file","params":{"sessionId":"sess_1",)"
           R"("path":")" +
           path + R"("}}])";
  };
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  } cases[] = {
      {"relative path inside", "notes.txt", true},
      {"absolute path inside", work_ + "/notes.txt", true},
      {"climbing out", rel_outside, false},
      {"absolute path outside", other.File("secret.txt"), false},
      {"a link inside pointing outside", "link.txt", false},
      {"a FIFO where a file should be", "pipe.txt", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    const std::string turn_id = "turn_f" + std::to_string(++n);
    // A refused read does not fail the turn. The agent gets an error as its reply and the turn
    // still ends well.
    ASSERT_TRUE(Run(Dispatch(read(c.path), turn_id)));
    std::string got = rec_.Tokens();
    // Every read, allowed or refused, is audited as the turn's.
    auto audits = rec_.Audits();
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].turn_id, turn_id);
    EXPECT_EQ(audits[0].chat_id, "chat_1");
    // Compares two booleans, so the status must be "success" for allowed reads and anything else
    // for refused ones.
    EXPECT_EQ(audits[0].status == "success", c.ok) << audits[0].status;
    // "outside" is the content of the secret file and not part of its name, so finding it would
    // mean that the bytes reached the agent.
    EXPECT_EQ(got.find("outside"), std::string::npos) << got;
    if (c.ok) {
      EXPECT_NE(got.find("inside"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("error"), std::string::npos) << got;
    }
  }
}

TEST_F(ACPExecRunTurnTest, SteeringDuringTheTurnAndTheFenceItLeaves) {
  struct Case {
    const char* name;
    std::string answer;  // the agent's steering answer
    std::string steps;
    std::string outcome;  // of the receipt
    std::string status;   // of the turn
  } cases[] = {
      {"injected: the turn goes on", R"({"outcome":"injected"})",
       R"([{"op":"updates","n":1},{"op":"sleep","s":1}])", "injected", "completed"},
      {"uncertain: the turn is stopped and failed", R"({"outcome":"startedNewTurn"})",
       R"([{"op":"updates","n":1},{"op":"wait_cancel"}])", "uncertain", "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    auto d = Dispatch(c.steps, "turn_s" + std::to_string(++n));
    // A chat per case, since the second case expects its process to be stopped at the end.
    d.chat_id = "chat_steer_" + std::to_string(n);
    // Overrides the default agent that Dispatch put in, and so must follow it.
    d.acp_provider = Agent(R"({"steering":)" + c.answer + "}");
    base::Status st = base::Ok();
    std::thread turn([&] { st = Run(d); });
    // The first update shows that the process is up and the prompt is running, so there is a
    // process id to steer. The script then sleeps 1 s or waits for a cancel, which keeps the turn
    // open meanwhile.
    ASSERT_TRUE(rec_.WaitFor("emit:update:token"));
    auto process = runner_->manager().GetProcess(d.chat_id);
    ASSERT_NE(process, nullptr);
    auto receipt =
        runner_->SteerTurn(ctx_, rp::TurnSteerRequest{.chat_id = d.chat_id,
                                                      .turn_id = d.turn_id,
                                                      .process_id = process->Identity().id,
                                                      .attempt_id = "a1",
                                                      .prompt = "also the README"});
    // `st` is written on the turn's thread, so it may be read only after this join.
    turn.join();
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ(receipt->outcome, c.outcome);
    // Expected to be ok in both cases: the stopped turn reports its failure through the lifecycle.
    EXPECT_TRUE(st) << st.error().message();
    auto lcs = rec_.Lifecycles();
    ASSERT_EQ(lcs.size(), 1u);
    EXPECT_EQ(lcs[0].status, c.status);
    EXPECT_EQ(lcs[0].process_id, process->Identity().id);
    if (c.status == "failed") {
      EXPECT_TRUE(lcs[0].error.starts_with("The agent could not confirm steering delivery."));
      ASSERT_TRUE(lcs[0].wire_error && lcs[0].wire_error->normalized);
      EXPECT_EQ(lcs[0].wire_error->normalized->name, "acp_steering_delivery_uncertain");
      EXPECT_EQ(lcs[0].wire_error->normalized->stage, "steering");
      ASSERT_TRUE(lcs[0].wire_error->recovery);
      EXPECT_EQ(lcs[0].wire_error->recovery->kind, "none");
      EXPECT_FALSE(process->Lifecycle().IsRunning());
    }
  }
}

TEST_F(ACPExecRunTurnTest, HandlesProviderTakesTheCatalogNameAsGiven) {
  auto reg = runner_->manager().GetCatalog().Registry();
  ASSERT_TRUE(reg && !reg->providers.empty());
  // Takes whichever provider comes first in the registry, so the test is not tied to one name.
  const std::string name = reg->providers.begin()->first;
  std::string upper = name;
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(runner_->HandlesProvider(name));
  // Names are matched exactly: a leading space, a trailing newline or other letter case is not
  // forgiven.
  EXPECT_FALSE(runner_->HandlesProvider(" " + name));
  EXPECT_FALSE(runner_->HandlesProvider(name + "\n"));
  // A name without lower-case letters equals its upper-case form, and the check would then
  // contradict the first one.
  if (upper != name) {
    EXPECT_FALSE(runner_->HandlesProvider(upper));
  }
  EXPECT_FALSE(runner_->HandlesProvider(""));
  EXPECT_FALSE(runner_->HandlesProvider("scripted"));  // custom: known only from the dispatch
}

}  // namespace
}  // namespace velmora::acpexec
