/*
 * Runs ExecuteTurnWithTools against a scripted model and scripted tools, then compares what the
 * turn emitted, asked the model, ran and returned with what each test expects. The adapter takes
 * one scripted call from the front of its queue per Stream, and the stream it returns plays that
 * call's steps; the loop's records go into a vector through the emit callback. Context, adapter,
 * streams and executor share one cancel function, so a script can end the turn at an exact point:
 * before an event, while a call starts or inside a tool. Records are compared as the JSON text
 * sent to the server. Most scenarios are rows of one table, and the separate tests cover the full
 * request, the round limit, cancellation from outside the script and argument encoding.
 */
#include "runner/turn_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "providers/llm/adapter.h"
#include "runnerproto/message.h"

namespace velmora::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Record = runnerproto::Message;

// Dispatch puts this id into each turn and the expected records carry it too, so CheckTurnShape
// can demand it on whatever the loop emits.
constexpr std::string_view kLoopTurnID = "turn_1";

// ---- A scripted model ---------------------------------------------------------

// One event of a scripted stream, and what happens around it.
struct Step {
  llm::Event event;
  bool cancel_before = false;    // the turn is cancelled just before the event is handed out
  // The event of such a step is not handed out: after the wait Next goes straight on to the
  // cancellation error, so the event can stay default-built.
  bool wait_for_cancel = false;  // Next blocks until the turn is cancelled from elsewhere
};

// One scripted model call.
struct Call {
  // The loop gets exactly this text, without the "fake: " prefix and status suffix that Err's text
  // gains. It is looked at after cancel_at_start, so one call can cancel the turn and then fail to
  // start.
  std::optional<std::string> start_error;  // Stream fails with this text
  bool cancel_at_start = false;            // the turn is cancelled while Stream starts
  // May be empty: the stream then ends on the first Next without any event, which the table
  // expects to count as a completed turn with zero tokens.
  std::vector<Step> steps;
};

Step Tok(std::string text) { return {.event = llm::Event::Token(std::move(text))}; }
Step Think(std::string text) { return {.event = llm::Event::Thinking(std::move(text))}; }
Step ToolUse(std::string id, std::string name, std::string input) {
  return {.event = llm::Event::ToolCall(
              {.id = std::move(id), .name = std::move(name), .input = std::move(input)})};
}
// Without `usage` the event carries token counts but no cache counts, and the expected cache
// totals for that round are 0. A round may have no Done at all; it then adds nothing to the turn's
// totals.
Step Done(int64_t in, int64_t out, std::optional<llm::Usage> usage = std::nullopt) {
  return {.event = llm::Event::Complete(
              {.message_id = "msg_1", .input_tokens = in, .output_tokens = out, .usage = usage})};
}
// An upstream failure as the adapters report it; its text is
// "fake: <message> (status=400, retryable=false)".
Step Err(std::string message) {
  // The Failed texts in the table spell out the provider and status set here, so changing either
  // breaks them. For "does not support tools" the expected text is "fake: does not support tools
  // (status=400, retryable=false)".
  return {.event = llm::Event::Error({.category = std::string(llm::kCategoryInvalidRequest),
                                      .message = std::move(message),
                                      .status_code = 400,
                                      .provider = "fake"})};
}
// The wrapped event still reaches the loop, with the context already cancelled. This is how the
// table checks that the loop looks at the context after Next returns: an error, a token or a tool
// call received this way must leave no record, and the tool must not run.
Step Cancelling(Step s) {
  s.cancel_before = true;
  return s;
}

