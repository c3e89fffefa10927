// The generic workflow bootstrap: the golden host control prompt, the
// validation of what an agent answers (exact acknowledgement, near misses,
// tool calls, errors, time-outs), the whole exchange against the scripted
// agent as a real child with the rejection that stops and unregisters the
// process, and the stale shim clean-up on hostile work directories.
#include "providers/acp/manager/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log/testing.h"
#include "providers/acp/process/agent_testing.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;
using testing::AgentHarness;
using ::testing::HasSubstr;

// A request that passes both checks of the prompt builder. Three fields carry padding on purpose:
// the agent name, the workflow instance ID and the system prompt. The golden text shows them
// trimmed at their ends, while the indent of "  Keep it short." stays because it lies inside the
// prompt.
WorkflowBootstrapRequest Request(std::vector<std::string> tools = {"workflow_get"}) {
  return {.chat_id = "chat_1",
          .provider_name = "gemini",
          .session_kind = "workflow_agent",
          .agent_name = " planner ",
          .workflow_id = "wf_1",
          .workflow_instance_id = "wi_1 ",
          .system_prompt = "\n  Plan the work.\n  Keep it short.\n",
          .tool_names = std::move(tools)};
}

TEST(WorkflowBootstrapTest, GoldenPrompt) {
  // Four names go in and two come out: the padding of " artifact_create" is trimmed, the empty
  // name dropped, the repeated workflow_get listed once. The result is sorted, so artifact_create
  // comes first although workflow_get was given first.
  auto text = buildGenericWorkflowBootstrapPrompt(
      Request({"workflow_get", " artifact_create", "", "workflow_get"}));
  ASSERT_TRUE(text) << text.error().message();
  // The whole prompt is compared, so a change of wording or of a blank line has to be made here
  // too. Its last line must ask for the same sentence that the validation accepts, or an obedient
  // agent would be rejected.
  EXPECT_EQ(*text,
            "You are running inside Velmora workflow-agent mode.\n"
            "This is a host control prompt, not a user task.\n"
            "Treat the following workflow-agent definition as the controlling contract for this "
            "ACP session.\n"
            "\n"
            "Session identity:\n"
            "- Agent name: planner\n"
            "- Workflow ID: wf_1\n"
            "- Workflow instance ID: wi_1\n"
            "\n"
            "Workflow-agent definition:\n"
            "Plan the work.\n"
            "  Keep it short.\n"
            "\n"
            "Runtime workflow interface:\n"
            "- Velmora workflow artifact operations are exposed through the `spec-tools` MCP "
            "server.\n"
            "- Use only the workflow MCP tools approved for this session when reading or "
            "mutating workflow artifacts.\n"
            "- Different ACP providers may expose MCP tool names with different UI labels. "
            "Prefer the raw tool names below when available, and do not invent tool names.\n"
            "\n"
            "Approved workflow MCP tools:\n"
            "- `artifact_create`\n"
            "- `workflow_get`\n"
            "\n"
            "Runtime rules:\n"
            "- Inspect workflow state and schema before mutating artifacts.\n"
            "- Never invent field names, enum values, phases, statuses, relation types, or "
            "destructive operations.\n"
            "- Do not start implementation work unless the workflow state and assigned work "
            "item authorize it.\n"
            "- If this agent is a planner, produce plans and specs only.\n"
            "\n"
            "Reply with exactly: Velmora workflow bootstrap acknowledged.");

  // Names that are blank after trimming count as no names. The section then holds one sentence in
  // place of the list, so it is never left empty.
  auto none = buildGenericWorkflowBootstrapPrompt(Request({" ", ""}));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, HasSubstr("Approved workflow MCP tools:\n"
                               "- No workflow MCP tools were approved for this session.\n\n"));

  // The rows with a wrong kind have a usable prompt, and the blank prompt has the right kind, so
  // each row can fail for one reason only.
  struct Bad {
    std::string kind;
    std::string prompt;
    std::string want;
  } bad[] = {
      {"regular_chat", "p", "generic workflow bootstrap requires workflow agent session kind"},
      {"", "p", "generic workflow bootstrap requires workflow agent session kind"},
      {"workflow_agent", " \n\t",
       "generic workflow bootstrap requires a non-empty workflow agent system prompt"},
  };
  for (const auto& b : bad) {
    // Starts from the valid request and replaces just the two checked fields.
    auto r = Request();
    r.session_kind = b.kind;
    r.system_prompt = b.prompt;
    auto out = buildGenericWorkflowBootstrapPrompt(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), b.want);
  }
}

