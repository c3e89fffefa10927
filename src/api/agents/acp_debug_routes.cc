// The debug and process routes: a chat's retained agent traffic (read and
// followed), a workspace's live agent processes, and the workspace's merged
// debug panel (read and followed). Everything comes from the runner debug
// relay; the workspace stream also listens to the workspace hub so a chat's
// session-state change refreshes its process entry.
#include <algorithm>
#include <tuple>
#include <variant>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_runner_debug_relay.h"
#include "api/events/sse_writer.h"
#include "api/serving/json_writer.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/task.h"

namespace velmora::api {

namespace rp = runnerproto;
using OJson = nlohmann::ordered_json;

namespace {

// Answered with 404 in two cases: there is no relay at all, or the relay neither knows the chat
// nor holds messages for it.
constexpr std::string_view kNoProcess = "no runner ACP process for this chat";

// Must run before WriteHeader, because headers set after the status line are not sent.
// X-Accel-Buffering: no asks an nginx proxy to pass events through instead of collecting them.
void setStreamHeaders(http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

// Builds one event by hand for the chat stream. Unlike the frames of the workspace stream, the
// payload gets no "type" key. The JSON has to stay on one line, since a raw line break would cut
// the data field short.
std::string chatFrame(std::string_view event, const OJson& data) {
  return "event: " + std::string(event) + "\ndata: " + base::DumpJSON(data) + "\n\n";
}

// Gives the order in which process lists are shown: latest activity first, then latest start, then
// chat id ascending so that ties stay stable between calls. With equal activity at 22:13:25, a
// process started at 22:13:22 comes before one started at 22:13:21. A null relay gives an empty
// list.
std::vector<WorkspaceProcessRecord> listRecords(ACPRunnerDebugRelay* relay,
                                                const base::Context& ctx,
                                                const std::string& workspace_id) {
  if (relay == nullptr) return {};
  auto records = relay->WorkspaceProcessRecords(ctx, workspace_id);
  // An absent time counts as the earliest possible one, so in this descending order such a record
  // lands after the dated ones.
  auto tp = [](const rp::WireTime& t) { return t.time.value_or(base::TimePoint::min()); };
  std::ranges::stable_sort(records, [&](const auto& a, const auto& b) {
    const auto la = tp(a.summary.last_activity_at), lb = tp(b.summary.last_activity_at);
    if (la != lb) return la > lb;
    const auto sa = tp(a.summary.started_at), sb = tp(b.summary.started_at);
    if (sa != sb) return sa > sb;
    return a.summary.chat_id < b.summary.chat_id;
  });
  return records;
}

// Merges the chats' logs into one timeline, oldest first. Messages with the same timestamp are
// ordered by chat id and then by message id, so repeated reads agree.
std::vector<ACPWorkspaceDebugMessage> sortedWorkspaceMessages(ACPRunnerDebugRelay* relay,
                                                              const base::Context& ctx,
                                                              const std::string& workspace_id) {
  if (relay == nullptr) return {};
  auto msgs = relay->WorkspaceMessages(ctx, workspace_id);
  std::ranges::stable_sort(msgs, [](const auto& a, const auto& b) {
    return std::tie(a.timestamp, a.chat_id, a.id) < std::tie(b.timestamp, b.chat_id, b.id);
  });
  return msgs;
}

OJson processesJSON(const std::vector<WorkspaceProcessRecord>& records) {
  // Starting from an array makes an empty list print as [] and not as null.
  OJson out = OJson::array();
  for (const auto& r : records) out.push_back(ToJSON(r.summary));
  return out;
}

// Falls back to an empty title when there is no store or the lookup finds nothing;
// processEventJSON then leaves chat_title out.
std::string storedTitle(Store* store, const base::Context& ctx, const std::string& chat_id) {
  if (store == nullptr) return "";
  auto meta = store->GetChatMeta(ctx, chat_id);
  return meta ? meta->title : std::string();
}

// Keys appear on the wire in the order they are inserted here. Without a title and a process the
// result is just {"workspace_id":"ws","chat_id":"c-none","active":false}.
OJson processEventJSON(const std::string& workspace_id, const std::string& chat_id,
                       const std::string& title, bool active,
                       const std::optional<ACPWorkspaceProcessSummary>& process) {
  OJson j{{"workspace_id", workspace_id}, {"chat_id", chat_id}};
  if (!title.empty()) j["chat_title"] = title;
  j["active"] = active;
  if (process) j["process"] = ToJSON(*process);
  return j;
}

}  // namespace

void ACPHandler::GetDebugMessages(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  if (const auto& relay = deps_.runner_debug_relay) {
    // With m1 and m2 retained, since=m1 returns m2, since=m2 returns nothing, and an id the log
    // does not hold returns both.
    auto got = relay->ChatMessages(r.context, chat_id, r.Query("since"));
    // Either condition is enough: after its process stops, a chat is no longer known but its
    // retained log can still be read.
    if (got.known || !got.messages.empty()) {
      return writeJSON(w, 200, OJson{{"enabled", got.enabled}, {"messages", got.messages}});
    }
  }
  // A chat without any traffic gets the normal shape with 200, not an error, so a polling reader
  // needs no special case.
  writeJSON(w, 200, OJson{{"enabled", false}, {"messages", OJson::array()}});
}

void ACPHandler::StreamDebugMessages(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  const auto& relay = deps_.runner_debug_relay;
  if (!relay) return writeACPPlainError(w, 404, kNoProcess);
  auto snapshot = relay->ChatMessages(r.context, chat_id, "");
  // Capture switched off on a known process is a 403, even if messages are retained. A known
  // process with capture on but no messages yet passes both checks and opens an empty stream.
  if (snapshot.known && !snapshot.enabled) {
    return writeACPPlainError(w, 403, "debug capture is disabled");
  }
  if (!snapshot.known && snapshot.messages.empty()) return writeACPPlainError(w, 404, kNoProcess);

  // The last refusal has to come before WriteHeader(200); after that the status can no longer
  // change.
  http::Flusher* flusher = w.Capabilities().flusher;
  if (flusher == nullptr) return writeACPPlainError(w, 500, "streaming not supported");
  setStreamHeaders(w);
  auto sub = relay->Subscribe("", chat_id);
  base::ScopeExit unsubscribe(sub.unsubscribe);

  // The id as a JSON string: control and non-ASCII characters stay valid
  // JSON whatever the id holds.
  std::string head = "event: connected\ndata: {\"chat_id\":";
  base::AppendJSONString(head, chat_id);
  head += "}\n\n";
  w.WriteHeader(200);
  (void)w.Write(head);  // write failures end the stream with the request
  for (const auto& m : snapshot.messages) (void)w.Write(chatFrame("acp_debug", m));
  // Pushes the head and the retained messages out now. The loop below may wait a long time for its
  // first event, and buffered bytes would wait with it.
  flusher->Flush();

  while (auto ev = sub.queue->Receive(r.context)) {
    // Relay events may carry a process state instead of a message; those are skipped here, as are
    // messages of other chats.
    if (!ev->debug || ev->debug->chat_id != chat_id) continue;
    (void)w.Write(chatFrame("acp_debug", ChatDebugMessageObject(*ev->debug)));
    flusher->Flush();
  }
}

void ACPHandler::ListWorkspaceProcesses(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeACPPlainError(w, 400, "missing workspace id");
  if (!authorizeWorkspace(w, r, workspace_id)) return;
  // Without a relay this still answers 200, with an empty list.
  writeJSON(w, 200,
            OJson{{"processes", processesJSON(listRecords(deps_.runner_debug_relay.get(), r.context,
                                                          workspace_id))}});
}

void ACPHandler::GetWorkspaceDebugSnapshot(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeACPPlainError(w, 400, "missing workspace id");
  if (!authorizeWorkspace(w, r, workspace_id)) return;
  if (!deps_.store || !deps_.store->GetWorkspace(r.context, workspace_id)) {
    return writeError(w, 404, "workspace not found");
  }
  auto* relay = deps_.runner_debug_relay.get();
  OJson messages = OJson::array();
  for (const auto& m : sortedWorkspaceMessages(relay, r.context, workspace_id)) {
    messages.push_back(ToJSON(m));
  }
  writeJSON(w, 200,
            OJson{{"workspace_id", workspace_id},
                  {"processes", processesJSON(listRecords(relay, r.context, workspace_id))},
                  {"messages", std::move(messages)}});
}

void ACPHandler::StreamWorkspaceDebugMessages(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeACPPlainError(w, 400, "missing workspace id");
  if (!authorizeWorkspace(w, r, workspace_id)) return;
  if (!deps_.store || !deps_.store->GetWorkspace(r.context, workspace_id)) {
    return writeError(w, 404, "workspace not found");
  }
  auto sse = NewSSEWriter(w);
  if (!sse) return writeError(w, 500, "streaming not supported");
  sse->SetHeaders();

  // Both sources feed one queue the stream waits on: a hub event, a relay
  // event, or the end of one source.
  struct HubEnded {};
  // The two ends are separate types because they are handled differently: a hub end finishes the
  // stream, while a relay end leaves it running on the hub.
  struct RelayEnded {};
  using Item = std::variant<WorkspaceStreamEventPtr, RunnerDebugRelayEvent, HubEnded, RelayEnded>;
  // Declared ahead of the pumps because they hold it by reference; it has to outlive both threads.
  base::Channel<Item> merged(kRunnerDebugSubscriberQueue);

  std::shared_ptr<WorkspaceEventSubscription> hub_sub;
  // A hub is optional: without one hub_sub stays null and the stream runs on the relay alone. A
  // hub that is present but refuses the attachment is an error.
  if (deps_.workspace_events) {
    auto attached = deps_.workspace_events->AttachLatest(workspace_id);
    if (!attached) return writeError(w, 500, "failed to attach workspace stream");
    hub_sub = std::move(*attached);
  }
  ACPRunnerDebugRelay* relay = deps_.runner_debug_relay.get();
  std::optional<RunnerDebugSubscription> relay_sub;
  // Both sources are attached before the records and messages are read below, so a change during
  // that read waits in a queue instead of being missed. A message can therefore appear in the
  // backlog and again as a live event.
  if (relay) relay_sub = relay->Subscribe(workspace_id, "");

  base::TaskGroup pumps;  // joined by the cleanup below
  if (hub_sub) {
    // The source queue and the context are captured by value, merged by reference. A failed Send
    // means the merged queue is closed or the request is over, so the pump leaves without an end
    // marker.
    pumps.Go("acp-debug-hub", [&merged, q = hub_sub->events, ctx = r.context](std::stop_token) {
      while (auto ev = q->Receive(ctx)) {
        if (!merged.Send(ctx, std::move(*ev))) return;
      }
      // The end must get through whatever the queue holds (a hub that
      // dropped us did so because it is full): wait for room, as long as
      // the request lives and the queue is open.
      (void)merged.Send(ctx, HubEnded{});
    });
  }
  if (relay_sub) {
    pumps.Go("acp-debug-relay", [&merged, q = relay_sub->queue, ctx = r.context](std::stop_token) {
      while (auto ev = q->Receive(ctx)) {
        if (!merged.Send(ctx, std::move(*ev))) return;
      }
      (void)merged.Send(ctx, RelayEnded{});
    });
  }
  // Declared after the queue, the subscriptions and the task group, so on return it runs before
  // any of them is destroyed.
  base::ScopeExit cleanup([&] {
    // Ends both pumps (their sources close, the merged queue refuses them)
    // before the threads are joined.
    if (relay_sub) {
      relay_sub->unsubscribe();
      relay_sub->queue->Close();
    }
    if (hub_sub) hub_sub->Detach();
    // Needed before Join: a pump blocked in Send on a full queue would otherwise never wake, as
    // nobody receives any more.
    merged.Close();
    pumps.Join();
  });

  const base::Context& ctx = r.context;
  // The client gets connected first, then one state per running process, then the retained
  // messages, and after that live events.
  auto records = listRecords(relay, ctx, workspace_id);
  if (!sse->WriteEvent("connected", OJson{{"workspace_id", workspace_id}})) return;
  for (const auto& rec : records) {
    if (!sse->WriteEvent("acp_process_state",
                         processEventJSON(workspace_id, rec.summary.chat_id, rec.summary.chat_title,
                                          true, rec.summary))) {
      return;
    }
  }
  for (const auto& m : sortedWorkspaceMessages(relay, ctx, workspace_id)) {
    if (!sse->WriteEvent("acp_debug", ToJSON(m))) return;
  }

  bool relay_open = relay_sub.has_value();
  // With neither relay nor hub the loop is skipped and the stream ends after the snapshot. Once
  // the relay has ended, a hub subscription alone keeps it going.
  while (relay_open || hub_sub) {
    auto item = merged.Receive(ctx);
    if (!item) return;
    base::Status st = base::Ok();
    if (auto* ev = std::get_if<RunnerDebugRelayEvent>(&*item)) {
      if (ev->debug) {
        st = sse->WriteEvent("acp_debug",
                             ToJSON(relay->WorkspaceDebugMessage(ctx, workspace_id, *ev->debug)));
      } else if (ev->process) {
        const rp::ACPProcessState& s = *ev->process;
        std::string title = storedTitle(deps_.store.get(), ctx, s.chat_id);
        std::optional<ACPWorkspaceProcessSummary> process;
        // A running process is sent with a freshly built summary and that summary's title. A
        // stopped one has no summary, so its title comes from the store.
        if (s.active) {
          process = relay->WorkspaceProcessSummary(ctx, s);
          title = process->chat_title;
        }
        st = sse->WriteEvent("acp_process_state",
                             processEventJSON(workspace_id, s.chat_id, title, s.active, process));
      }
    } else if (auto* shared = std::get_if<WorkspaceStreamEventPtr>(&*item)) {
      const WorkspaceStreamEvent* hev = shared->get();
      // Other hub events are ignored, as is a state change that names no chat.
      if (hev->type != "acp_session_state" || hev->chat_id.empty()) continue;
      // The hub event serves as a trigger: the process entry is read again from the relay, and a
      // chat without a record is reported as inactive.
      std::optional<ACPWorkspaceProcessSummary> process;
      for (const auto& rec : listRecords(relay, ctx, workspace_id)) {
        if (rec.summary.chat_id == hev->chat_id) process = rec.summary;
      }
      st = sse->WriteEvent(
          "acp_process_state",
          process ? processEventJSON(workspace_id, hev->chat_id, process->chat_title, true, process)
                  : processEventJSON(workspace_id, hev->chat_id,
                                     storedTitle(deps_.store.get(), ctx, hev->chat_id), false,
                                     std::nullopt));
    } else if (std::holds_alternative<HubEnded>(*item)) {
      // The hub dropped us for falling behind: end the stream so the client
      // reconnects and starts from a fresh snapshot instead of going stale.
      return;
    } else {
      relay_open = false;
    }
    // A failed write ends the stream, and the cleanup above stops the pumps.
    if (!st) return;
  }
}

// Hands the state to the relay, from where it reaches the streams above. It is passed on as given:
// nothing here sets active to false, so the caller must supply a stopped state. Does nothing
// without a relay.
void ACPHandler::publishRunnerStoppedProcessState(const base::Context& ctx,
                                                  const rp::ACPProcessState& s) const {
  if (!deps_.runner_debug_relay) return;
  (void)deps_.runner_debug_relay->PublishRunnerProcessState(ctx, s);  // never fails
}

}  // namespace velmora::api