// What one Stream call was given: the offered tool names and the
// conversation, one line per message.
struct Request {
  // Names are enough for the table, where the question is whether tools were offered at all. The
  // complete options and messages are kept separately in options_seen and messages_seen.
  std::vector<std::string> tools;
  std::vector<std::string> conversation;
  bool operator==(const Request&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup, so a mismatch prints the tools and
// the conversation instead of raw bytes.
void PrintTo(const Request& r, std::ostream* os) {
  *os << "tools [" << fmt::format("{}", fmt::join(r.tools, ", ")) << "] conversation ["
      << fmt::format("{}", fmt::join(r.conversation, " | ")) << "]";
}

// The separators are fixed, so a message without text shows two spaces before its first bracket:
// role "assistant", empty content and one call give "assistant:  [call A read {}]". The expected
// conversations in the table rely on that. Attachments are not rendered; the request test compares
// whole messages for them.
std::string Line(const llm::Message& m) {
  std::string s = m.role + ": " + m.content;
  for (const llm::ToolCall& c : m.tool_calls) {
    // The arguments are printed raw, without quoting or escaping, which lets a case show that text
    // which is not JSON goes back to the model unchanged.
    s += fmt::format(" [call {} {} {}]", c.id, c.name, c.arguments.text);
  }
  // Tested for presence, not for content, so a result whose two texts are both empty would still
  // show up as a result.
  if (m.tool_result) {
    s += fmt::format(" [result {} \"{}\" error \"{}\"]", m.tool_result->tool_call_id,
                     m.tool_result->result, m.tool_result->error);
  }
  return s;
}

// Streams, for the calls it is given, exactly the scripted steps and keeps
// the stream contract: once the turn's context has ended it hands out only
// the cancellation error, then the end.
class ScriptedAdapter : public llm::Adapter {
 public:
  // The calls are copied into a deque because Stream uses them up from the front. The caller's
  // list stays intact, which the table needs, since its cases are const parameters.
  ScriptedAdapter(std::vector<Call> calls, std::function<void()> cancel)
      : calls_(calls.begin(), calls.end()), cancel_(std::move(cancel)) {}

  llm::Capabilities GetCapabilities() const override { return {}; }
  llm::ProviderMetadata GetMetadata() const override { return {}; }
  base::Result<std::vector<llm::Model>> ListModels(const base::Context&) const override {
    return std::vector<llm::Model>{};
  }
  std::string Provider() const override { return "fake"; }

  // The interface makes Stream const, hence the mutable members it records into. The request is
  // noted before anything can fail, so a call that is refused or cannot start still counts in
  // `requests` and must appear in a case's want_requests.
  base::Result<std::unique_ptr<llm::EventStream>> Stream(
      const base::Context& ctx, const std::vector<llm::Message>& messages,
      const llm::StreamOptions& options) const override {
    Request r;
    for (const llm::Tool& t : options.tools) r.tools.push_back(t.name);
    for (const llm::Message& m : messages) r.conversation.push_back(Line(m));
    requests.push_back(std::move(r));
    options_seen.push_back(options);
    messages_seen.push_back(messages);
    // Checked before the new stream exists, so any count above zero is an earlier stream still
    // alive. This catches a loop that starts the next round, or the rerun without tools, before
    // letting go of the previous stream.
    if (open_streams > 0) overlapping_streams = true;
    // Calling front() on an empty deque is undefined, so a surplus call is marked as a test
    // failure and answered with an error the loop can end on.
    if (calls_.empty()) {
      ADD_FAILURE() << "a model call beyond the script";
      return base::Fail(base::Error::New("script exhausted"));
    }
    // Moved out before pop_front, which destroys the element that front() refers to.
    Call call = std::move(calls_.front());
    calls_.pop_front();
    // Has to come before the start_error return: the loop must find the context already cancelled
    // when it sees the failure, and so report a cancellation instead of a failed turn.
    if (call.cancel_at_start) cancel_();
    if (call.start_error) return base::Fail(base::Error::New(*call.start_error));
    // The stream gets its own copies of the context and the cancel function, but a reference to
    // open_streams, so the adapter must outlive every stream it hands out. The tests keep the
    // adapter in a local variable that lives past the turn.
    return std::unique_ptr<llm::EventStream>(
        new ScriptedStream(ctx, std::move(call.steps), cancel_, open_streams));
  }

  // What the loop did with the adapter; read by the test after the turn.
  mutable std::vector<Request> requests;
  // Filled in the same Stream call as messages_seen and requests, so the same index in all three
  // means the same model call.
  mutable std::vector<llm::StreamOptions> options_seen;
  mutable std::vector<std::vector<llm::Message>> messages_seen;
  // Raised by a stream's constructor and lowered by its destructor. A value above 0 after the turn
  // means the loop kept a stream alive.
  mutable int open_streams = 0;
  mutable bool overlapping_streams = false;

 private:
  class ScriptedStream : public llm::EventStream {
   public:
    ScriptedStream(base::Context ctx, std::vector<Step> steps, std::function<void()> cancel,
                   int& open)
        : ctx_(std::move(ctx)), steps_(std::move(steps)), cancel_(std::move(cancel)), open_(open) {
      ++open_;
    }
    ~ScriptedStream() override { --open_; }

    std::optional<llm::Event> Next() override {
      // Makes the end final: after the cancellation error or the end of the script, further calls
      // give nullopt, so the error is handed out at most once.
      if (ended_) return std::nullopt;
      // The context is checked before the script, so steps left over when the turn is cancelled
      // are dropped. In the case where the tool cancels, Tok("never") is still in the script, but
      // the next call finds the context done and skips it.
      if (!ctx_.Done() && next_ < steps_.size()) {
        Step& s = steps_[next_++];
        if (s.cancel_before) cancel_();
        // Once Wait returns the context has ended, and control falls out of this block to the code
        // below, which reports the cancellation.
        if (s.wait_for_cancel) {
          ctx_.Wait();
        } else {
          // Handed out even when the cancel above just happened: an event
          // that was waiting at the same moment as the cancellation.
          return std::move(s.event);
        }
      }
      // Reached in three ways: the script has run out, the context was done on entry, or a waiting
      // step was released. The context is therefore tested again below to choose between the
      // cancellation error and a plain end. A cancel after the last step still yields the error.
      ended_ = true;
      if (ctx_.Done())
        return llm::Event::Error(llm::ContextCancelledError("fake", ctx_.Err().error()));
      return std::nullopt;
    }

   private:
    base::Context ctx_;
    std::vector<Step> steps_;
    std::function<void()> cancel_;
    int& open_;
    size_t next_ = 0;
    bool ended_ = false;
  };

  mutable std::deque<Call> calls_;
  std::function<void()> cancel_;
};

// Offers the named tools. "read" answers "contents of <input>", "fail" fails
// with "boom", "cancel" cancels the turn and then fails with the context's
// error, as a tool that notices the cancellation does.
class ScriptedExecutor : public ToolExecutor {
 public:
  ScriptedExecutor(std::vector<std::string> names, std::function<void()> cancel)
      : names_(std::move(names)), cancel_(std::move(cancel)) {}

  // Counts its calls because the loop should take the tool list once per turn, however many rounds
  // follow. A test that calls this itself raises the count too.
  std::vector<llm::Tool> Tools() override {
    ++tools_calls;
    std::vector<llm::Tool> tools;
    for (const std::string& n : names_) {
      tools.push_back({.name = n,
                       .description = "the " + n + " tool",
                       .input_schema = {R"({"type":"object","properties":{}})"}});
    }
    return tools;
  }

  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                    std::string_view input) override {
    // Noted before the outcome is decided, so failing and cancelling tools also count as executed.
    // The input is kept as received: an empty one leaves "read " with a trailing space.
    executed.push_back(fmt::format("{} {}", name, input));
    if (name == "fail") return base::Fail(base::Error::New("boom"));
    if (name == "cancel") {
      // The order matters: the tool first cancels through the shared function and then asks the
      // context it was handed. saw_cancelled_context becomes true only if the loop passed the
      // turn's own context, or one that ends with it.
      cancel_();
      saw_cancelled_context = ctx.Done();
      return base::Fail(ctx.Err().error());
    }
    return fmt::format("contents of {}", input);
  }

  std::vector<std::string> executed;
  int tools_calls = 0;
  bool saw_cancelled_context = false;

 private:
  std::vector<std::string> names_;
  std::function<void()> cancel_;
};

// ---- Expected records ----------------------------------------------------------

Record TokenUpdate(int64_t seq, std::string text) {
  // Here and in the helpers below, `seq` is written out by each case, so a skipped or merged
  // update shows up as a wrong number and not merely as a missing line.
  return runnerproto::TurnEvent{
      .turn_id = std::string(kLoopTurnID), .seq = seq, .type = "token", .token = std::move(text)};
}
// Blank pieces are expected to be joined to the next thinking that has text, as one update.
// Think(""), Think("  ") and Think("Plan") become a single ThinkingUpdate(1, "  Plan"), and the
// following token gets seq 2. Blank text with nothing after it is dropped and takes no number.
Record ThinkingUpdate(int64_t seq, std::string text) {
  return runnerproto::TurnEvent{.turn_id = std::string(kLoopTurnID),
                                .seq = seq,
                                .type = "thinking",
                                .thinking = std::move(text)};
}
// `input` is the JSON text placed in the record, not the raw arguments. For arguments that are not
// valid JSON a case has to write the quoted form: the raw {"p":1},"seq":99 is expected as the
// single string "{\"p\":1},\"seq\":99".
Record ToolCallUpdate(int64_t seq, std::string id, std::string name, std::string input) {
  return runnerproto::TurnEvent{.turn_id = std::string(kLoopTurnID),
                                .seq = seq,
                                .type = "tool_call",
                                .tool_call_id = std::move(id),
                                .tool_name = std::move(name),
                                .tool_input = {std::move(input)}};
}
// Each expected tool result fills one of the two texts and leaves the other empty: a tool that
// succeeds has no error, and one that fails has no result.
Record ToolResultUpdate(int64_t seq, std::string id, std::string result, std::string error) {
  return runnerproto::TurnEvent{.turn_id = std::string(kLoopTurnID),
                                .seq = seq,
                                .type = "tool_result",
                                .tool_call_id = std::move(id),
                                .tool_result = std::move(result),
                                .tool_error = std::move(error)};
}
// The counts are those of the whole turn, not of the last round. cache_write is one figure for
// both kinds of cache write that llm::Usage tells apart.
Record Completed(int64_t in, int64_t out, int64_t cache_read = 0, int64_t cache_write = 0) {
  return runnerproto::TurnLifecycle{.turn_id = std::string(kLoopTurnID),
                                    .status = "completed",
                                    .input_tokens = in,
                                    .output_tokens = out,
                                    .cache_read_tokens = cache_read,
                                    .cache_write_tokens = cache_write};
}
// The token counts stay at their defaults, also when earlier rounds reported usage, as in the
// round limit test, where each round before the failure ended with Done(1, 1).
Record Failed(std::string error) {
  return runnerproto::TurnLifecycle{
      .turn_id = std::string(kLoopTurnID), .status = "failed", .error = std::move(error)};
}
// Carries neither an error text nor token counts. A cancellation must not look like a failure,
// even when the loop learned of it through an error event or a call that could not start.
Record Cancelled() {
  return runnerproto::TurnLifecycle{.turn_id = std::string(kLoopTurnID), .status = "cancelled"};
}

// A record as the server receives it: its type and its params, as JSON.
std::string LoopWire(const Record& r) {
  return fmt::format("{} {}", runnerproto::MessageTypeName(r),
                     base::DumpJSONNoHTMLEscape(runnerproto::MessageParams(r)));
}
std::vector<std::string> LoopWire(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(LoopWire(r));
  return out;
}

// ---- The turn, run against a script --------------------------------------------

struct TurnRun {
  std::vector<Record> records;
  base::Status status;
};

// The turn's emitted records, checked for what every turn keeps: `seq` 1, 2,
// ... on the updates, exactly one lifecycle, and it comes last.
void CheckTurnShape(const std::vector<Record>& records) {
  int64_t want_seq = 1;
  int lifecycles = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (const auto* ev = std::get_if<runnerproto::TurnEvent>(&records[i])) {
      // The expected number moves on for updates alone; the lifecycle carries no seq and uses none
      // up.
      EXPECT_EQ(ev->seq, want_seq++) << "record " << i;
      EXPECT_EQ(ev->turn_id, kLoopTurnID);
    } else if (const auto* lc = std::get_if<runnerproto::TurnLifecycle>(&records[i])) {
      ++lifecycles;
      // Inside the loop there is at least one record, so size() - 1 cannot wrap around. With two
      // lifecycles the earlier one fails here and the count below fails as well.
      EXPECT_EQ(i, records.size() - 1) << "the lifecycle is not the last record";
      EXPECT_EQ(lc->turn_id, kLoopTurnID);
      // None of the scripts reports reasoning tokens, so any other value would have been made up
      // by the loop.
      EXPECT_EQ(lc->reasoning_tokens, 0);
    } else {
      ADD_FAILURE() << "unexpected record " << LoopWire(records[i]);
    }
  }
  // Also catches a turn that emitted nothing, for which the loop above checks nothing at all.
  EXPECT_EQ(lifecycles, 1);
}

