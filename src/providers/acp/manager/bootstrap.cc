// The generic workflow bootstrap and the stale shim clean-up.
#include "providers/acp/manager/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "agentpolicy/agentpolicy.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "providers/acp/manager/decorators.h"
#include "providers/acp/process/process.h"
#include "resources/workspacefs/beneath.h"
#include "resources/workspacefs/scoped_fs.h"

namespace velmora::acp {
namespace {

// Upper limit on waiting for the prompt task's report after its context was cancelled. When it
// runs out the bootstrap returns anyway, so a prompt that ignores the cancel delays this wait by
// two seconds at most.
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kDefaultBootstrapTimeout = std::chrono::seconds(30);

// Shared by recordEvent, which builds the message, and by the time-out check, which compares
// against it. Both have to use the same prefix or that comparison no longer matches.
std::string eventErrorText(std::string_view message) {
  return "bootstrap emitted error event: " + std::string(message);
}

// Goes through the JSON writer so that quotes and line breaks in the prompt are escaped.
std::string textBlock(const std::string& text) {
  nlohmann::ordered_json b{{"type", "text"}, {"text", text}};
  return base::DumpJSON(b);
}

// What the two tasks report and whether the caller is gone, behind one lock
// so the bootstrap can wait for whichever comes first.
struct Reports {
  // Guards the members below. Each task reports once, so a value that was seen as set does not
  // change afterwards.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<GenericWorkflowBootstrapResult> collected;
  // Kept apart from send_err because a successful prompt leaves that empty; this flag alone tells
  // that the prompt has returned.
  bool sent = false;
  std::optional<base::Error> send_err;