// Written out rather than taken from kWorkflowBootstrapAcknowledgement, so these tests pin the
// wording itself and not merely that both sides use the same constant.
constexpr std::string_view kAck = "Velmora workflow bootstrap acknowledged.";

// An event with nothing but its type set. The row for an error event with neither text nor record
// relies on the other fields keeping their defaults.
ACPEvent Ev(std::string_view type) {
  ACPEvent e;
  e.type = std::string(type);
  return e;
}
ACPEvent Token(std::string text) {
  ACPEvent e = Ev(kEventToken);
  e.content = std::move(text);
  return e;
}
ACPEvent Complete(std::string reason) {
  ACPEvent e = Ev(kEventComplete);
  e.stop_reason = std::move(reason);
  return e;
}

// Feeds hand-made events to the collector's result and validates it, without a process, a queue or
// a clock.
TEST(WorkflowBootstrapTest, ValidatesWhatTheAgentAnswered) {
  // The two tool events have different IDs and types, so the expected texts show that the message
  // names the event that was actually seen.
  ACPEvent tool = Ev(kEventToolCall);
  tool.tool_call_id = "call_1";
  ACPEvent tool_update = Ev(kEventToolUpdate);
  tool_update.tool_call_id = "call_2";
  ACPEvent err_text = Ev(kEventError);
  // Padded, while the expected message has the text trimmed.
  err_text.error = "  agent crashed ";
  ACPEvent err_acp = Ev(kEventError);
  // The error text stays empty here, so the message has to come from the attached record. With
  // both missing it becomes "unknown error".
  err_acp.acp_error = NormalizedError{.message = "rate limited"};
  // The last row tests the size limit from the accepting side: the 40-byte acknowledgement is
  // followed by 8192 spaces, far beyond the 4096 bytes kept. What is dropped is white space that
  // trimming would remove anyway, so the answer still counts as exact.
  struct Case {
    const char* name;
    std::vector<ACPEvent> events;
    std::string want;  // empty: accepted
  } cases[] = {
      {"exact, split, with a final line feed",
       {Token("Velmora workflow "), Ev(kEventPlan), Token("bootstrap acknowledged.\n"),
        Complete("end_turn")},
       ""},
      {"lower case",
       {Token("velmora workflow bootstrap acknowledged."), Complete("end_turn")},
       R"(bootstrap acknowledgement mismatch: got "velmora workflow bootstrap acknowledged.")"},
      {"more words",
       {Token("Velmora workflow bootstrap acknowledged. Ready."), Complete("end_turn")},
       R"(bootstrap acknowledgement mismatch: got "Velmora workflow bootstrap acknowledged. Ready.")"},
      {"no final full stop",
       {Token("Velmora workflow bootstrap acknowledged"), Complete("end_turn")},
       R"(bootstrap acknowledgement mismatch: got "Velmora workflow bootstrap acknowledged")"},
      {"silence", {Complete("end_turn")}, R"(bootstrap acknowledgement mismatch: got "")"},
      {"right text, cut short",
       {Token("Velmora workflow bootstrap acknowledged."), Complete("max_tokens")},
       R"(bootstrap ended with stop reason "max_tokens")"},
      {"a tool call first",
       {tool, Token("Velmora workflow bootstrap acknowledged.")},
       R"(bootstrap emitted tool event "call_1" (tool_call))"},
      {"a tool update", {tool_update}, R"(bootstrap emitted tool event "call_2" (tool_update))"},
      {"a permission request",
       {Ev(kEventPermissionRequest)},
       "bootstrap requested permission during host control prompt"},
      {"an error event with text", {err_text}, "bootstrap emitted error event: agent crashed"},
      {"an error event with only its record",
       {err_acp},
       "bootstrap emitted error event: rate limited"},
      {"an error event with nothing",
       {Ev(kEventError)},
       "bootstrap emitted error event: unknown error"},
      {"never completed",
       {Token("Velmora workflow bootstrap acknowledged.")},
       "bootstrap did not complete"},
      {"padded with white space beyond the kept text",
       {Token("Velmora workflow bootstrap acknowledged."), Token(std::string(8192, ' ')),
        Token("\n"), Complete("end_turn")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result gathers text and flags across events, so every case needs a fresh one.
    GenericWorkflowBootstrapResult r;
    // The collector stops at the first event that decides.
    for (const auto& ev : c.events) {
      // In the "never completed" row the list runs out without a deciding event, and validate()
      // must then report the missing close itself.
      if (r.recordEvent(ev)) break;
    }
    auto st = r.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(WorkflowBootstrapTest, AFloodedAnswerKeepsTheFailureTextSmall) {
  constexpr size_t kMax = GenericWorkflowBootstrapResult::kMaxAcknowledgementBytes;
  // A megabyte of answer, the acknowledgement at its very end.
  GenericWorkflowBootstrapResult r;
  // Each token is 1023 letters and a line feed, 1024 bytes, so the loop sends 1,048,576 bytes.
  // Every call must return false: passing the limit drops text but does not end the collection,
  // which goes on to the closing event.
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(r.recordEvent(Token(std::string(1023, 'x') + "\n")));
  // This text arrives long after the 4096 kept bytes are full. It must neither replace them nor
  // make the answer acceptable.
  ASSERT_FALSE(r.recordEvent(Token(std::string(kAck))));
  ASSERT_TRUE(r.recordEvent(Complete("end_turn")));
  auto st = r.validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("bootstrap acknowledgement mismatch: got \"xxx"));
  // The bound is 8192 bytes for at most 4096 bytes of kept answer, which leaves room for the fixed
  // words, the quotes and any escaping of line feeds.
  EXPECT_LT(st.error().message().size(), 2 * kMax);

  // Cut inside a multi-byte character, the kept text stays valid UTF-8.
  GenericWorkflowBootstrapResult u;
  (void)u.recordEvent(Token(std::string(kMax - 1, 'a') + "\xc3\xa9"));
  // The token is 4095 letters and one two-byte character, 4097 bytes in all. A plain cut at 4096
  // would keep the first half of that character, so the cut moves back to 4095 and the flag
  // records that something was lost.
  EXPECT_EQ(u.acknowledgement.size(), kMax - 1);
  EXPECT_TRUE(u.acknowledgement_cut);
}

TEST(WorkflowBootstrapTest, TimeOutTextsAndNormalising) {
  using std::chrono::seconds;
  // With no cause given, the deadline error supplies the text after the colon.
  EXPECT_EQ(genericWorkflowBootstrapTimeoutError(seconds(30), std::nullopt).message(),
            "bootstrap timed out after 30s: context deadline exceeded");
  // A zero time-out leaves out the "after" part, and a given cause takes the place of the default
  // one.
  EXPECT_EQ(genericWorkflowBootstrapTimeoutError(seconds(0), base::ErrCanceled).message(),
            "bootstrap timed out: context canceled");
  // The cause stays in the error chain, so callers can recognise a time-out without comparing
  // text.
  EXPECT_TRUE(base::Is(genericWorkflowBootstrapTimeoutError(seconds(2), std::nullopt),
                       base::ErrDeadlineExceeded));

  // The settings are filled in from the weakest to the strongest: nothing set gives 30 seconds,
  // then 7 from the capability time-out, then 3 from the prompt time-out although the 7 is still
  // there.
  config::SystemConfig cfg;
  EXPECT_EQ(genericWorkflowBootstrapTimeout(nullptr), seconds(30));
  EXPECT_EQ(genericWorkflowBootstrapTimeout(&cfg), seconds(30));
  cfg.acp.capability_request_timeout = 7;
  EXPECT_EQ(genericWorkflowBootstrapTimeout(&cfg), seconds(7));
  cfg.acp.prompt_timeout = 3;
  EXPECT_EQ(genericWorkflowBootstrapTimeout(&cfg), seconds(3));

  // Mixed case and a trailing space, so the deadline text must be recognised regardless of both.
  const base::Error deadline_event =
      base::Error::New("bootstrap emitted error event: Context Deadline Exceeded ");
  const base::Error other = base::Error::New("bootstrap did not complete");
  // Two conditions decide. The prompt's context must have ended by its deadline; a live or
  // cancelled one leaves the error as it is. Then the failure must either come from an error
  // event, whatever its text (the row with "x"), or carry the deadline text. "bootstrap did not
  // complete" meets neither, so it stays even after the deadline.
  struct Case {
    const char* name;
    base::Error err;
    bool event_error;
    std::optional<base::Error> prompt_err;
    std::string want;
  } cases[] = {
      {"deadline event after the deadline", deadline_event, true, base::ErrDeadlineExceeded,
       "bootstrap timed out after 5s: context deadline exceeded"},
      {"deadline text, not from an event", deadline_event, false, base::ErrDeadlineExceeded,
       "bootstrap timed out after 5s: context deadline exceeded"},
      {"the process's own time-out report", base::Error::New("bootstrap emitted error event: x"),
       true, base::ErrDeadlineExceeded, "bootstrap timed out after 5s: context deadline exceeded"},
      {"prompt still live", deadline_event, true, std::nullopt, deadline_event.message()},
      {"prompt cancelled, not timed out", deadline_event, true, base::ErrCanceled,
       deadline_event.message()},
      {"other failure after the deadline", other, false, base::ErrDeadlineExceeded,
       other.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = normalizeGenericWorkflowBootstrapValidationError(c.err, c.event_error, seconds(5),
                                                                c.prompt_err);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message(), c.want);
  }
  // No failure stays no failure, even when the deadline has passed meanwhile: a valid answer is
  // not turned into a time-out.
  EXPECT_FALSE(normalizeGenericWorkflowBootstrapValidationError(std::nullopt, false, seconds(5),
                                                                base::ErrDeadlineExceeded));
}

// ---- against the scripted agent ------------------------------------------------

std::string Say(std::string_view text) {
  // One step of the agent's script, as JSON text: a session update with a piece of the answer.
  // Several of them in one list make an answer that arrives in parts.
  nlohmann::ordered_json step = {{"op", "update"},
                                 {"update",
                                  {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", text}}}}}};
  return base::DumpJSON(step);
}

// The manager's side of a rejection: what it recorded, and the process
// stopped and gone from its registry.
class RecordingHost : public WorkflowBootstrapHost {
 public:
  // Keeps the message a user would see rather than the classified error, so a test can compare it
  // directly with the text the bootstrap returned.
  void RecordChatRuntimeFailure(std::string_view chat_id, std::string_view provider,
                                const ClassifiedError& failure,
                                std::chrono::system_clock::time_point started_at) override {
    std::lock_guard l(mu);
    failures.push_back(
        {std::string(chat_id) + "/" + std::string(provider), MessageForUser(&failure)});
    started = started_at;
  }
  base::Status StopAndUnregister(std::string_view chat_id,
                                 const std::shared_ptr<Process>& process) override {
    std::lock_guard l(mu);
    unregistered.emplace_back(chat_id);
    // Really stops the child, which is what lets the tests check that it no longer runs. `mu` is
    // held meanwhile and is not recursive, so nothing that Stop() waits for may call back into
    // this host.
    return process->Stop();
  }

  // Guards the three fields below; tests take it before reading them.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> failures;  // chat/provider, message for users
  std::vector<std::string> unregistered;
  std::chrono::system_clock::time_point started;
};

// A workflow-agent process on the scripted agent, set for the generic
// bootstrap, whose prompts run the given steps one list per prompt.
class Bootstrap {
 public:
  // Each entry of `prompts` is already a JSON list of steps, as Steps() builds it. Two entries
  // "[a]" and "[b]" become "prompts":[[a],[b]], and an empty vector gives an empty list. A
  // `timeout_seconds` of 0 leaves the setting alone, so the built-in time-out applies.
  explicit Bootstrap(std::vector<std::string> prompts, int timeout_seconds = 0)
      : log_(dir_.File("methods.jsonl")) {
    std::string lists;
    for (const auto& p : prompts) lists += (lists.empty() ? "" : ",") + p;
    // The log path goes through DumpJSON so that it is quoted and escaped as a JSON string inside
    // the scenario.
    h_ = std::make_unique<AgentHarness>(
        testing::AgentOptions{.scenario = R"({"prompts":[)" + lists + R"(],"methods_log":)" +
                                          base::DumpJSON(nlohmann::json(log_)) + "}",
                              .provider = "gemini"});
    if (timeout_seconds > 0) cfg_.acp.prompt_timeout = timeout_seconds;
    // The environment holds plain pointers to members of this fixture, so it must not be used
    // after the fixture is gone.
    env.system_config = &cfg_;
    env.logger = log::Logger(h_->capture);
    env.host = &host;
    // With a shared group the prompt task may still run when Run() returns; the destructor joins
    // it.
    env.tasks = &tasks;
    // The harness owns the process; the bootstrap shares it without owning.
    process = std::shared_ptr<Process>(std::shared_ptr<void>(), h_->process.get());
  }
  ~Bootstrap() {
    (void)process->Stop();
    // Members are destroyed in reverse order, so the harness with its process would go before
    // `tasks`. Joining here keeps a late prompt task from using a destroyed process. The stop
    // comes first because a prompt to a silent agent could otherwise keep the join waiting.
    tasks.Join();
  }

  base::Status Handshake() {
    VM_RETURN_IF_ERROR(h_->Handshake());
    // Without this mark the bootstrap would return success at once and send nothing, and the tests
    // would exercise no exchange.
    process->Marks().SetWorkflowRuntimeStrategy(std::string(kWorkflowStrategyGenericMCPBootstrap));
    return base::Ok();
  }
  base::Status Run(const base::Context& ctx = base::Context::Background()) {
    return ensureGenericWorkflowBootstrap(ctx, process, Request(), env);
  }
  // Counts the requests and notifications with this method in the agent's log. The file is read
  // anew on each call, so the count can be polled while the agent is running.
  int Received(std::string_view method) const {
    std::ifstream f(log_);
    int n = 0;
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      // A line the agent has only half written does not parse and adds 0; a later poll counts it.
      // The check of `v` must stay in front of the access.
      n += v && (*v)["method"] == method;
    }
    return n;
  }
  // The text of the n-th prompt the agent received.
  std::string PromptText(int n) const {
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      auto v = base::ParseJSON(line);
      if (!v || (*v)["method"] != "session/prompt") continue;
      // `n` counts from zero and goes down with each prompt passed: for n = 1 the first prompt
      // lowers it to 0 and the second is returned. With too few prompts in the log the result is
      // an empty string.
      if (n-- == 0) return (*v)["params"]["prompt"][0]["text"].get<std::string>();
    }
    return "";
  }
  AgentHarness& h() { return *h_; }

  // Shares the harness's process without owning it: the pointer was made from an empty owner, so
  // dropping the last copy deletes nothing. It is valid only as long as the harness lives.
  std::shared_ptr<Process> process;
  RecordingHost host;
  WorkflowBootstrapEnv env;
  base::TaskGroup tasks;

 private:
  // Must stay declared before `log_`, whose initialiser asks it for the file path.
  base::testing::TempDir dir_;
  std::string log_;
  config::SystemConfig cfg_;
  std::unique_ptr<AgentHarness> h_;
};

// Joins ready JSON steps into one prompt's list: steps a and b give "[a,b]". A list without a
// reply step still ends the turn with "end_turn"; the exact acknowledgement test depends on that.
std::string Steps(std::initializer_list<std::string> steps) {
  std::string out;
  for (const auto& s : steps) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}

TEST(WorkflowBootstrapTest, ExactAcknowledgementMarksTheProcessOnce) {
  Bootstrap b({Steps({Say("Velmora workflow "), Say("bootstrap acknowledged.\n")})});
  ASSERT_TRUE(b.Handshake());
  auto st = b.Run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(b.process->Marks().WorkflowBootstrapSent());
  EXPECT_EQ(b.Received("session/prompt"), 1);
  // What reached the agent over the wire is the builder's text, unchanged.
  EXPECT_EQ(b.PromptText(0), *buildGenericWorkflowBootstrapPrompt(Request()));
  // The bootstrap turn's events were consumed, the slot given back.
  EXPECT_TRUE(b.process->Events().Drain().empty());
  // This would block if the bootstrap still held the prompt slot, and the user's first prompt
  // could then never start.
  EXPECT_TRUE(b.process->Prompt().WaitDone(base::Context::Background()));

  // A second message sends no bootstrap; neither does another strategy.
  ASSERT_TRUE(b.Run());
  EXPECT_EQ(b.Received("session/prompt"), 1);
  Bootstrap strict({});
  ASSERT_TRUE(strict.Handshake());
  // Handshake() has set the generic strategy, so it is overwritten here. No prompt is scripted for
  // this agent, and the log must show that none was sent.
  strict.process->Marks().SetWorkflowRuntimeStrategy(std::string(kWorkflowStrategyStrictProvider));
  ASSERT_TRUE(strict.Run());
  EXPECT_EQ(strict.Received("session/prompt"), 0);
  // A null process is reported as an error instead of being dereferenced.
  EXPECT_FALSE(
      ensureGenericWorkflowBootstrap(base::Context::Background(), nullptr, Request(), b.env));
}

// Each row runs a real child and checks the whole rejection: the returned error, the missing mark,
// the stopped process, and exactly one failure and one removal at the host.
TEST(WorkflowBootstrapTest, NearMissesRejectStopAndUnregister) {
  const std::string tool_call =
      R"({"op":"update","update":{"sessionUpdate":"tool_call","toolCallId":"call_9","title":"Read","kind":"read","status":"pending"}})";
  // The tool call row goes on to send the right acknowledgement, which must not make up for the
  // call. The last two rows end the prompt without any usable answer.
  struct Case {
    const char* name;
    std::string steps;
    std::string want;  // exact, or a prefix ending in "*"
  } cases[] = {
      {"lower case", Steps({Say("velmora workflow bootstrap acknowledged.")}),
       R"(bootstrap acknowledgement mismatch: got "velmora workflow bootstrap acknowledged.")"},
      {"more words", Steps({Say(std::string(kAck) + " Starting now.")}),
       R"(bootstrap acknowledgement mismatch: got "Velmora workflow bootstrap acknowledged. Starting now.")"},
      {"cut short", Steps({Say(kAck), R"({"op":"reply","result":{"stopReason":"max_tokens"}})"}),
       R"(bootstrap ended with stop reason "max_tokens")"},
      {"a tool call", Steps({tool_call, Say(kAck), R"({"op":"sleep","s":0.2})"}),
       R"(bootstrap emitted tool event "call_9" (tool_call))"},
      {"the agent refuses the prompt",
       Steps({R"({"op":"reply_error","error":{"code":-32603,"message":"no quota"}})"}), "*"},
      {"the agent dies", Steps({R"({"op":"exit","code":3})"}), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rejection stops the process, so no fixture can serve two rows.
    Bootstrap b({c.steps});
    ASSERT_TRUE(b.Handshake());
    // Read before the run, because the rejection stops the process. The host must receive this
    // same start time, which ties the failure to this process and not to a later one.
    const auto started = b.process->StartedAt();
    auto st = b.Run();
    ASSERT_FALSE(st);
    const std::string got = st.error().message();
    // Just the bare "*" comes here. A refused prompt or a dead agent may be noticed through the
    // prompt call or through an error event, so either wording is accepted.
    if (c.want == "*") {
      EXPECT_TRUE(got.starts_with("send generic workflow bootstrap prompt: ") ||
                  got.starts_with("bootstrap emitted error event: "))
          << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(b.process->Marks().WorkflowBootstrapSent());
    EXPECT_FALSE(b.process->Lifecycle().IsRunning());
    std::lock_guard l(b.host.mu);
    ASSERT_EQ(b.host.failures.size(), 1u);
    // The user's message equals the returned error's text: recording the failure adds nothing to
    // it and loses nothing.
    EXPECT_EQ(b.host.failures[0], (std::pair<std::string, std::string>{"chat_1/gemini", got}));
    EXPECT_EQ(b.host.started, started);
    EXPECT_EQ(b.host.unregistered, std::vector<std::string>{"chat_1"});
    EXPECT_TRUE(b.h().Logged("generic workflow bootstrap rejected"));
  }
}

TEST(WorkflowBootstrapTest, SilentAgentTimesOut) {
  Bootstrap b({Steps({R"({"op":"no_reply"})"})}, /*timeout_seconds=*/1);
  ASSERT_TRUE(b.Handshake());
  const auto begin = std::chrono::steady_clock::now();
  auto st = b.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bootstrap timed out after 1s: context deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  // Generous for a slow machine, yet below the built-in 30 seconds, so a run that ignored the
  // configured 1 second would fail here as well.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_FALSE(b.process->Lifecycle().IsRunning());
  std::lock_guard l(b.host.mu);
  EXPECT_EQ(b.host.unregistered, std::vector<std::string>{"chat_1"});
}

TEST(WorkflowBootstrapTest, CallerCancellationKeepsTheProcessForTheNextMessage) {
  // The first bootstrap waits for the cancel; the next one is acknowledged.
  Bootstrap b(
      {Steps({R"({"op":"wait_cancel"})", R"({"op":"reply","result":{"stopReason":"cancelled"}})"}),
       Steps({Say(kAck)})});
  ASSERT_TRUE(b.Handshake());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels only after the agent has logged the prompt, so the cancellation hits a turn in
  // progress and not a call that has sent nothing yet.
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(base::testing::Eventually([&] { return b.Received("session/prompt") == 1; }));
    cancel();
  });
  auto st = b.Run(ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error().message();
  // The caller's own cancellation comes back bare, without a bootstrap prefix and not reworded as
  // a time-out.
  EXPECT_EQ(st.error().message(), "context canceled");
  // Both checks matter for the retry: the process must still run, and the mark must be missing, or
  // the next call would skip the bootstrap.
  EXPECT_TRUE(b.process->Lifecycle().IsRunning());
  EXPECT_FALSE(b.process->Marks().WorkflowBootstrapSent());
  // Polled, since the agent may log the cancel after Run() has already returned.
  EXPECT_TRUE(base::testing::Eventually([&] { return b.Received("session/cancel") >= 1; }));
  {
    std::lock_guard l(b.host.mu);
    EXPECT_TRUE(b.host.failures.empty());
    EXPECT_TRUE(b.host.unregistered.empty());
  }
  // The cancelled prompt has ended; the next message bootstraps.
  (void)b.process->Events().Drain();
  // The queue was drained first, so that nothing left over from the cancelled turn can be read as
  // part of this answer. The agent now plays its second list, which acknowledges.
  auto again = b.Run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(b.process->Marks().WorkflowBootstrapSent());
  EXPECT_EQ(b.Received("session/prompt"), 2);
}

TEST(WorkflowBootstrapTest, RemovesStaleShims) {
  base::testing::TempDir dir;
  const fs::path bin = fs::path(dir.path()) / ".velmora" / "bin";
  // Creates the file but no directories, so the parent must exist before the call.
  auto write = [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; };

  // No .velmora at all, and no work dir: nothing to do.
  EXPECT_TRUE(cleanupStaleWorkflowShims(dir.path()));
  // The work dir is trimmed before the check for empty, so blanks alone also do nothing. Below, a
  // padded path is cleaned like the plain one.
  EXPECT_TRUE(cleanupStaleWorkflowShims("  "));

  // Both shims go; the directories and other files stay. A FIFO in a
  // shim's place is removed without being opened.
  fs::create_directories(bin);
  write(bin / "velmora-specs");
  // Opening a FIFO for reading blocks until a writer comes, so an implementation that looked into
  // the file would hang here.
  ASSERT_EQ(::mkfifo((bin / "velmora-specs.cmd").c_str(), 0600), 0);
  write(bin / "other");
  ASSERT_TRUE(cleanupStaleWorkflowShims(" " + dir.path() + " "));
  // Looks at the directory entry itself. A plain exists() follows links and would report a
  // dangling link as gone although the entry is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "velmora-specs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "velmora-specs.cmd")));
  EXPECT_TRUE(fs::exists(bin / "other"));
  EXPECT_TRUE(fs::is_directory(bin));

  // A shim that is a link: the link goes, its target stays.
  base::testing::TempDir outside;
  const fs::path target = fs::path(outside.path()) / "keep";
  write(target);
  fs::create_symlink(target, bin / "velmora-specs");
  ASSERT_TRUE(cleanupStaleWorkflowShims(dir.path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "velmora-specs")));
  EXPECT_TRUE(fs::exists(target));

  // A directory with content in the shim's place fails the start, and the
  // second shim is not tried.
  fs::create_directories(bin / "velmora-specs" / "x");
  write(bin / "velmora-specs.cmd");
  auto st = cleanupStaleWorkflowShims(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "remove " + (bin / "velmora-specs").string() + ": Directory not empty");
  // Still present, which shows that the first failure ended the call before the second name was
  // reached.
  EXPECT_TRUE(fs::exists(bin / "velmora-specs.cmd"));
  fs::remove_all(bin / "velmora-specs");

  // A repository whose .velmora is a link elsewhere: nothing there is touched.
  base::testing::TempDir repo;
  // Through the link made below, <repo>/.velmora/bin leads to this directory, so a clean-up that
  // followed the link would delete the file written here.
  const fs::path elsewhere = fs::path(outside.path()) / "bin";
  fs::create_directories(elsewhere);
  write(elsewhere / "velmora-specs");
  fs::create_symlink(outside.path(), fs::path(repo.path()) / ".velmora");
  // A linked .velmora is passed over with success, so it does not prevent the agent's start.
  ASSERT_TRUE(cleanupStaleWorkflowShims(repo.path()));
  EXPECT_TRUE(fs::exists(elsewhere / "velmora-specs"));
}

}  // namespace
}  // namespace velmora::acp