// Optional, so that a dispatch without a message list can be expressed. The loop is expected to
// call the model even then, with an empty conversation.
runnerproto::DispatchTurn Dispatch(std::optional<std::vector<llm::Message>> messages) {
  return {.turn_id = std::string(kLoopTurnID),
          .chat_id = "chat_1",
          .provider = "fake-provider",
          .model = "fake-model",
          .messages = std::move(messages),
          .provider_family = "llm"};
}

// The default conversation of a table case. It renders as the one line "user: hi", with which
// nearly every expected request begins.
const std::vector<llm::Message> kHello = {{.role = "user", .content = "hi"}};

// ---- The edge list ---------------------------------------------------------------

struct LoopCase {
  std::string name;
  std::vector<std::string> tools;  // the executor's tools
  // Separate from an empty `tools` list: here the loop gets a null executor. It must then offer no
  // tools, and answer a call the model makes anyway with a "tool not found" error instead of
  // failing the turn.
  bool no_executor = false;        // the turn is given none
  std::optional<std::vector<llm::Message>> messages = kHello;
  std::vector<Call> calls;
  std::vector<Record> want_records;
  // One entry per model call in order, including calls that were refused, failed to start or were
  // cancelled.
  std::vector<Request> want_requests;
  std::vector<std::string> want_executed;
  // A failed turn normally still returns success, because the failure has been reported in its
  // lifecycle record. In the table only a call that cannot start also returns an error. That text
  // has "runner: stream: " in front, while the record carries the bare one.
  std::string want_error;  // the returned error's text; empty: none
};