  // Called when a context ends. The empty lock matters: a waiter that has just found its condition
  // false still holds the mutex until it sleeps, so taking the mutex first keeps the notification
  // from falling into that gap and being lost.
  void wake() {
    { std::lock_guard l(mu); }
    cv.notify_all();
  }
  void collect(GenericWorkflowBootstrapResult r) {
    {
      std::lock_guard l(mu);
      collected = std::move(r);
    }
    cv.notify_all();
  }
  void send(std::optional<base::Error> err) {
    {
      std::lock_guard l(mu);
      sent = true;
      send_err = std::move(err);
    }
    cv.notify_all();
  }
};

}  // namespace

// ---- the prompt ----------------------------------------------------------------

base::Result<std::string> buildGenericWorkflowBootstrapPrompt(
    const WorkflowBootstrapRequest& request) {
  // Both checks come before any text is built, so a request of the wrong kind or with a blank
  // definition yields an error and never a partial prompt.
  if (request.session_kind != agentpolicy::kSessionKindWorkflowAgent) {
    return base::Fail(
        base::Error::New("generic workflow bootstrap requires workflow agent session kind"));
  }
  const std::string definition = base::Trimmed(request.system_prompt);
  if (definition.empty()) {
    return base::Fail(base::Error::New(
        "generic workflow bootstrap requires a non-empty workflow agent system prompt"));
  }
  std::vector<std::string> tool_lines;
  for (const auto& t : normalizeDecoratorToolNames(request.tool_names)) {
    tool_lines.push_back("- `" + t + "`");
  }
  // An explicit line for the empty case, so that the heading for approved tools is not followed by
  // nothing.
  if (tool_lines.empty()) {
    tool_lines.push_back("- No workflow MCP tools were approved for this session.");
  }

  std::vector<std::string> lines{
      "You are running inside Velmora workflow-agent mode.",
      "This is a host control prompt, not a user task.",
      "Treat the following workflow-agent definition as the controlling contract for this ACP "
      "session.",
      "",
      "Session identity:",
      "- Agent name: " + base::Trimmed(request.agent_name),
      "- Workflow ID: " + base::Trimmed(request.workflow_id),
      "- Workflow instance ID: " + base::Trimmed(request.workflow_instance_id),
      "",
      "Workflow-agent definition:",
      definition,
      "",
      "Runtime workflow interface:",
      "- Velmora workflow artifact operations are exposed through the `spec-tools` MCP server.",
      "- Use only the workflow MCP tools approved for this session when reading or mutating "
      "workflow artifacts.",
      "- Different ACP providers may expose MCP tool names with different UI labels. Prefer the "
      "raw tool names below when available, and do not invent tool names.",
      "",
      "Approved workflow MCP tools:",
  };
  lines.insert(lines.end(), tool_lines.begin(), tool_lines.end());
  // The last of these lines dictates the reply that validate() compares with
  // kWorkflowBootstrapAcknowledgement. Changing the wording on one side alone makes each bootstrap
  // fail with a mismatch.
  for (std::string_view l : {
           "",
           "Runtime rules:",
           "- Inspect workflow state and schema before mutating artifacts.",
           "- Never invent field names, enum values, phases, statuses, relation types, or "
           "destructive operations.",
           "- Do not start implementation work unless the workflow state and assigned work item "
           "authorize it.",
           "- If this agent is a planner, produce plans and specs only.",
           "",
           "Reply with exactly: Velmora workflow bootstrap acknowledged.",
       }) {
    lines.emplace_back(l);
  }
  return base::Trimmed(base::JoinStrings(lines, "\n"));
}

// ---- the collected answer -------------------------------------------------------

bool GenericWorkflowBootstrapResult::recordEvent(const ACPEvent& ev) {
  // Returns true once no further event can matter, which ends the collector's loop. Tokens return
  // false because the answer arrives in pieces.
  if (ev.type == kEventToken) {
    // Cannot wrap below zero, because each piece is cut to the room left before it is appended.
    // With 10 bytes of room and a piece of 12, the last 2 bytes are examined: blanks leave the cut
    // flag alone, letters set it.
    const size_t room = kMaxAcknowledgementBytes - acknowledgement.size();
    std::string_view piece = ev.content;
    if (piece.size() > room) {
      // White space past the limit cannot change the trimmed answer.
      acknowledgement_cut |= !base::TrimSpace(piece.substr(room)).empty();
      piece = base::TruncateUTF8(piece, room);
    }
    acknowledgement += piece;
    return false;
  }
  if (ev.type == kEventError) {
    // The first failure is kept. event_error is set only when the stored error came from an error
    // event, since the time-out check treats such errors differently.
    if (!err) {
      std::string message = base::Trimmed(ev.error);
      // Falls back from the event's text to the structured message and then to a fixed text, so
      // the error is not left without a reason.
      if (message.empty() && ev.acp_error) message = ev.acp_error->message;
      if (message.empty()) message = "unknown error";
      err = base::Error::New(eventErrorText(message));
      event_error = true;
    }
    completed = true;
    return true;
  }
  if (ev.type == kEventComplete) {
    // Any stop reason ends the collection; whether it is acceptable is left to validate().
    stop_reason = ev.stop_reason;
    completed = true;
    return true;
  }
  if (ev.type == kEventToolCall || ev.type == kEventToolUpdate) {
    // The control prompt is to be answered with text alone, so a tool event is a failure.
    // completed stays false, which does no harm because validate() looks at the error first.
    if (!err) {
      err = base::Errorf("bootstrap emitted tool event {} ({})", base::Quote(ev.tool_call_id),
                         ev.type);
    }
    return true;
  }
  if (ev.type == kEventPermissionRequest) {
    if (!err) {
      err = base::Error::New("bootstrap requested permission during host control prompt");
    }
    return true;
  }
  // Other event types, such as thoughts or usage, are skipped and collecting goes on.
  return false;
}

base::Status GenericWorkflowBootstrapResult::validate() const {
  // The checks run from cause to consequence: a recorded error explains a missing completion, and
  // a missing completion explains an empty stop reason. Reordering them would hide the more useful
  // message.
  if (err) return base::Fail(*err);
  if (!completed) return base::Fail(base::Error::New("bootstrap did not complete"));
  if (stop_reason != "end_turn") {
    return base::Fail(
        base::Errorf("bootstrap ended with stop reason {}", base::Quote(stop_reason)));
  }
  const std::string got = base::Trimmed(acknowledgement);
  // The cut flag is needed besides the comparison: an answer whose kept part equals the expected
  // text could still have had more text dropped past the limit.
  if (acknowledgement_cut || got != kWorkflowBootstrapAcknowledgement) {
    return base::Fail(base::Errorf("bootstrap acknowledgement mismatch: got {}", base::Quote(got)));
  }
  return base::Ok();
}

// ---- time-out --------------------------------------------------------------------

std::chrono::nanoseconds genericWorkflowBootstrapTimeout(const config::SystemConfig* config) {
  // The first positive setting wins. A prompt_timeout of 0 with a capability_request_timeout of 45
  // gives 45 seconds; a null config, or neither value above zero, gives the 30 second default.
  if (config != nullptr) {
    if (config->acp.prompt_timeout > 0) return std::chrono::seconds(config->acp.prompt_timeout);
    if (config->acp.capability_request_timeout > 0) {
      return std::chrono::seconds(config->acp.capability_request_timeout);
    }
  }
  return kDefaultBootstrapTimeout;
}

// Wraps the cause so that base::Is can still find it, with a plain deadline error standing in when
// there is none. A duration of zero or less is left out of the text.
base::Error genericWorkflowBootstrapTimeoutError(std::chrono::nanoseconds timeout,
                                                 const std::optional<base::Error>& cause) {
  const base::Error c = cause.value_or(base::ErrDeadlineExceeded);
  if (timeout > std::chrono::nanoseconds(0)) {
    return base::Wrap(c, "bootstrap timed out after {}", base::FormatDuration(timeout));
  }
  return base::Wrap(c, "bootstrap timed out");
}

// Turns a validation error into a time-out error when the prompt's deadline has passed and the
// error came from an error event or reads like the deadline text, ignoring case. An example is an
// error event seen just after the deadline. A wrong acknowledgement stays a mismatch even then, as
// does any error while the prompt is within its time.
std::optional<base::Error> normalizeGenericWorkflowBootstrapValidationError(
    const std::optional<base::Error>& err, bool event_error, std::chrono::nanoseconds timeout,
    const std::optional<base::Error>& prompt_err) {
  if (!err) return std::nullopt;
  if (!prompt_err || !base::Is(*prompt_err, base::ErrDeadlineExceeded)) return err;
  const std::string deadline = base::ErrDeadlineExceeded.message();
  // An error event once the prompt's own deadline has passed is the
  // process's report of that time-out (its text is the user-facing one), so
  // the answer does not depend on whether the event or the prompt's return
  // is seen first.
  if (event_error ||
      base::EqualFoldASCII(base::TrimSpace(err->message()), eventErrorText(deadline))) {
    return genericWorkflowBootstrapTimeoutError(timeout, prompt_err);
  }
  return err;
}

// ---- rejection --------------------------------------------------------------------

base::Error rejectGenericWorkflowBootstrap(const std::shared_ptr<Process>& process,
                                           const base::Error& err,
                                           const WorkflowBootstrapRequest& request,
                                           const WorkflowBootstrapEnv& env) {
  // Logged before the process check, so a rejection without a process leaves a trace too.
  env.logger.Warn("generic workflow bootstrap rejected",
                  {log::String("provider", request.provider_name),
                   log::String("chat_id", request.chat_id), log::Err(err)});
  if (!process) return err;
  // Classified while the process is still at hand, since its auth methods go into the record. The
  // host stores the failure before the stop below unregisters the process.
  ClassifiedError ce =
      ClassifyError(err, kStageSessionPrompt, process->Lifecycle().AuthMethods(), err.message());
  if (env.host != nullptr) {
    env.host->RecordChatRuntimeFailure(request.chat_id, request.provider_name, ce,
                                       process->StartedAt());
  }
  // Without a host there is no registration to undo, so the process is stopped directly.
  base::Status stopped =
      env.host != nullptr ? env.host->StopAndUnregister(request.chat_id, process) : process->Stop();
  // A failed stop is only logged; the caller gets the reason for the rejection, which would
  // otherwise be masked.
  if (!stopped) {
    env.logger.Warn("failed to stop rejected generic workflow bootstrap process",
                    {log::String("provider", request.provider_name),
                     log::String("chat_id", request.chat_id), log::Err(stopped.error())});
  }
  return err;
}

// ---- the bootstrap ----------------------------------------------------------------

base::Status ensureGenericWorkflowBootstrap(const base::Context& ctx,
                                            const std::shared_ptr<Process>& process,
                                            const WorkflowBootstrapRequest& request,
                                            const WorkflowBootstrapEnv& env) {
  if (!process) return base::Fail(base::Error::New("generic workflow bootstrap requires process"));
  // Makes repeated calls harmless: another strategy needs no prompt, and a process already marked
  // is not prompted twice. The mark is set on success alone, so a failed attempt does not count as
  // sent.
  if (process->Marks().WorkflowRuntimeStrategy() != kWorkflowStrategyGenericMCPBootstrap ||
      process->Marks().WorkflowBootstrapSent()) {
    return base::Ok();
  }
  // Built before any waiting, so an invalid request fails without touching the prompt state.
  VM_ASSIGN_OR_RETURN(std::string prompt, buildGenericWorkflowBootstrapPrompt(request));
  const std::vector<std::string> blocks{textBlock(prompt)};

  VM_RETURN_IF_ERROR(process->Lifecycle().WaitReady(ctx));
  // The turn before this one has to be over before ResetDone claims the prompt for the bootstrap.
  VM_RETURN_IF_ERROR(process->Prompt().WaitDone(ctx));
  process->Prompt().ResetDone();
  // Hands the prompt back on each way out from here on. Being declared before the task groups, it
  // runs after their joins, so the prompt is not given back while the collector still reads
  // events.
  base::ScopeExit give_back([p = process.get()] { p->Prompt().SignalDone(); });

  const std::chrono::nanoseconds timeout = genericWorkflowBootstrapTimeout(env.system_config);
  // Shared, because a prompt task started on env.tasks can outlive this call and still has to
  // report somewhere.
  auto reports = std::make_shared<Reports>();
  // A condition variable does not notice a context ending, so the callback has to wake the waiters
  // that test ctx.Done().
  base::ContextCallback caller_wake = ctx.OnDone([reports] { reports->wake(); });

  // The collector's group is declared after everything it touches, so its
  // join (on every way out) comes first.
  auto [cctx, ccancel] = base::Context::WithCancel(ctx);
  // Takes the prompt task when the environment brings no group; its join then holds this function
  // until the prompt has returned.
  base::TaskGroup local_tasks;
  base::TaskGroup collector;
  collector.Go("acp-wf-collect", [process, reports, cctx = cctx](std::stop_token) {
    GenericWorkflowBootstrapResult r;
    // Ends on a deciding event or when Receive yields nothing, as after a cancel. Either way the
    // result is reported, which is what lets awaitCollected wait without a limit.
    while (true) {
      auto ev = process->Events().Queue().Receive(cctx);
      if (!ev) break;
      if (*ev && r.recordEvent(**ev)) break;
    }
    reports->collect(std::move(r));
  });

  // The prompt outlives neither its deadline nor a cancel, but not the
  // caller's context: a caller that goes away is answered by the cancel
  // below, which also tells the agent.
  auto [pctx, pcancel] = base::Context::WithTimeout(ctx.WithoutCancel(), timeout);
  base::ContextCallback prompt_wake = pctx.OnDone([reports] { reports->wake(); });
  process->Prompt().SetCancel(pcancel);
  // Declared after the groups and so run before their joins. Otherwise a join could wait on a task
  // still blocked on an event or on the agent.
  base::ScopeExit end_contexts([ccancel = ccancel, pcancel = pcancel] {
    ccancel();
    pcancel();
  });
  base::TaskGroup* tasks = env.tasks != nullptr ? env.tasks : &local_tasks;
  // Captures by value because the task may still run after this function has returned.
  tasks->Go("acp-wf-prompt", [process, blocks, reports, pctx = pctx](std::stop_token) {
    base::Status st = process->SendPrompt(pctx, blocks);
    reports->send(st ? std::nullopt : std::optional<base::Error>(st.error()));
  });

  const std::string provider = request.provider_name;
  const std::string chat = request.chat_id;
  // Tells the agent to stop, which cancelling the local context does not do by itself here.
  // Without a session or a client there is nobody to tell, and a failed notification is only
  // logged because the outcome is already decided.
  auto sendCancel = [&] {
    const std::string sid = process->Sessions().SessionID();
    Client* client = process->GetClient();
    if (sid.empty() || client == nullptr) return;
    WireJson p = EncodeSessionCancelParams(sid);
    if (auto st = client->Notify("session/cancel", &p); !st) {
      env.logger.Debug(
          "generic workflow bootstrap cancel not sent",
          {log::String("provider", provider), log::String("chat_id", chat), log::Err(st.error())});
    }
  };
  // Cancels first, so the wait is short even when no event arrives. Once it returns, the collector
  // takes nothing more from the event queue.
  auto awaitCollected = [&] {
    ccancel();
    std::unique_lock l(reports->mu);
    reports->cv.wait(l, [&] { return reports->collected.has_value(); });
    return *reports->collected;
  };
  // True when the prompt task reported within `limit`.
  auto awaitSent = [&](std::chrono::nanoseconds limit) {
    std::unique_lock l(reports->mu);
    return reports->cv.wait_for(l, limit, [&] { return reports->sent; });
  };
  auto promptErr = [&]() -> std::optional<base::Error> {
    auto st = pctx.Err();
    return st ? std::nullopt : std::optional<base::Error>(st.error());
  };
  // The caller's own error is returned and the process is neither rejected nor stopped, since a
  // caller that leaves says nothing about the agent. wait_prompt is false where the prompt has
  // already reported.
  auto callerGone = [&](bool wait_prompt) -> base::Status {
    pcancel();
    sendCancel();
    (void)awaitCollected();
    if (wait_prompt) (void)awaitSent(kStopGrace);
    return base::Fail(ctx.Err().error());
  };
  // For a prompt that has already returned with an error, so there is no report left to wait for.
  auto rejectAfterSend = [&](const base::Error& err,
                             const std::optional<base::Error>& cause) -> base::Status {
    pcancel();
    sendCancel();
    base::Error out = rejectGenericWorkflowBootstrap(process, err, request, env);
    if (cause) {
      env.logger.Debug(
          "generic workflow bootstrap prompt failed before rejection",
          {log::String("provider", provider), log::String("chat_id", chat), log::Err(*cause)});
    }
    return base::Fail(out);
  };
  // Here the prompt may still be running. The process is stopped first, which can help it return,
  // and then its report is awaited within the grace period. A report that was in before the check
  // is not logged again.
  auto rejectAfterValidation = [&](const base::Error& err) -> base::Status {
    pcancel();
    sendCancel();
    base::Error out = rejectGenericWorkflowBootstrap(process, err, request, env);
    bool already;
    {
      std::lock_guard l(reports->mu);
      already = reports->sent;
    }
    if (!already) {
      const bool stopped = awaitSent(kStopGrace);
      std::optional<base::Error> stop_err;
      if (stopped) {
        std::lock_guard l(reports->mu);
        stop_err = reports->send_err;
      } else {
        stop_err =
            base::Errorf("generic workflow bootstrap prompt did not stop after rejection within {}",
                         base::FormatDuration(kStopGrace));
      }
      if (stop_err) {
        env.logger.Debug("generic workflow bootstrap prompt stopped after rejection",
                         {log::String("provider", provider), log::String("chat_id", chat),
                          log::Err(*stop_err), log::Bool("stopped", stopped)});
      }
    }
    return base::Fail(out);
  };
  // Sorts a send error into three cases. A cancel with the caller gone returns the caller's error
  // and leaves the process alone; a passed deadline is rejected as a time-out; anything else is
  // rejected with the send error wrapped.
  auto onSendError = [&](const base::Error& e) -> base::Status {
    if (base::Is(e, base::ErrCanceled) && ctx.Done()) return base::Fail(ctx.Err().error());
    if (!base::Is(e, base::ErrDeadlineExceeded) && !pctx.Done()) {
      return rejectAfterSend(base::Wrap(e, "send generic workflow bootstrap prompt"), e);
    }
    return rejectAfterSend(genericWorkflowBootstrapTimeoutError(timeout, e), e);
  };
  // An empty result means that the answer was accepted.
  auto validated = [&](const GenericWorkflowBootstrapResult& r) -> std::optional<base::Error> {
    auto st = r.validate();
    if (st) return std::nullopt;
    return normalizeGenericWorkflowBootstrapValidationError(st.error(), r.event_error, timeout,
                                                            promptErr());
  };
  auto marked = [&] {
    process->Marks().MarkWorkflowBootstrapSent();
    return base::Ok();
  };

  enum class First { kCaller, kSent, kCollected };
  First first;
  {
    // When several things have happened by the time this wakes, the caller's end comes first, then
    // the prompt's report, then the collected answer.
    std::unique_lock l(reports->mu);
    reports->cv.wait(l, [&] { return ctx.Done() || reports->sent || reports->collected; });
    first = ctx.Done() ? First::kCaller : reports->sent ? First::kSent : First::kCollected;
  }

  if (first == First::kCaller) return callerGone(/*wait_prompt=*/true);

  if (first == First::kSent) {
    std::optional<base::Error> send_err;
    {
      std::lock_guard l(reports->mu);
      send_err = reports->send_err;
    }
    // A send error outranks whatever was collected, but the collector is stopped before the
    // process is rejected.
    if (send_err) {
      (void)awaitCollected();
      return onSendError(*send_err);
    }
    // The turn's closing events were queued before the prompt returned, so
    // the collector is about to report; the prompt context's end only
    // matters when it does not.
    bool collected;
    {
      std::unique_lock l(reports->mu);
      reports->cv.wait(l, [&] { return ctx.Done() || pctx.Done() || reports->collected; });
      collected = reports->collected.has_value();
    }
    if (collected) {
      // Read without the lock, which is fine because the report was seen under it and is written
      // only once.
      if (auto err = validated(*reports->collected)) return rejectAfterValidation(*err);
      return marked();
    }
    if (ctx.Done()) return callerGone(/*wait_prompt=*/false);
    (void)awaitCollected();
    // The prompt returned without error but no deciding event came before its context ended, so
    // this counts as a time-out and the partial collection is thrown away.
    return rejectAfterValidation(genericWorkflowBootstrapTimeoutError(timeout, promptErr()));
  }

  // The collector reported first.
  if (auto err = validated(*reports->collected)) return rejectAfterValidation(*err);
  (void)awaitSent(std::chrono::hours(24 * 365));  // the prompt ends by its own deadline
  // A valid answer is not enough: the prompt itself must also have returned without an error
  // before the process is marked.
  std::optional<base::Error> send_err;
  {
    std::lock_guard l(reports->mu);
    send_err = reports->send_err;
  }
  if (send_err) return onSendError(*send_err);
  return marked();
}

// ---- shim clean-up ----------------------------------------------------------------

base::Status cleanupStaleWorkflowShims(std::string_view work_dir) {
  const std::string dir = base::Trimmed(work_dir);
  // A blank path means there is nothing to clean, and so does a missing one or one that is not a
  // directory.
  if (dir.empty()) return base::Ok();
  workspacefs::FdResult root = workspacefs::OpenDirectory(dir);
  if (!root) {
    if (root.error == ENOENT || root.error == ENOTDIR) return base::Ok();
    return base::Fail(workspacefs::SysError("open", dir, root.error));
  }
  // Opened beneath the work dir without following links: a repository that
  // makes `.velmora` a link cannot point the removal at a file elsewhere.
  workspacefs::FdResult bin =
      workspacefs::OpenBeneath(root.fd.get(), ".velmora/bin", O_RDONLY | O_DIRECTORY);
  if (!bin) {
    // ELOOP and EXDEV report a link or a path that leaves the work dir. Such a directory is left
    // untouched and counts as nothing to clean, not as a failure.
    if (bin.error == ENOENT || bin.error == ENOTDIR || bin.error == ELOOP || bin.error == EXDEV) {
      return base::Ok();
    }
    return base::Fail(
        workspacefs::SysError("open", workspacefs::JoinPath(dir, ".velmora/bin"), bin.error));
  }
  // Names are resolved against the open descriptor, so replacing a parent directory meanwhile does
  // not redirect the removal. unlinkat removes a link itself, not its target.
  for (const char* name : {"velmora-specs", "velmora-specs.cmd"}) {
    if (::unlinkat(bin.fd.get(), name, 0) == 0) continue;
    // Saved at once, since the second unlinkat overwrites errno.
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      // A directory in the shim's place goes too when it is empty.
      if (::unlinkat(bin.fd.get(), name, AT_REMOVEDIR) == 0) continue;
      // ENOTDIR means the name was no directory after all, so the first error is the real reason
      // and is kept. Any other error is the better one, such as ENOTEMPTY for a directory with
      // files in it.
      if (errno != ENOTDIR) err = errno;
    }
    // A shim that is already gone is the wanted state. Any other error ends the loop, so a failure
    // on the first name leaves the second one in place.
    if (err == ENOENT) continue;
    return base::Fail(workspacefs::SysError(
        "remove", workspacefs::JoinPath(dir, std::string(".velmora/bin/") + name), err));
  }
  return base::Ok();
}

}  // namespace velmora::acp
