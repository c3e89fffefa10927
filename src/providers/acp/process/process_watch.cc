#include "providers/acp/process/process_watch.h"

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/jsonrpc/stdio_stream.h"
#include "providers/acp/events.h"

namespace velmora::acp {
namespace {

constexpr auto kExitGrace = std::chrono::milliseconds(50);
// How long the request loop may take over what the agent said before it
// went, and how long its output may stay open with nothing to read after
// its exit.
constexpr auto kIncomingGrace = std::chrono::seconds(2);
// The most the agent's output is read on after its exit: only something it
// left behind that keeps writing to it holds the reader that long.
constexpr auto kReadOnLimit = std::chrono::seconds(30);
// How long a failed handshake call waits for the watchers' report of the
// agent's end, and then for its exit status (the watcher kills its group).
constexpr auto kEndReportWait = std::chrono::seconds(2);
// The most of the standard error tail the user's message carries.
constexpr size_t kStartTailBytes = 1024;

// The last whole lines of `tail` that fit in `limit` bytes (the last line
// cut to its end when it alone is longer).
std::string lastLines(const std::string& tail, size_t limit) {
  if (tail.size() <= limit) return tail;
  std::string_view rest = std::string_view(tail).substr(tail.size() - limit);
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  return std::string(rest);
}

bool stoppedOrStoppingOrError(std::string_view s) {
  return s == kStateStopping || s == kStateStopped || s == kStateError;
}

}  // namespace

ProcessWatch::ProcessWatch(Deps deps) : deps_(std::move(deps)) {}

void ProcessWatch::WatchErrors() {
  while (true) {
    auto entry = deps_.client->Errors().Receive(deps_.stopped);
    if (!entry) return;  // closed (the read loop ended) or stopped
    const std::string state = deps_.lifecycle->State();
    if (stoppedOrStoppingOrError(state)) continue;
    if (deps_.agent_gone) deps_.agent_gone();
    handleIncoming();
    deps_.child->WaitStderrDrained(kExitGrace);
    ClassifiedError ce = classifyIOError(*entry);
    fail(ce, state, "ACP process I/O ended unexpectedly", *entry);
  }
}

void ProcessWatch::WatchExit() {
  std::optional<base::Error> result = deps_.child->WatchExit();
  const std::string state = deps_.lifecycle->State();
  if (state == kStateStopping || state == kStateStopped) return;
  if (deps_.lifecycle->currentClassifiedError()) return;
  // What the agent still waited on is moot now, so the request loop, free
  // of it, takes in what the reader reads to the end.
  if (deps_.agent_gone) deps_.agent_gone();
  readToEnd();
  if (deps_.lifecycle->WaitForClassifiedError(kExitGrace)) return;
  handleIncoming();
  if (deps_.lifecycle->currentClassifiedError()) return;
  deps_.child->WaitStderrDrained(kExitGrace);
  ClassifiedError ce = classifyExitError(result);
  fail(ce, state, "ACP process exited unexpectedly",
       result.value_or(base::Error::New("ACP process exited")));
}

void ProcessWatch::readToEnd() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kReadOnLimit);
  (void)deps_.client->WaitReadEnd(ctx, kIncomingGrace);
  cancel();
}

void ProcessWatch::handleIncoming() {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kIncomingGrace);
  (void)deps_.client->WaitUntilIncomingHandled(ctx, deps_.client->LastIncomingSeq());
  cancel();
}

std::optional<ClassifiedError> ProcessWatch::ExitedWhileStarting(
    const base::Error& call_err) const {
  if (jsonrpc::AsRPCError(call_err) || base::Is(call_err, base::ErrDeadlineExceeded)) {
    if (!deps_.lifecycle->currentClassifiedError()) return std::nullopt;
  }
  const std::string state = deps_.lifecycle->State();
  if (state == kStateStopping || state == kStateStopped) return std::nullopt;
  if (!deps_.lifecycle->WaitForClassifiedError(kEndReportWait)) return std::nullopt;
  auto held = deps_.lifecycle->currentClassifiedError();
  // Only an agent that went away: one whose message was too long to read
  // was ended by us, and its failure says so.
  if (!held || held->normalized.stage != kStageProcessIO || IsOverlongReplyFailure(*held)) {
    return held;
  }
  auto exit = deps_.child->ExitWithin(kEndReportWait);
  if (!exit) return held;
  deps_.child->WaitStderrDrained(kExitGrace);
  const std::string how = *exit ? (*exit)->message() : std::string();
  const std::string tail = deps_.child->StderrTail();
  std::string text = how.empty() ? "ACP process exited" : how;
  if (!tail.empty()) text += ": " + tail;
  std::string user = "The agent exited while starting";
  if (!how.empty()) user += " (" + how + ")";
  user += tail.empty() ? std::string(".") : ": " + lastLines(tail, kStartTailBytes);
  return ClassifyError(base::Error::New(text), kStageProcessIO, deps_.lifecycle->AuthMethods(),
                       user);
}

void ProcessWatch::fail(const ClassifiedError& ce, std::string_view state_seen,
                        std::string_view message, const base::Error& detail) {
  if (!deps_.lifecycle->RecordWatcherFailure(ce)) return;
  deps_.events->Notify(NewProcessStateEvent(kStateError));
  deps_.events->Emit(NewStructuredErrorEvent(deps_.provider_name, MessageForUser(&ce), ce));
  deps_.cancel();
  deps_.child->Kill();  // the agent is gone or its output unusable: end its group
  deps_.client->Stop();
  deps_.logger.Warn(message, {log::String("state", std::string(state_seen)), log::Err(detail)});
}

ClassifiedError ProcessWatch::classifyIOError(const base::Error& err) const {
  base::Error base_err =
      base::Is(err, jsonrpc::ErrEndOfInput) ? base::Error::New("ACP process disconnected") : err;
  const std::string tail = deps_.child->StderrTail();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  if (base::Is(err, jsonrpc::ErrLineTooLong)) {
    // Only the agent's message was unsound: the next message starts a new
    // process, and the user need only send it.
    ClassifiedError ce =
        ClassifyError(base_err, kStageProcessIO, deps_.lifecycle->AuthMethods(),
                      "The agent's message was too large to read; the next message starts a new "
                      "agent process");
    ce.recovery = RecoveryHint{.kind = std::string(kRecoveryNone), .user_actionable = true};
    return ce;
  }
  return ClassifyError(base_err, kStageProcessIO, deps_.lifecycle->AuthMethods(),
                       "ACP process disconnected unexpectedly");
}

ClassifiedError ProcessWatch::classifyExitError(const std::optional<base::Error>& exit_err) const {
  base::Error base_err = exit_err.value_or(base::Error::New("ACP process exited"));
  const std::string tail = deps_.child->StderrTail();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  return ClassifyError(base_err, kStageProcessIO, deps_.lifecycle->AuthMethods(),
                       "ACP process exited unexpectedly");
}

}  // namespace velmora::acp