// Used to check the sums. In the two-round case, Done(10, 5, kUsage) and Done(20, 7) with 4 cache
// reads give 10+20=30 input, 5+7=12 output, 3+4=7 cache reads and 2+1=3 cache writes. Within one
// round the last complete event counts alone: Done(1, 1, kUsage) followed by Done(5, 6) gives 5
// and 6 with no cache counts, not 6 and 7.
const llm::Usage kUsage{
    .cache_read_tokens = 3, .cache_write_5m_tokens = 2, .cache_write_1h_tokens = 1};
const std::vector<std::string> kRead = {"read"};
// Expected as the tool list after a refusal. The rerun is allowed once, and only while nothing has
// been emitted. Held blank thinking does not count as output and is thrown away with the refused
// call: Think(" ") before the refusal leaves no space in front of the "Plan" that the rerun sends.
// Later rounds of the same turn stay without tools, though the model's calls still run.
const std::vector<std::string> kNone = {};

// Several cases fix when a tool runs: as soon as its event arrives, not at the end of the stream.
// With calls A and B the records go call A, result A, call B, result B, and a stream that fails
// after a tool call still has that tool's result in front of the failure. The conversation sent
// back is grouped differently: one assistant message holding both calls, then one tool message per
// result.
std::vector<LoopCase> LoopCases() {
  // The refusal cases also fix which error texts count. Upper and lower case make no difference,
  // so "TOOLS" matches. "Extra inputs are not permitted" and "extra_forbidden" count only if the
  // text also mentions tools; the same complaint about temperature fails the turn without a rerun.
  return {
      {.name = "text only",
       .tools = kRead,
       .calls = {{.steps = {Tok("Hel"), Tok("lo"), Done(10, 5)}}},
       .want_records = {TokenUpdate(1, "Hel"), TokenUpdate(2, "lo"), Completed(10, 5)},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "tool call then text, totals over both rounds",
       .tools = kRead,
       .calls = {{.steps = {Tok("Looking"), ToolUse("A", "read", R"({"p":1})"),
                            Done(10, 5, kUsage)}},
                 {.steps = {Tok("Done"), Done(20, 7, llm::Usage{.cache_read_tokens = 4})}}},
       .want_records = {TokenUpdate(1, "Looking"), ToolCallUpdate(2, "A", "read", R"({"p":1})"),
                        ToolResultUpdate(3, "A", R"(contents of {"p":1})", ""),
                        TokenUpdate(4, "Done"), Completed(30, 12, 7, 3)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kRead,
                          {"user: hi", R"(assistant: Looking [call A read {"p":1}])",
                           R"(tool:  [result A "contents of {"p":1}" error ""])"}}},
       .want_executed = {R"(read {"p":1})"}},
      {.name = "calls A then B run in arrival order and go back in that order",
       .tools = kRead,
       .calls = {{.steps = {ToolUse("A", "read", R"("a")"), ToolUse("B", "read", R"("b")"),
                            Done(1, 1)}},
                 {.steps = {Tok("ok"), Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "read", R"("a")"),
                        ToolResultUpdate(2, "A", R"(contents of "a")", ""),
                        ToolCallUpdate(3, "B", "read", R"("b")"),
                        ToolResultUpdate(4, "B", R"(contents of "b")", ""), TokenUpdate(5, "ok"),
                        Completed(2, 2)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kRead,
                          {"user: hi", R"(assistant:  [call A read "a"] [call B read "b"])",
                           R"(tool:  [result A "contents of "a"" error ""])",
                           R"(tool:  [result B "contents of "b"" error ""])"}}},
       .want_executed = {R"(read "a")", R"(read "b")"}},
      {.name = "a failing tool is reported to the model and the turn goes on",
       .tools = {"fail"},
       .calls = {{.steps = {ToolUse("A", "fail", "{}"), Done(1, 1)}},
                 {.steps = {Tok("sorry"), Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "fail", "{}"), ToolResultUpdate(2, "A", "", "boom"),
                        TokenUpdate(3, "sorry"), Completed(2, 2)},
       .want_requests = {{{"fail"}, {"user: hi"}},
                         {{"fail"},
                          {"user: hi", "assistant:  [call A fail {}]",
                           R"(tool:  [result A "" error "boom"])"}}},
       .want_executed = {"fail {}"}},
      {.name = "blank thinking is held and sent in front of the next thinking",
       .tools = kRead,
       .calls = {{.steps = {Think(""), Think("  "), Think("Plan"), Tok("x"), Done(1, 1)}}},
       .want_records = {ThinkingUpdate(1, "  Plan"), TokenUpdate(2, "x"), Completed(1, 1)},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "blank thinking still held at the end is dropped",
       .tools = kRead,
       .calls = {{.steps = {Tok("x"), Think(" \n"), Done(1, 1)}}},
       .want_records = {TokenUpdate(1, "x"), Completed(1, 1)},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "tools refused before any output: rerun without tools for the rest of the turn",
       .tools = kRead,
       .calls = {{.steps = {Think(" "), Err("This model does not support TOOLS")}},
                 {.steps = {Think("Plan"), ToolUse("A", "read", "{}"), Done(1, 2)}},
                 {.steps = {Tok("ok"), Done(3, 4)}}},
       .want_records = {ThinkingUpdate(1, "Plan"), ToolCallUpdate(2, "A", "read", "{}"),
                        ToolResultUpdate(3, "A", "contents of {}", ""), TokenUpdate(4, "ok"),
                        Completed(4, 6)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kNone, {"user: hi"}},
                         {kNone,
                          {"user: hi", "assistant:  [call A read {}]",
                           R"(tool:  [result A "contents of {}" error ""])"}}},
       .want_executed = {"read {}"}},
      {.name = "tools refused when the call starts: rerun without tools",
       .tools = kRead,
       .calls = {{.start_error = "400 Bad Request: Unknown parameter: 'tools'."},
                 {.steps = {Tok("hi"), Done(1, 1)}}},
       .want_records = {TokenUpdate(1, "hi"), Completed(1, 1)},
       .want_requests = {{kRead, {"user: hi"}}, {kNone, {"user: hi"}}}},
      {.name = "tools refused after a token fails the turn",
       .tools = kRead,
       .calls = {{.steps = {Tok("a"), Err("does not support tools")}}},
       .want_records = {TokenUpdate(1, "a"),
                        Failed("fake: does not support tools (status=400, retryable=false)")},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "tools refused after a tool call fails the turn",
       .tools = kRead,
       .calls = {{.steps = {ToolUse("A", "read", "{}"), Err("does not support tools")}}},
       .want_records = {ToolCallUpdate(1, "A", "read", "{}"),
                        ToolResultUpdate(2, "A", "contents of {}", ""),
                        Failed("fake: does not support tools (status=400, retryable=false)")},
       .want_requests = {{kRead, {"user: hi"}}},
       .want_executed = {"read {}"}},
      {.name = "tools refused a second time fails: the retry happens once",
       .tools = kRead,
       .calls = {{.steps = {Err("tool use is not supported")}},
                 {.steps = {Err("tool use is not supported")}}},
       .want_records = {Failed("fake: tool use is not supported (status=400, retryable=false)")},
       .want_requests = {{kRead, {"user: hi"}}, {kNone, {"user: hi"}}}},
      {.name = "no tools offered: a tools refusal fails at once",
       .no_executor = true,
       .calls = {{.steps = {Err("does not support tools")}}},
       .want_records = {Failed("fake: does not support tools (status=400, retryable=false)")},
       .want_requests = {{kNone, {"user: hi"}}}},
      {.name = "extra inputs not permitted without the word tools fails",
       .tools = kRead,
       .calls = {{.steps = {Err("temperature: Extra Inputs Are Not Permitted")}}},
       .want_records = {Failed("fake: temperature: Extra Inputs Are Not Permitted (status=400, "
                               "retryable=false)")},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "extra inputs not permitted with the word tools retries",
       .tools = kRead,
       .calls = {{.steps = {Err("body.Tools: Extra inputs are not permitted")}},
                 {.steps = {Done(1, 1)}}},
       .want_records = {Completed(1, 1)},
       .want_requests = {{kRead, {"user: hi"}}, {kNone, {"user: hi"}}}},
      {.name = "extra_forbidden with the word tools, inside quotes, retries",
       .tools = kRead,
       .calls = {{.steps = {Err(R"({"type":"extra_forbidden","loc":["body","tools"]})")}},
                 {.steps = {Done(1, 1)}}},
       .want_records = {Completed(1, 1)},
       .want_requests = {{kRead, {"user: hi"}}, {kNone, {"user: hi"}}}},
      {.name = "a call that cannot start fails the turn and is returned",
       .tools = kRead,
       .calls = {{.start_error = "Post \"http://x/v1\": Connection refused"}},
       .want_records = {Failed("Post \"http://x/v1\": Connection refused")},
       .want_requests = {{kRead, {"user: hi"}}},
       .want_error = "runner: stream: Post \"http://x/v1\": Connection refused"},
      {.name = "a round without a complete event adds nothing to the totals",
       .tools = kRead,
       .calls = {{.steps = {ToolUse("A", "read", "{}")}},
                 {.steps = {Done(3, 4, llm::Usage{.cache_write_1h_tokens = 2})}}},
       .want_records = {ToolCallUpdate(1, "A", "read", "{}"),
                        ToolResultUpdate(2, "A", "contents of {}", ""), Completed(3, 4, 0, 2)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kRead,
                          {"user: hi", "assistant:  [call A read {}]",
                           R"(tool:  [result A "contents of {}" error ""])"}}},
       .want_executed = {"read {}"}},
      {.name = "a later complete event replaces an earlier one",
       .tools = kRead,
       .calls = {{.steps = {Done(1, 1, kUsage), Done(5, 6)}}},
       .want_records = {Completed(5, 6)},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "a stream that ends without any event completes with no tokens",
       .tools = kRead,
       .calls = {{}},
       .want_records = {Completed(0, 0)},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "an error event without an error fails with an empty text",
       .tools = kRead,
       .calls = {{.steps = {{.event = {.type = llm::EventType::kError}}}}},
       .want_records = {Failed("")},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "cancel during a tool run: the tool sees it and the turn ends cancelled",
       .tools = {"cancel"},
       .calls = {{.steps = {ToolUse("A", "cancel", "{}"), Tok("never"), Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "cancel", "{}"),
                        ToolResultUpdate(2, "A", "", "context canceled"), Cancelled()},
       .want_requests = {{{"cancel"}, {"user: hi"}}},
       .want_executed = {"cancel {}"}},
      {.name = "cancellation wins over an error event waiting at the same moment",
       .tools = kRead,
       .calls = {{.steps = {Tok("a"), Cancelling(Err("upstream broke"))}}},
       .want_records = {TokenUpdate(1, "a"), Cancelled()},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "cancellation wins over a token waiting at the same moment",
       .tools = kRead,
       .calls = {{.steps = {Cancelling(Tok("late")), Done(1, 1)}}},
       .want_records = {Cancelled()},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "cancellation wins over a tool call waiting at the same moment",
       .tools = kRead,
       .calls = {{.steps = {Cancelling(ToolUse("A", "read", "{}")), Done(1, 1)}}},
       .want_records = {Cancelled()},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "a call that fails to start because the turn was cancelled is a cancellation",
       .tools = kRead,
       .calls = {{.start_error = "Post \"http://x\": context canceled", .cancel_at_start = true}},
       .want_records = {Cancelled()},
       .want_requests = {{kRead, {"user: hi"}}}},
      {.name = "a dispatch without messages still makes a model call",
       .tools = kRead,
       .messages = std::nullopt,
       .calls = {{.steps = {Tok("?"), Done(1, 1)}}},
       .want_records = {TokenUpdate(1, "?"), Completed(1, 1)},
       .want_requests = {{kRead, {}}}},
      {.name = "without an executor a tool call fails as a tool not found",
       .no_executor = true,
       .calls = {{.steps = {ToolUse("A", "read", "{}"), Done(1, 1)}}, {.steps = {Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "read", "{}"),
                        ToolResultUpdate(2, "A", "", R"(runner: execute "read": tool not found)"),
                        Completed(2, 2)},
       .want_requests =
           {{kNone, {"user: hi"}},
            {kNone,
             {"user: hi", "assistant:  [call A read {}]",
              R"(tool:  [result A "" error "runner: execute "read": tool not found"])"}}}},
      {.name = "arguments that are not JSON reach the tool as sent and the server as a string",
       .tools = kRead,
       .calls = {{.steps = {ToolUse("A", "read", R"({"p":1},"seq":99)"), Done(1, 1)}},
                 {.steps = {Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "read", R"("{\"p\":1},\"seq\":99")"),
                        ToolResultUpdate(2, "A", R"(contents of {"p":1},"seq":99)", ""),
                        Completed(2, 2)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kRead,
                          {"user: hi", R"(assistant:  [call A read {"p":1},"seq":99])",
                           R"(tool:  [result A "contents of {"p":1},"seq":99" error ""])"}}},
       .want_executed = {R"(read {"p":1},"seq":99)"}},
      {.name = "a tool call without arguments carries no input",
       .tools = kRead,
       .calls = {{.steps = {ToolUse("A", "read", ""), Done(1, 1)}}, {.steps = {Done(1, 1)}}},
       .want_records = {ToolCallUpdate(1, "A", "read", ""),
                        ToolResultUpdate(2, "A", "contents of ", ""), Completed(2, 2)},
       .want_requests = {{kRead, {"user: hi"}},
                         {kRead,
                          {"user: hi", "assistant:  [call A read ]",
                           R"(tool:  [result A "contents of " error ""])"}}},
       .want_executed = {"read "}},
  };
}

// Lets GoogleTest show the parameter by its name instead of dumping the bytes of the whole case.
void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class DirectTurnLoop : public ::testing::TestWithParam<LoopCase> {};

// The body is the same for all cases, so a new scenario needs just a row in LoopCases. The checks
// are mostly non-fatal, so one run shows the records, requests and tools of a broken case
// together.
TEST_P(DirectTurnLoop, EmitsRecordsRequestsAndTotals) {
  const LoopCase& c = GetParam();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Adapter and executor get the cancel function that belongs to the context passed to the turn
  // below. With any other, the scripted cancellations would not reach the loop.
  ScriptedAdapter adapter(c.calls, cancel);
  ScriptedExecutor executor(c.tools, cancel);
  std::vector<Record> records;
  base::Status st = ExecuteTurnWithTools(
      ctx, adapter, c.no_executor ? nullptr : &executor,
      [&](Record r) { records.push_back(std::move(r)); }, Dispatch(c.messages));

  EXPECT_THAT(LoopWire(records), ElementsAreArray(LoopWire(c.want_records)));
  CheckTurnShape(records);
  EXPECT_THAT(adapter.requests, ElementsAreArray(c.want_requests));
  // The executor is built even when the turn gets none. It then stays unused, and its empty list
  // has to match an empty want_executed.
  EXPECT_THAT(executor.executed, ElementsAreArray(c.want_executed));
  if (c.want_error.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want_error);
  }
  // One model call at a time, and none left open when the turn returns.
  EXPECT_FALSE(adapter.overlapping_streams);
  EXPECT_EQ(adapter.open_streams, 0);
  // The offered tools are taken once, at the start of the turn.
  if (!c.no_executor) {
    EXPECT_EQ(executor.tools_calls, 1);
  }
}

// The function at the end turns each case name into a test name. GoogleTest accepts letters,
// digits and underscores and refuses duplicates, so two case names must differ in more than
// punctuation and spaces.
INSTANTIATE_TEST_SUITE_P(EdgeList, DirectTurnLoop, ::testing::ValuesIn(LoopCases()),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold. "text only" becomes
                             // "text_only".
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// ---- The rest of the turn's contract ---------------------------------------------

TEST(DirectTurnLoopRequest, CarriesTheDispatchAsItIs) {
  // One message per role, together using the attachment, tool call and tool result fields, so a
  // field lost on the way to the adapter makes the comparison fail. The attachment's length is
  // given explicitly because its data ends in a NUL byte, at which a string built from the literal
  // alone would stop.
  std::vector<llm::Message> messages = {
      {.role = "system", .content = "be brief"},
      {.role = "user",
       .content = "look",
       .attachments = {{.name = "a.png",
                        .mime_type = "image/png",
                        .data = std::string("\x89PNG\0", 5)}}},
      {.role = "assistant",
       .content = "",
       .tool_calls = {{.id = "c1", .name = "read", .arguments = {R"({"path":"a"})"}}}},
      {.role = "tool",
       .tool_call_id = "c1",
       .name = "read",
       .tool_result = llm::ToolResultData{.tool_call_id = "c1", .result = "x", .error = "e"}},
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ScriptedAdapter adapter({{.steps = {Done(1, 1)}}}, cancel);
  ScriptedExecutor executor(kRead, cancel);
  std::vector<Record> records;
  // Dispatch takes its messages by value, so `messages` stays untouched as the reference for the
  // comparison after the turn.
  runnerproto::DispatchTurn turn = Dispatch(messages);
  ASSERT_TRUE(ExecuteTurnWithTools(
      ctx, adapter, &executor, [&](Record r) { records.push_back(std::move(r)); }, turn));

  ASSERT_EQ(adapter.messages_seen.size(), 1u);
  EXPECT_EQ(adapter.messages_seen[0], messages);
  // Index 0 exists: the assertion on messages_seen has passed, and Stream appends to both vectors
  // in the same call.
  const llm::StreamOptions& opts = adapter.options_seen[0];
  EXPECT_EQ(opts.model, "fake-model");
  EXPECT_EQ(opts.provider, "fake-provider");
  // Compares names, descriptions and schemas, where the table looks at names alone. This extra
  // Tools call raises tools_calls, which is not checked in this test.
  EXPECT_EQ(opts.tools, executor.Tools());
  // The adapter's own defaults apply.
  EXPECT_EQ(opts.max_tokens, 0);
  EXPECT_FALSE(opts.temperature.has_value());
  EXPECT_THAT(LoopWire(records), ElementsAre(LoopWire(Completed(1, 1))));
}

// A model that asks for a tool in every round.
std::vector<Call> EndlessToolCalls(int rounds) {
  std::vector<Call> calls;
  for (int i = 0; i < rounds; ++i) {
    calls.push_back({.steps = {ToolUse(fmt::format("c{}", i), "read", "{}"), Done(1, 1)}});
  }
  return calls;
}

// The limit counts rounds whose tools ran. With a setting of 3 the fourth request for a tool ends
// the turn, which gives 4 model calls, 3 executions, 3*2+1=7 records and, in the last request,
// 1+2*3=7 messages: the user's, then an assistant and a tool message per round.
TEST(DirectTurnLoopToolRounds, ATurnPastTheLimitFailsWithoutRunningTheCall) {
  struct Case {
    int setting;
    int limit;  // what the setting amounts to
  };
  // Zero and negative settings stand for the default limit, not for "no tools" or "no limit".
  for (const Case& c :
       {Case{3, 3}, Case{1, 1}, Case{0, kDefaultMaxToolRounds}, Case{-5, kDefaultMaxToolRounds}}) {
    SCOPED_TRACE(c.setting);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // One call more than the limit, because the loop notices the excess only when the model asks
    // for a tool again. A shorter script would run out first and fail the test for another reason.
    ScriptedAdapter adapter(EndlessToolCalls(c.limit + 1), cancel);
    ScriptedExecutor executor(kRead, cancel);
    std::vector<Record> records;
    base::Status st = ExecuteTurnWithTools(ctx, adapter, &executor,
                                           [&](Record r) { records.push_back(std::move(r)); },
                                           Dispatch(kHello), {.max_tool_rounds = c.setting});

    // Reaching the limit is reported through the failed lifecycle; the function itself still
    // returns success.
    EXPECT_TRUE(st.has_value());
    CheckTurnShape(records);
    // Must be fatal, since back() on an empty vector is undefined.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(LoopWire(records.back()),
              LoopWire(Failed(fmt::format("tool round limit reached ({})", c.limit))));
    // Every round up to the limit ran its tool and the model saw the result;
    // the call past it was neither run nor reported.
    EXPECT_EQ(executor.executed.size(), static_cast<size_t>(c.limit));
    EXPECT_EQ(adapter.requests.size(), static_cast<size_t>(c.limit + 1));
    EXPECT_EQ(records.size(), static_cast<size_t>(2 * c.limit + 1));
    EXPECT_EQ(adapter.requests.back().conversation.size(), static_cast<size_t>(1 + 2 * c.limit));
  }
}

// Checks the boundary from the allowed side: after 200 tool rounds a 201st model call is still
// made, and because it answers with text the turn completes. At one token each way per call the
// totals are 201 and 201.
TEST(DirectTurnLoopToolRounds, TheDefaultIs200AndAnAnswerWithinItCompletes) {
  EXPECT_EQ(TurnLoopOptions{}.max_tool_rounds, 200);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<Call> calls = EndlessToolCalls(200);
  calls.push_back({.steps = {Tok("finally"), Done(1, 1)}});
  ScriptedAdapter adapter(calls, cancel);
  ScriptedExecutor executor(kRead, cancel);
  std::vector<Record> records;
  ASSERT_TRUE(ExecuteTurnWithTools(
      ctx, adapter, &executor, [&](Record r) { records.push_back(std::move(r)); },
      Dispatch(kHello)));
  CheckTurnShape(records);
  EXPECT_EQ(executor.executed.size(), 200u);
  EXPECT_EQ(LoopWire(records.back()), LoopWire(Completed(201, 201)));
}

// The outcome does not depend on which thread is faster. If the cancel comes before the loop asks
// for the second step, Next finds the context done; if it comes later, the waiting step is
// released. Both ways lead to the cancellation error after "a".
TEST(DirectTurnLoopCancel, FromAnotherThreadWhileTheStreamWaits) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ScriptedAdapter adapter({{.steps = {Tok("a"), {.wait_for_cancel = true}, Tok("never")}}}, cancel);
  ScriptedExecutor executor(kRead, cancel);
  std::latch first_token(1);
  std::vector<Record> records;
  // Declared after the latch, so it is destroyed first, and a jthread joins on destruction: the
  // thread cannot touch a latch that is already gone. It works on its own copy of the cancel
  // function.
  std::jthread canceller([&, cancel = cancel] {
    first_token.wait();
    cancel();
  });
  base::Status st = ExecuteTurnWithTools(
      ctx, adapter, &executor,
      [&](Record r) {
        records.push_back(std::move(r));
        // Counts down for the first record alone. The latch starts at 1, and taking it below zero
        // when the lifecycle record arrives would be undefined.
        if (records.size() == 1) first_token.count_down();
      },
      Dispatch(kHello));
  EXPECT_TRUE(st.has_value());
  EXPECT_THAT(LoopWire(records), ElementsAre(LoopWire(TokenUpdate(1, "a")), LoopWire(Cancelled())));
  EXPECT_EQ(adapter.open_streams, 0);
}

TEST(DirectTurnLoopCancel, BeforeTheTurnStartsMakesNoModelCall) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The script is empty, so a model call would fail the test inside Stream as well as through the
  // check on `requests`.
  ScriptedAdapter adapter({}, cancel);
  std::vector<Record> records;
  EXPECT_TRUE(ExecuteTurnWithTools(
      ctx, adapter, nullptr, [&](Record r) { records.push_back(std::move(r)); }, Dispatch(kHello)));
  EXPECT_THAT(LoopWire(records), ElementsAre(LoopWire(Cancelled())));
  EXPECT_THAT(adapter.requests, IsEmpty());
}

// The script has no complete event: after the tool returns, the stream finds the context done and
// ends with the cancellation error. The flag is set inside the tool, so it shows that the cancel
// was visible while the tool was still running.
TEST(DirectTurnLoopCancel, TheToolRunsWithTheTurnsContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ScriptedAdapter adapter({{.steps = {ToolUse("A", "cancel", "{}")}}}, cancel);
  ScriptedExecutor executor({"cancel"}, cancel);
  std::vector<Record> records;
  EXPECT_TRUE(ExecuteTurnWithTools(
      ctx, adapter, &executor, [&](Record r) { records.push_back(std::move(r)); },
      Dispatch(kHello)));
  EXPECT_TRUE(executor.saw_cancelled_context);
  EXPECT_EQ(LoopWire(records.back()), LoopWire(Cancelled()));
}

TEST(DirectTurnLoopWire, EveryToolCallUpdateIsValidJSON) {
  // Arguments as a model may send them, hostile ones included: each update
  // must decode as one JSON object whose members are exactly the record's.
  for (std::string args :
       {std::string(R"({"a":[1,2]})"), std::string(R"({"a":)"), std::string(R"(}{)"),
        std::string("\xff\xfe"), std::string(R"({"a":1} trailing)"), std::string(R"(  {"a":1}  )"),
        std::string(R"("\ud800")")}) {
    SCOPED_TRACE(args);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The second call gives the loop a round without tools to finish on, after the result of the
    // first has gone back to the model.
    ScriptedAdapter adapter(
        {{.steps = {ToolUse("A", "read", args), Done(1, 1)}}, {.steps = {Done(1, 1)}}}, cancel);
    ScriptedExecutor executor(kRead, cancel);
    std::vector<Record> records;
    ASSERT_TRUE(ExecuteTurnWithTools(
        ctx, adapter, &executor, [&](Record r) { records.push_back(std::move(r)); },
        Dispatch(kHello)));
    ASSERT_GE(records.size(), 1u);
    // Record 0 is the tool call update, because the call is the first scripted event and is
    // reported ahead of its result.
    std::string text = base::DumpJSON(runnerproto::MessageParams(records[0]));
    base::Result<nlohmann::json> back = base::ParseJSON(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Counting the members catches arguments that break out of their place. If text such as
    // {"a":1},"x":2 were pasted in as it is, the object would still parse but have one member too
    // many.
    EXPECT_EQ(back->size(), 6u) << text;  // turn_id, seq, type, tool_call_id, tool_name, tool_input
    EXPECT_EQ((*back)["seq"], 1) << text;
    EXPECT_TRUE(back->contains("tool_input")) << text;
    // The tool itself gets the bytes as the model sent them.
    EXPECT_EQ(executor.executed, std::vector<std::string>{"read " + args});
  }
}

}  // namespace
}  // namespace velmora::runner
